// A callback that blocks holds up no other connection, also when more
// connections than workers are open, so some share the blocked worker.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/tcp_server.h"
#include "support/device_client.h"
#include "support/support.h"

using namespace std::chrono_literals;

namespace {

// The first connection's callback waits for a count that only the other three connections'
// callbacks raise, so the wait can succeed only if they are served while it blocks.
TEST(TcpServerBlocking, BlockedCallbackDoesNotHoldUpAnyOtherConnection) {
  struct Waiter : CTcpServerListener {
    std::mutex mu;
    std::condition_variable cv;
    int others_seen = 0;
    bool waited_ok = false;
    // Zero means nobody has been accepted yet; atomic because the test thread polls it without
    // taking mu.
    std::atomic<CONNID> blocker{0};
    EnHandleResult OnReceive(ITcpServer*, CONNID id, const BYTE*, int) override {
      std::unique_lock<std::mutex> lock(mu);
      if (id == blocker.load()) {
        // Waiting releases mu, so the other callbacks can lock it and count; after 5 s without all
        // three the result is false.
        waited_ok = cv.wait_for(lock, 5s, [&] { return others_seen == 3; });
      } else {
        ++others_seen;
        cv.notify_all();
      }
      return HR_OK;
    }
    EnHandleResult OnAccept(ITcpServer*, CONNID id, UINT_PTR) override {
      // The exchange succeeds only while blocker is 0, so the first accepted id stays and later
      // accepts change nothing.
      CONNID none = 0;
      blocker.compare_exchange_strong(none, id);
      return HR_OK;
    }
  } waiter;
  ITcpServer* s = HP_Create_TcpServer(&waiter);
  s->SetWorkerThreadCount(2);
  std::uint16_t p = testsupport::FreePort();
  ASSERT_TRUE(s->Start("127.0.0.1", p));
  testsupport::TcpDeviceClient first, others[3];
  ASSERT_TRUE(first.Connect(p));
  // The others connect only after this, or one of them could become the blocker.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return waiter.blocker.load() != 0; }, 5s));
  for (auto& o : others) ASSERT_TRUE(o.Connect(p));
  std::this_thread::sleep_for(100ms);  // all accepted
  ASSERT_TRUE(first.Send(std::string("wait")));
  std::this_thread::sleep_for(50ms);  // the first callback is blocked by now
  for (auto& o : others) ASSERT_TRUE(o.Send(std::string("here")));
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(waiter.mu);
        return waiter.waited_ok;
      },
      10s));
  s->Stop();
  HP_Destroy_TcpServer(s);
}

}  // namespace
