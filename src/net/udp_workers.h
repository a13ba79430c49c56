// UdpWorkers: the UDP server's task workers and what they wait on. The
// readers only read; the workers run the tasks other threads raise (closes,
// send turns) and resume the send turns parked on a full socket. They wait on
// one epoll instance for the task count (a semaphore eventfd: one worker per
// task), quit, and the first socket becoming writable again (a duplicate of
// it, armed one-shot while turns are parked).
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "net/epoll_set.h"
#include "net/task_queue.h"
#include "net/udp_conn.h"
#include "net/worker_threads.h"

namespace net::udp {

class UdpWorkers {
 public:
  // What a worker's wait brought.
  enum class Event { kNone, kTask, kWritable, kQuit };

  UdpWorkers() = default;
  ~UdpWorkers() { Close(); }
  UdpWorkers(const UdpWorkers&) = delete;
  UdpWorkers& operator=(const UdpWorkers&) = delete;

  // The epoll instance and its descriptors; `socket` is the one parked turns wait on.
  bool Open(int socket);
  void Close();
  bool Start(std::uint32_t count, const std::function<void()>& loop);
  void Quit();  // every worker sees it; then joined
  void Join();

  // Blocks until events come: up to `max` into `out`; false when the wait failed for good.
  bool Wait(Event* out, int max, int& count);
  // A task from the shared queue, if this worker won the count.
  bool TakeTask(Task& t);
  void Schedule(const Task& t);

  // A send turn parked until the socket is writable; TakeWaiters hands them all over.
  void AddWaiter(const Task& t, bool open);
  void TakeWaiters(std::vector<Task>& into);
  // No more writable events (the stop).
  void StopWaiting();
  void Clear();

 private:
  EpollSet epoll_;
  int task_fd_ = -1;
  int quit_fd_ = -1;
  int out_fd_ = -1;
  WorkerThreads threads_;

  TaskQueue<Task> tasks_;

  std::mutex waiters_mu_;
  std::vector<Task> waiters_;
  bool out_armed_ = false;
};

}  // namespace net::udp
