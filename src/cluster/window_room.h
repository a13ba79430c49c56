// The room all relay windows of a server share past their base size
// (service/remote_partners.h): a window across a distance takes what it needs
// while there is some, and gives it back when it shrinks or its pair ends.
// Thread-safe, lock-free.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace cluster {

class WindowRoom {
 public:
  // 64 MiB: two pairs at the largest window, or many at smaller ones.
  static constexpr std::uint64_t kRoom = 64u << 20;

  explicit WindowRoom(std::uint64_t room = kRoom) : left_(room) {}
  // Takes up to `more` bytes of what is left; returns what it took.
  std::uint64_t Take(std::uint64_t more) {
    std::uint64_t left = left_.load(std::memory_order_relaxed);
    std::uint64_t taken = 0;
    do {
      taken = std::min(left, more);
    } while (!left_.compare_exchange_weak(left, left - taken, std::memory_order_relaxed));
    return taken;
  }
  void Give(std::uint64_t less) { left_.fetch_add(less, std::memory_order_relaxed); }
  std::uint64_t left() const { return left_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> left_;
};

}  // namespace cluster
