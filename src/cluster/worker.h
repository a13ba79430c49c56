// The cluster's own thread: everything that talks to the engine on behalf of
// the device services runs here, in the order the services asked for it, so
// that a service never waits for the engine while it holds its lock; and a
// tick every 100 ms for what is due by time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace cluster {

class Worker {
 public:
  using Task = std::function<void()>;
  using Tick = std::function<void(std::int64_t now_ms)>;

  // Ticks are added before Start and run in the order added.
  void AddTick(Tick tick) { ticks_.push_back(std::move(tick)); }
  void Start();
  void Post(Task task);

 private:
  void Run();
  bool NextTask(Task& task, std::int64_t& next_tick);

  std::vector<Tick> ticks_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;  // under mutex_
};

// Milliseconds of the monotonic clock.
std::int64_t NowMs();

}  // namespace cluster
