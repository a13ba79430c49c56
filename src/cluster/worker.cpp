#include "cluster/worker.h"

#include <chrono>

namespace cluster {

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Worker::Start() {
  // Never joined, like the servers' threads: the process ends with it running.
  std::thread([this] { Run(); }).detach();
}

void Worker::Post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void Worker::Run() {
  std::int64_t next_tick = NowMs();
  for (;;) {
    Task task;
    if (NextTask(task, next_tick)) {
      task();
      continue;
    }
    next_tick = NowMs() + 100;
    for (const Tick& tick : ticks_) tick(NowMs());
  }
}

// A queued task, or false once the next tick is due.
bool Worker::NextTask(Task& task, std::int64_t& next_tick) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto due = [&] { return NowMs() >= next_tick; };
  while (tasks_.empty() && !due()) wake_.wait_for(lock, std::chrono::milliseconds(next_tick - NowMs()));
  if (tasks_.empty() || due()) return false;
  task = std::move(tasks_.front());
  tasks_.pop_front();
  return true;
}

}  // namespace cluster
