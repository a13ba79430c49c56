// SmallMutex: a 4-byte mutex for short critical sections.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/futex.h"

namespace net {

// The word is 0 when free, 1 when held, 2 when held with sleepers. A
// contended lock spins briefly, then sleeps. All-zero bytes are a free mutex,
// so it may live in zero pages that are never constructed (the UDP server's
// connection table).
class SmallMutex {
 public:
  void lock() {
    std::uint32_t c = 0;
    if (s_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    for (int i = 0; i < 64 && c == 1; ++i) {
      CpuRelax();
      c = s_.load(std::memory_order_relaxed);
      if (c == 0 && s_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    }
    if (c != 2) c = s_.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      FutexWait(s_, 2);
      c = s_.exchange(2, std::memory_order_acquire);
    }
  }
  void unlock() {
    if (s_.exchange(0, std::memory_order_release) == 2) FutexWake(s_, 1);
  }

 private:
  std::atomic<std::uint32_t> s_;
};

}  // namespace net
