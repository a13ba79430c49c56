// How long a server's threads have been in their current turns. Each thread
// marks the start and end of every turn (a dispatched event, a read batch, a
// task); anyone may ask how long the oldest turn still running has run. A
// thread that waits for work is in no turn, so an idle server is never "stuck";
// one whose callback deadlocks or loops shows here, which is what a watchdog needs.
#pragma once

#include <time.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace net {

class TurnWatch {
 public:
  static constexpr std::size_t kMostThreads = 256;

  // One thread's mark; taken once by the thread at its start.
  class Slot {
   public:
    explicit Slot(std::atomic<std::int64_t>& start) : start_(start) {}
    void Begin() { start_.store(NowMs(), std::memory_order_relaxed); }
    void End() { start_.store(0, std::memory_order_relaxed); }

   private:
    std::atomic<std::int64_t>& start_;
  };

  Slot Join() { return Slot(starts_[next_.fetch_add(1, std::memory_order_relaxed) % kMostThreads].start); }
  // Milliseconds the oldest running turn has run, 0 when no thread is in one.
  std::int64_t OldestMs() const {
    const std::int64_t now = NowMs();
    std::int64_t oldest = 0;
    for (const auto& mark : starts_) {
      const std::int64_t s = mark.start.load(std::memory_order_relaxed);
      if (s != 0 && now - s > oldest) oldest = now - s;
    }
    return oldest;
  }

  // The coarse monotonic clock: a few nanoseconds a read, milliseconds apart.
  static std::int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + 1;  // never 0
  }

 private:
  // A line of its own per thread: each writes its mark twice a turn.
  struct alignas(64) Mark {
    std::atomic<std::int64_t> start{0};
  };
  std::array<Mark, kMostThreads> starts_{};
  std::atomic<std::size_t> next_{0};
};

}  // namespace net
