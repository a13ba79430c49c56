// Closing in the UDP server: Disconnect, the close of one connection (whoever
// clears its valid flag runs it), and the stop's sequence from notifying
// every peer to closing the descriptors.
#include <unistd.h>

#include "net/udp_server_impl.h"

namespace net::udp {

namespace {

// The stop's pauses: after the close notifications, after reading and
// sending have ended, and between looks at the connection count.
constexpr auto kStopNotifyWait = std::chrono::milliseconds(30);
constexpr auto kStopSocketWait = std::chrono::milliseconds(70);
constexpr auto kStopPollInterval = std::chrono::milliseconds(50);

}  // namespace

bool CUdpServer::Disconnect(CONNID id, bool) {
  Conn* c = Lookup(id);
  if (c == nullptr) return NoConnection();
  {
    std::lock_guard<SmallMutex> lock(c->mu);
    if (c->id.load(std::memory_order_relaxed) != id || !c->connected.load(std::memory_order_relaxed)) {
      return NoConnection();
    }
    // Closing from here on: a second Disconnect or a Send fails.
    c->connected.store(false);
  }
  Schedule(Task{Task::Close, c, id, {SO_OP_CLOSE, 0, true, false}});
  return true;
}

// Whoever clears the valid flag runs the close: it waits for the running
// turns, tells the peer if asked, calls OnClose unless silent, and frees the
// place. holding_turns: the caller holds the turn lock exclusively (accept),
// which this releases.
void CUdpServer::CloseConn(Conn* c, CONNID id, CloseCause cause, bool holding_turns) {
  {
    std::lock_guard<SmallMutex> lock(c->mu);
    if (c->id.load(std::memory_order_relaxed) != id) {
      if (holding_turns) c->turns.unlock();
      return;
    }
    c->connected.store(false);
  }
  if (!holding_turns) c->turns.lock();
  bool mine = c->id.load() == id && c->valid.load();
  if (mine) c->valid.store(false);
  c->turns.unlock();
  if (!mine) return;
  if (cause.notify && socket_open_.load(std::memory_order_acquire)) {
    SendControl(RemoteOf(c), s_szUdpCloseNotify, sizeof(s_szUdpCloseNotify));
  }
  if (!cause.silent) listener_->OnClose(this, id, cause.op, cause.err);
  Remove(c);
}

// Every peer hears of the stop once; reading and sending end; every
// connection is closed with OnClose; the workers are joined; OnShutdown runs
// before the descriptors close; then Wait wakes.
void CUdpServer::FinishStop() {
  NotifyPeersOfStop();
  std::this_thread::sleep_for(kStopNotifyWait);
  EndTraffic();
  std::this_thread::sleep_for(kStopSocketWait);
  CloseEveryConnection();
  StopWorkers();
  listener_->OnShutdown(this);
  ReleaseRunResources();
  state_.Stopped();
}

void CUdpServer::NotifyPeersOfStop() {
  const std::uint32_t places = PlacesTouched();
  for (std::uint32_t i = 0; i < places; ++i) {
    Conn* c = &conns_[i];
    sockaddr_in to;
    {
      std::lock_guard<SmallMutex> lock(c->mu);
      if (c->id.load(std::memory_order_relaxed) == 0 || !c->valid.load()) continue;
      to = AddressOf(c->key);
    }
    SendControl(to, s_szUdpCloseNotify, sizeof(s_szUdpCloseNotify));
  }
}

// No more reading, accepting or sending; the descriptor itself stays open
// until the workers are joined.
void CUdpServer::EndTraffic() {
  {
    std::lock_guard<std::mutex> lock(accept_mu_);
    accepting_ = false;
    socket_open_.store(false, std::memory_order_release);
  }
  ShutDownReading();
  std::lock_guard<std::mutex> lock(epoll_mu_);
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, out_fd_, nullptr);
}

// Queues a close for every connection left and waits until the table is
// empty; an accept that was under way shows up in a later round.
void CUdpServer::CloseEveryConnection() {
  for (;;) {
    QueueStopCloses();
    if (used_.load(std::memory_order_acquire) == 0) break;
    std::this_thread::sleep_for(kStopPollInterval);
  }
}

// One close task per open connection, never two for the same one.
void CUdpServer::QueueStopCloses() {
  const std::uint32_t places = PlacesTouched();
  for (std::uint32_t i = 0; i < places; ++i) {
    Conn* c = &conns_[i];
    CONNID id;
    {
      std::lock_guard<SmallMutex> lock(c->mu);
      id = c->id.load(std::memory_order_relaxed);
      if (id == 0 || c->stop_close_queued) continue;
      c->stop_close_queued = true;
    }
    ScheduleShared(Task{Task::Close, c, id, {SO_OP_CLOSE, 0, false, false}});
  }
}

// What a run used beyond the table: descriptors, the address map, queued
// tasks and waiters, and the read buffers (back to the pool).
void CUdpServer::ReleaseRunResources() {
  CloseFd(fd_);
  CloseFd(out_fd_);
  CloseFd(epoll_fd_);
  CloseFd(task_fd_);
  CloseFd(quit_fd_);
  {
    std::unique_lock<std::shared_mutex> lock(map_mu_);
    addr_map_.Clear();
  }
  {
    std::lock_guard<std::mutex> lock(tasks_mu_);
    tasks_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(epoll_mu_);
    waiters_.clear();
    out_armed_ = false;
  }
  for (Buf*& b : read_bufs_) {
    if (b != nullptr) pool_.Put(b);
    b = nullptr;
  }
}

}  // namespace net::udp
