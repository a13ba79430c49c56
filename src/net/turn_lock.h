// TurnLock: a 4-byte reader-writer lock that prefers readers.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>

#include "net/futex.h"

namespace net {

// The UDP server holds it shared for delivery and send turns and exclusively
// for the accept callbacks and the close. Bits 0-29 count readers, bit 30 is
// the writer, bit 31 says someone sleeps. A reader only waits for a writer, so
// a steady stream of readers can keep a writer waiting. All-zero bytes are a
// free lock.
class TurnLock {
 public:
  void lock_shared() {
    std::uint32_t v = s_.load(std::memory_order_relaxed);
    for (;;) {
      if ((v & kWriter) == 0) {
        if (s_.compare_exchange_weak(v, v + 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
        continue;
      }
      if ((v & kSleepers) == 0 &&
          !s_.compare_exchange_weak(v, v | kSleepers, std::memory_order_relaxed, std::memory_order_relaxed)) {
        continue;
      }
      FutexWait(s_, v | kSleepers);
      v = s_.load(std::memory_order_relaxed);
    }
  }
  // Never waits: false while a writer holds the lock. For a caller that may
  // itself hold what the writer waits for.
  bool try_lock_shared() {
    std::uint32_t v = s_.load(std::memory_order_relaxed);
    while ((v & kWriter) == 0) {
      if (s_.compare_exchange_weak(v, v + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  void unlock_shared() {
    std::uint32_t v = s_.load(std::memory_order_relaxed);
    std::uint32_t next;
    do {
      next = v - 1;
      if ((next & kReaders) == 0) next &= ~kSleepers;  // only a writer can be waiting for the last reader
    } while (!s_.compare_exchange_weak(v, next, std::memory_order_release, std::memory_order_relaxed));
    if ((v & kSleepers) != 0 && (next & kSleepers) == 0) FutexWake(s_, INT_MAX);
  }
  void lock() {
    std::uint32_t v = s_.load(std::memory_order_relaxed);
    for (;;) {
      if ((v & ~kSleepers) == 0) {
        if (s_.compare_exchange_weak(v, v | kWriter, std::memory_order_acquire, std::memory_order_relaxed)) return;
        continue;
      }
      if ((v & kSleepers) == 0 &&
          !s_.compare_exchange_weak(v, v | kSleepers, std::memory_order_relaxed, std::memory_order_relaxed)) {
        continue;
      }
      FutexWait(s_, v | kSleepers);
      v = s_.load(std::memory_order_relaxed);
    }
  }
  void unlock() {
    if ((s_.exchange(0, std::memory_order_release) & kSleepers) != 0) FutexWake(s_, INT_MAX);
  }

 private:
  static constexpr std::uint32_t kWriter = 1u << 30;
  static constexpr std::uint32_t kSleepers = 1u << 31;
  static constexpr std::uint32_t kReaders = kWriter - 1;
  std::atomic<std::uint32_t> s_;
};

}  // namespace net
