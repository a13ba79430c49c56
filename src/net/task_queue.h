// TaskQueue: the tasks other threads hand a server's workers, first in first
// out, under its own mutex. Pushing never allocates once the ring has grown
// to its peak.
#pragma once

#include <mutex>
#include <vector>

#include "net/task_ring.h"

namespace net {

template <class T>
class TaskQueue {
 public:
  void Push(const T& t) {
    std::lock_guard<std::mutex> lock(mu_);
    ring_.push(t);
  }
  // The oldest task, if there is one.
  bool TryPop(T& t) {
    std::lock_guard<std::mutex> lock(mu_);
    if (ring_.empty()) return false;
    t = ring_.pop();
    return true;
  }
  // Every queued task, oldest first, appended to `into`.
  void TakeAll(std::vector<T>& into) {
    std::lock_guard<std::mutex> lock(mu_);
    while (!ring_.empty()) into.push_back(ring_.pop());
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    ring_.clear();
  }

 private:
  std::mutex mu_;
  TaskRing<T> ring_;
};

}  // namespace net
