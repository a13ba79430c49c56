// SmallMutex and TurnLock, the futex locks of the UDP server's connection
// records: exclusion under contention and no sleeper left behind. Here and not
// among the unit tests so that the ThreadSanitizer run sees them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/small_mutex.h"
#include "net/turn_lock.h"

using namespace std::chrono_literals;

namespace {

// Runs body(0 .. count-1) on `count` threads. False when they have not all
// finished within `limit` (a lost wake-up leaves a thread asleep): those are
// left behind, so all a body uses must be shared-owned by it.
bool RunThreads(int count, std::function<void(int)> body, std::chrono::milliseconds limit = 5s) {
  struct Finish {
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
  };
  auto finish = std::make_shared<Finish>();
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) {
    threads.emplace_back([finish, body, t] {
      body(t);
      std::lock_guard<std::mutex> lock(finish->mu);
      ++finish->done;
      finish->cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(finish->mu);
  const bool all = finish->cv.wait_for(lock, limit, [&] { return finish->done == count; });
  lock.unlock();
  for (auto& th : threads) all ? th.join() : th.detach();
  return all;
}

TEST(SmallMutex, CountsEveryIncrementUnderContention) {
  struct State {
    net::SmallMutex mu{};
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
    long count = 0;
  };
  auto s = std::make_shared<State>();
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  ASSERT_TRUE(RunThreads(kThreads, [s](int) {
    for (int i = 0; i < kRounds; ++i) {
      std::lock_guard<net::SmallMutex> lock(s->mu);
      if (s->inside.exchange(true)) ++s->overlaps;
      ++s->count;
      // Now and then the holder gives up its core, so the others spin out and sleep.
      if (i % 256 == 0) std::this_thread::yield();
      s->inside.store(false);
    }
  }));
  EXPECT_EQ(s->overlaps.load(), 0);
  EXPECT_EQ(s->count, long{kThreads} * kRounds);
}

TEST(SmallMutex, UnlockWakesEverySleeperInTurn) {
  auto mu = std::make_shared<net::SmallMutex>();
  auto through = std::make_shared<std::atomic<int>>(0);
  mu->lock();
  std::thread holder_release([mu] {
    std::this_thread::sleep_for(30ms);  // long past the spin: the contenders sleep
    mu->unlock();
  });
  EXPECT_TRUE(RunThreads(3, [mu, through](int) {
    mu->lock();
    ++*through;
    mu->unlock();
  }));
  holder_release.join();
  EXPECT_EQ(through->load(), 3);
}

enum class Mode { Shared, Exclusive };

void Take(net::TurnLock& l, Mode m) { m == Mode::Shared ? l.lock_shared() : l.lock(); }
void Release(net::TurnLock& l, Mode m) { m == Mode::Shared ? l.unlock_shared() : l.unlock(); }

TEST(TurnLock, ReadersShare) {
  auto lock = std::make_shared<net::TurnLock>();
  lock->lock_shared();
  const bool others_got_in = RunThreads(3, [lock](int) {
    lock->lock_shared();
    lock->unlock_shared();
  }, 1s);
  lock->unlock_shared();
  EXPECT_TRUE(others_got_in);
}

// While the caller holds the lock one way, contenders wanting it the other
// way (or exclusively too) wait; all get through once it is released.
TEST(TurnLock, ExclusiveHolderOrContenderWaits) {
  struct Case {
    Mode held;
    Mode wanted;
    int contenders;
  };
  const Case cases[] = {
      {Mode::Exclusive, Mode::Shared, 3},
      {Mode::Exclusive, Mode::Exclusive, 2},
      {Mode::Shared, Mode::Exclusive, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "held " << (c.held == Mode::Shared ? "shared" : "exclusive") << ", wanted "
                                    << (c.wanted == Mode::Shared ? "shared" : "exclusive"));
    auto lock = std::make_shared<net::TurnLock>();
    auto through = std::make_shared<std::atomic<int>>(0);
    Take(*lock, c.held);
    std::thread release([lock, through, c] {
      std::this_thread::sleep_for(40ms);
      EXPECT_EQ(through->load(), 0) << "got the lock while it was held";
      Release(*lock, c.held);
    });
    EXPECT_TRUE(RunThreads(c.contenders, [lock, through, c](int) {
      Take(*lock, c.wanted);
      ++*through;
      Release(*lock, c.wanted);
    }));
    release.join();
    EXPECT_EQ(through->load(), c.contenders);
  }
}

// The attempt shares with readers, fails at once under a writer, and counts
// as a reader: a writer then waits for it.
TEST(TurnLock, TryLockSharedNeverWaitsForAWriter) {
  net::TurnLock lock{};
  ASSERT_TRUE(lock.try_lock_shared());
  EXPECT_TRUE(lock.try_lock_shared()) << "readers share";
  lock.unlock_shared();
  lock.unlock_shared();
  lock.lock();
  EXPECT_FALSE(lock.try_lock_shared()) << "a writer holds it";
  lock.unlock();
  ASSERT_TRUE(lock.try_lock_shared());
  auto got = std::make_shared<std::atomic<bool>>(false);
  std::thread writer([&lock, got] {
    lock.lock();
    *got = true;
    lock.unlock();
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(got->load()) << "the writer got in beside a reader";
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(got->load());
}

TEST(TurnLock, WriterWaitsForTheLastReader) {
  auto lock = std::make_shared<net::TurnLock>();
  auto got = std::make_shared<std::atomic<bool>>(false);
  lock->lock_shared();
  lock->lock_shared();
  std::thread readers_leave([lock, got] {
    std::this_thread::sleep_for(30ms);
    lock->unlock_shared();
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(got->load()) << "the writer got in with a reader inside";
    lock->unlock_shared();
  });
  EXPECT_TRUE(RunThreads(1, [lock, got](int) {
    lock->lock();
    *got = true;
    lock->unlock();
  }));
  readers_leave.join();
  EXPECT_TRUE(got->load());
}

// Turns (shared) and closes (exclusive) of many threads at once: a writer is
// always alone, and every thread finishes.
TEST(TurnLock, MixedLoadKeepsWritersAlone) {
  struct State {
    net::TurnLock lock{};
    std::atomic<int> readers{0};
    std::atomic<bool> writer{false};
    std::atomic<int> violations{0};
    long writes = 0;
  };
  auto s = std::make_shared<State>();
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  ASSERT_TRUE(RunThreads(kThreads, [s](int t) {
    for (int i = 0; i < kRounds; ++i) {
      if ((i + t) % 8 == 0) {
        s->lock.lock();
        if (s->writer.exchange(true) || s->readers.load() != 0) ++s->violations;
        ++s->writes;
        if (i % 64 == 0) std::this_thread::yield();
        s->writer.store(false);
        s->lock.unlock();
      } else {
        s->lock.lock_shared();
        ++s->readers;
        if (s->writer.load()) ++s->violations;
        if (i % 64 == 1) std::this_thread::yield();
        --s->readers;
        s->lock.unlock_shared();
      }
    }
  }));
  EXPECT_EQ(s->violations.load(), 0);
  EXPECT_EQ(s->writes, long{kThreads} * kRounds / 8);
}

}  // namespace
