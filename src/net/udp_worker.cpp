// The UDP server's workers: each waits on the shared epoll instance for the
// socket (reading), its duplicate (writable again), the task count and quit,
// and runs what an event brings, then the tasks that raised on it.
#include <unistd.h>

#include "net/udp_server_impl.h"

namespace net::udp {

thread_local constinit WorkerCtx* t_udp_worker = nullptr;

namespace {

constexpr int kEventsPerWait = 16;

}  // namespace

bool CUdpServer::StartWorkers() {
  try {
    for (std::uint32_t i = 0; i < workers_; ++i) worker_threads_.emplace_back([this] { WorkerLoop(); });
  } catch (...) {
    StopWorkers();
    return false;
  }
  return true;
}

// Quit is never consumed: every worker sees it.
void CUdpServer::StopWorkers() {
  std::uint64_t one = 1;
  (void)!write(quit_fd_, &one, sizeof(one));
  for (auto& t : worker_threads_) t.join();
  worker_threads_.clear();
}

void CUdpServer::WorkerLoop() {
  WorkerCtx ctx{this, {}, {}, {}, false, false, {}};
  ctx.touched.reserve(kReadBatch);
  t_udp_worker = &ctx;
  epoll_event events[kEventsPerWait];
  bool quit = false;
  while (!quit) {
    int n = epoll_wait(epoll_fd_, events, kEventsPerWait, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (HandleEvent(ctx, events[i].data.u64)) quit = true;
      DrainLocal(ctx);
    }
  }
  DrainLocal(ctx);
  t_udp_worker = nullptr;
}

// True when the event tells the worker to quit.
bool CUdpServer::HandleEvent(WorkerCtx& ctx, std::uint64_t tag) {
  switch (tag) {
    case kSocketTag: ReadSession(ctx); break;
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
