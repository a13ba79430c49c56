#include "net/tcp_worker_pool.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "net/server_common.h"
#include "net/tcp_worker_turn.h"

namespace net {

namespace {
// How often an idle worker checks that someone waits for events.
constexpr std::chrono::milliseconds kStandbyLook{20};
}  // namespace

constinit thread_local const void* t_worker_of = nullptr;

bool TcpWorkerPool::Open() {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (!epoll_.Open() || wake_fd_ < 0) return false;
  // Level-triggered and never consumed on quit, so every worker sees the quit.
  return Add(wake_fd_, EPOLLIN, kWakeTag);
}

void TcpWorkerPool::CloseDescriptors() {
  epoll_.Close();
  CloseFd(wake_fd_);
}

bool TcpWorkerPool::Start(std::uint32_t count, std::uint32_t events_per_wait, std::size_t buffer_len,
                          const TcpContext& ctx, TcpEventSink& sink) {
  {
    std::lock_guard<std::mutex> lock(pool_mu_);
    poller_active_ = false;
    standby_ = false;
    idle_ = 0;
    handoff_.clear();
  }
  quit_.store(false);
  if (workers_.Start(count, [=, this, &ctx, &sink] { WorkerLoop(events_per_wait, buffer_len, ctx, sink); }))
    return true;
  Stop();
  return false;
}

void TcpWorkerPool::Stop() {
  quit_.store(true, std::memory_order_release);
  Wake();
  WakeAllWorkers();
  workers_.Join();
}

void TcpWorkerPool::Wake() {
  std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof(one));
}

void TcpWorkerPool::TakeWake() {
  std::uint64_t count;
  (void)!read(wake_fd_, &count, sizeof(count));
  // A turn that began just before a stop may have read the stop's wake-up
  // with its own: it is written again, or a worker in epoll never sees the quit.
  if (Quitting()) Wake();
}

void TcpWorkerPool::LendPoller() {
  std::lock_guard<std::mutex> lock(pool_mu_);
  if (!poller_active_ && idle_ > 0) pool_cv_.notify_one();
}

void TcpWorkerPool::WorkerLoop(std::uint32_t events_per_wait, std::size_t buffer_len, const TcpContext& ctx,
                               TcpEventSink& sink) {
  TcpWorkerTurn turn(ctx, buffer_len);
  t_worker_of = ctx.server;
  t_turn = &turn;
  std::vector<epoll_event> events(events_per_wait);
  TurnWatch::Slot watched = turns_.Join();
  Lock pool(pool_mu_);
  while (!Quitting()) {
    epoll_event ev;
    const int got = NextEventLocked(pool, events, ev);
    if (got < 0) break;
    if (got == 0) continue;
    pool.unlock();
    watched.Begin();
    Dispatch(ev, turn, sink);
    watched.End();
    pool.lock();
  }
  pool.unlock();
  t_turn = nullptr;
  t_worker_of = nullptr;
}

// An event handed on, or one of a batch this worker waited for as the
// pool's poller: 1, or 0 when there is none for now, below 0 when epoll fails.
int TcpWorkerPool::NextEventLocked(Lock& pool, std::vector<epoll_event>& events, epoll_event& ev) {
  if (!handoff_.empty()) {
    ev = handoff_.back();
    handoff_.pop_back();
    return 1;
  }
  if (poller_active_) {
    IdleWaitLocked(pool);
    return 0;
  }
  const int n = PollLocked(pool, events);
  if (n <= 0) return n;
  for (int i = n - 1; i >= 1; --i) handoff_.push_back(events[i]);
  for (int k = std::min(n - 1, idle_); k > 0; --k) pool_cv_.notify_one();
  ev = events[0];
  return 1;
}

// Waits in epoll as the pool's poller: the count of events, below 0 when
// epoll fails.
int TcpWorkerPool::PollLocked(Lock& pool, std::vector<epoll_event>& events) {
  poller_active_ = true;
  pool.unlock();
  const int n = epoll_.Wait(events.data(), static_cast<int>(events.size()));
  pool.lock();
  poller_active_ = false;
  return n;
}

// Nobody waits in epoll while the waiting worker runs a callback: one idle
// worker looks now and then, so a callback that blocks does not hold up
// every other connection.
void TcpWorkerPool::IdleWaitLocked(Lock& pool) {
  ++idle_;
  if (!standby_) {
    standby_ = true;
    pool_cv_.wait_for(pool, kStandbyLook);
    standby_ = false;
  } else {
    pool_cv_.wait(pool);
  }
  --idle_;
}

void TcpWorkerPool::Dispatch(const epoll_event& ev, TcpWorkerTurn& turn, TcpEventSink& sink) {
  if (Quitting()) return;
  const std::uint64_t tag = ev.data.u64;
  if (tag == kWakeTag) {
    sink.OnWake();
  } else if (tag == kListenTag) {
    sink.OnListenReady();
  } else {
    sink.OnConnectionEvent(tag, ev.events, turn);
  }
}

// Workers waiting for work see the quit.
void TcpWorkerPool::WakeAllWorkers() {
  { std::lock_guard<std::mutex> lock(pool_mu_); }
  pool_cv_.notify_all();
}

}  // namespace net
