// The UDP server's threads: the reader (udp_receive.cpp), and the workers,
// each waiting on the shared epoll instance for the socket's duplicate
// (writable again), the task count and quit, running what an event brings,
// then the tasks that raised on it.
#include <sys/socket.h>
#include <unistd.h>

#include "net/udp_server_impl.h"

namespace net::udp {

thread_local constinit WorkerCtx* t_udp_worker = nullptr;

namespace {

constexpr int kEventsPerWait = 16;

}  // namespace

// The reader counts as one of the threads asked for; at least one worker
// beside it runs the tasks.
bool CUdpServer::StartWorkers() {
  const std::uint32_t workers = workers_ > 1 ? workers_ - 1 : 1;
  try {
    reader_thread_ = std::thread([this] { ReaderLoop(); });
    for (std::uint32_t i = 0; i < workers; ++i) worker_threads_.emplace_back([this] { WorkerLoop(); });
  } catch (...) {
    StopWorkers();
    return false;
  }
  return true;
}

// Quit is never consumed: every worker sees it.
void CUdpServer::StopWorkers() {
  ShutDownReading();
  if (reader_thread_.joinable()) reader_thread_.join();
  std::uint64_t one = 1;
  (void)!write(quit_fd_, &one, sizeof(one));
  for (auto& t : worker_threads_) t.join();
  worker_threads_.clear();
}

// Wakes the reader from its blocking read: on a UDP socket shutdown sets the
// socket's read side shut (the call reports ENOTCONN, unconnected as it is)
// and the read returns nothing.
void CUdpServer::ShutDownReading() { (void)shutdown(fd_, SHUT_RD); }

void CUdpServer::WorkerLoop() {
  WorkerCtx ctx{this, {}, {}, {}};
  t_udp_worker = &ctx;
  epoll_event events[kEventsPerWait];
  TurnWatch::Slot watched = turns_.Join();
  bool quit = false;
  while (!quit) {
    int n = epoll_wait(epoll_fd_, events, kEventsPerWait, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    watched.Begin();
    for (int i = 0; i < n; ++i) {
      if (HandleEvent(ctx, events[i].data.u64)) quit = true;
      DrainLocal(ctx);
    }
    watched.End();
  }
  DrainLocal(ctx);
  t_udp_worker = nullptr;
}

// True when the event tells the worker to quit.
bool CUdpServer::HandleEvent(WorkerCtx& ctx, std::uint64_t tag) {
  switch (tag) {
    case kWritableTag: ResumeWaiters(ctx); break;
    case kTaskTag: RunSharedTask(ctx); break;
    case kQuitTag: return true;
  }
  return false;
}

// The task count woke this worker: it takes one task, if another worker has
// not taken the count first.
void CUdpServer::RunSharedTask(WorkerCtx& ctx) {
  std::uint64_t v;
  if (read(task_fd_, &v, sizeof(v)) != sizeof(v)) return;
  Task t;
  {
    std::lock_guard<std::mutex> lock(tasks_mu_);
    t = tasks_.pop();  // every successful read is matched by a queued task
  }
  RunTask(ctx, t);
}

void CUdpServer::ScheduleShared(const Task& t) {
  {
    std::lock_guard<std::mutex> lock(tasks_mu_);
    tasks_.push(t);
  }
  std::uint64_t one = 1;
  (void)!write(task_fd_, &one, sizeof(one));
}

}  // namespace net::udp
