// The workers. One at a time waits in epoll_wait and handles the first event
// it gets itself; the rest of a batch goes to idle workers. An event that
// comes while the waiting worker is busy waits a moment for it instead of
// waking another worker: in a relay the answer to what a worker just sent
// usually comes back to the same thread, which saves a wake-up and a hop
// between processors per message.
#include <algorithm>
#include <memory>

#include "net/tcp_server_impl.h"

namespace net {

constinit thread_local const void* t_worker_of = nullptr;
constinit thread_local DeliveryTurn* t_turn = nullptr;

void CTcpServer::WorkerLoop() {
  DeliveryTurn turn;
  turn.server = this;
  t_worker_of = this;
  t_turn = &turn;
  std::vector<epoll_event> events(run_events_);
  // The receive buffer belongs to the worker: an idle connection holds none.
  const std::size_t buffer_len = std::max<std::size_t>(kReadChunk, run_buffer_size_);
  std::unique_ptr<BYTE[]> buffer(new BYTE[buffer_len]);
  TurnWatch::Slot watched = turns_.Join();
  Lock pool(pool_mu_);
  while (!quit_.load(std::memory_order_acquire)) {
    epoll_event ev;
    if (!handoff_.empty()) {
      ev = handoff_.back();
      handoff_.pop_back();
    } else if (poller_active_) {
      IdleWaitLocked(pool);
      continue;
    } else {
      const int n = PollLocked(pool, events);
      if (n < 0) break;
      if (n == 0) continue;
      for (int i = n - 1; i >= 1; --i) handoff_.push_back(events[i]);
      for (int k = std::min(n - 1, idle_); k > 0; --k) pool_cv_.notify_one();
      ev = events[0];
    }
    pool.unlock();
    watched.Begin();
    Dispatch(ev, buffer.get(), buffer_len);
    watched.End();
    pool.lock();
  }
  pool.unlock();
  t_turn = nullptr;
  t_worker_of = nullptr;
}

// Waits in epoll as the pool's poller: the count of events, 0 for none or
// an interruption, below 0 when epoll fails.
int CTcpServer::PollLocked(Lock& pool, std::vector<epoll_event>& events) {
  poller_active_ = true;
  pool.unlock();
  const int n = epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), -1);
  const int err = errno;
  pool.lock();
  poller_active_ = false;
  return n < 0 && err == EINTR ? 0 : n;
}

// Nobody waits in epoll while the waiting worker runs a callback: one idle
// worker looks now and then, so a callback that blocks does not hold up
// every other connection.
void CTcpServer::IdleWaitLocked(Lock& pool) {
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

void CTcpServer::Dispatch(const epoll_event& ev, BYTE* buffer, std::size_t buffer_len) {
  if (quit_.load(std::memory_order_acquire)) return;
  const std::uint64_t tag = ev.data.u64;
  if (tag == kWakeTag) {
    RunCloseTasks();
  } else if (tag == kListenTag) {
    AcceptTurn();
  } else {
    OnConnEvent(tag, ev.events, buffer, buffer_len);
  }
}

// Workers waiting for work see the quit.
void CTcpServer::WakeAllWorkers() {
  { std::lock_guard<std::mutex> lock(pool_mu_); }
  pool_cv_.notify_all();
}

}  // namespace net
