// Helpers both servers share: the remote address answer and the service state.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "net/server_common.h"

namespace {

// Exercises the two helpers directly, without a running server. The address formatter reports the
// size it needs whether or not the text fits. The service state goes through a start, in which
// BeginStart leaves the caller's lock held and StartedLocked completes the change under it, and
// then a stop, whose callback must call Stopped to finish. Wait lets other threads block until
// that point.
TEST(FormatRemoteAddress, FitsOrSaysHowMuchIsNeeded) {
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(4321);
  inet_pton(AF_INET, "127.10.200.3", &remote.sin_addr);
  // Twelve characters and the terminating null make 13, so the sizes tried are 64, 13, 12 and 0.
  const int needed = static_cast<int>(std::strlen("127.10.200.3")) + 1;
  struct Case {
    int size;
    bool fits;
  };
  for (const Case& k : {Case{64, true}, Case{needed, true}, Case{needed - 1, false}, Case{0, false}}) {
    char text[64];
    // A known filler shows whether a refused call touched the buffer.
    std::memset(text, 'x', sizeof(text));
    int length = k.size;
    USHORT port = 0;
    errno = 0;
    EXPECT_EQ(net::FormatRemoteAddress(remote, text, length, port), k.fits) << k.size;
    EXPECT_EQ(length, needed) << k.size;
    if (k.fits) {
      EXPECT_STREQ(text, "127.10.200.3");
      EXPECT_EQ(port, 4321);
    } else {
      EXPECT_EQ(errno, ENOBUFS);
      EXPECT_EQ(text[0], 'x') << "nothing written when it does not fit";
    }
  }
  int length = 64;
  USHORT port = 0;
  // A null buffer is refused even though the length claims 64 bytes, and the needed size is still
  // reported.
  EXPECT_FALSE(net::FormatRemoteAddress(remote, nullptr, length, port));
  EXPECT_EQ(length, needed);
}

TEST(ServiceState, StartStopAndWait) {
  net::ServiceState state;
  EXPECT_FALSE(state.HasStarted());
  EXPECT_TRUE(state.Wait(0)) << "a stopped server does not make Wait wait";
  {
    std::unique_lock<std::mutex> lock;
    ASSERT_TRUE(state.BeginStart(lock));
    state.SetLocked(SS_STARTING);
    EXPECT_TRUE(state.StartedLocked());
  }
  EXPECT_EQ(state.Get(), SS_STARTED);
  std::unique_lock<std::mutex> again;
  EXPECT_FALSE(state.BeginStart(again));
  EXPECT_EQ(state.LastError(), SE_ILLEGAL_STATE);
  // Lets go of any lock the refused BeginStart left here, so the calls below cannot block on it.
  again = {};
  EXPECT_FALSE(state.Wait(10));

  std::atomic<bool> finished{false};
  std::thread waiter([&] { EXPECT_TRUE(state.Wait(INFINITE_WAIT)); });
  EXPECT_TRUE(state.Stop(false, [&] {
    EXPECT_EQ(state.Get(), SS_STOPPING);
    // Set before Stopped, so it is already true when the waiter is released.
    finished = true;
    state.Stopped();
  }));
  waiter.join();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(state.Get(), SS_STOPPED);
  EXPECT_FALSE(state.Stop(false, [] {}));
  EXPECT_EQ(state.LastError(), SE_ILLEGAL_STATE);
}

// A stop from the server's own worker returns at once and finishes on the
// helper thread, which the next Start joins.
TEST(ServiceState, StopFromOwnWorkerFinishesOnAHelperThread) {
  net::ServiceState state;
  {
    std::unique_lock<std::mutex> lock;
    ASSERT_TRUE(state.BeginStart(lock));
    state.StartedLocked();
  }
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> other_thread{false};
  EXPECT_TRUE(state.Stop(true, [&] {
    other_thread = std::this_thread::get_id() != caller;
    state.Stopped();
  }));
  // The callback uses locals by reference and may still be running when Stop returns, so its
  // result is read only after this wait.
  EXPECT_TRUE(state.Wait(10000));
  EXPECT_TRUE(other_thread.load());
  std::unique_lock<std::mutex> lock;
  EXPECT_TRUE(state.BeginStart(lock));
  // This start is abandoned before StartedLocked, so there is nothing to stop again.
  lock.unlock();
  state.JoinStopThread();
}

}  // namespace
