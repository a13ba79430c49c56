// WorkerThreads: a server's threads, each running the loop it was started
// with until the loop returns; Join waits for all of them.
#pragma once

#include <cstdint>
#include <thread>
#include <vector>

namespace net {

class WorkerThreads {
 public:
  WorkerThreads() = default;
  ~WorkerThreads() { Join(); }
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // `count` more threads running `loop`; false when the system refused one
  // (those already started run on, and Join ends them as usual).
  template <class Loop>
  bool Start(std::uint32_t count, const Loop& loop) {
    try {
      for (std::uint32_t i = 0; i < count; ++i) threads_.emplace_back(loop);
    } catch (...) {
      return false;
    }
    return true;
  }
  void Join() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }
  std::size_t size() const { return threads_.size(); }

 private:
  std::vector<std::thread> threads_;
};

}  // namespace net
