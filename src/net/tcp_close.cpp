// Closing: a close is asked for by any thread and carried out by the worker
// that owns the connection, now if one holds its turn (it checks on the way
// out) or through the task list behind the wake-up descriptor. OnClose runs
// once, after the connection's last callback. Stop closes them all.
#include <thread>

#include "net/tcp_server_impl.h"

namespace net {

void CTcpServer::RequestCloseLocked(Conn* c, EnSocketOperation op, int err) {
  if (c->close_requested.load()) return;
  c->close_cause = {op, err};
  c->close_requested.store(true);
  if (c->owned()) return;
  {
    std::lock_guard<std::mutex> lock(tasks_mu_);
    close_tasks_.push_back(c->id);
  }
  Wake();
}

bool CTcpServer::Disconnect(CONNID id, bool) {
  Lock lock;
  Conn* c = LockOpen(id, lock);
  if (c == nullptr) return NoConnection();
  RequestCloseLocked(c, SO_OP_CLOSE, 0);
  return true;
}

// The closes asked of connections that nobody owned.
void CTcpServer::RunCloseTasks() {
  std::uint64_t count;
  (void)!read(wake_fd_, &count, sizeof(count));
  // A turn that began just before a stop may have read the stop's wake-up
  // with its own: it is written again, or a worker in epoll never sees the quit.
  if (quit_.load(std::memory_order_acquire)) Wake();
  std::vector<CONNID> tasks;
  {
    std::lock_guard<std::mutex> lock(tasks_mu_);
    tasks.swap(close_tasks_);
  }
  if (tasks.size() > 1) LendPoller();
  for (CONNID id : tasks) {
    Conn* c = Lookup(id);
    if (c == nullptr) continue;
    {
      std::lock_guard<std::mutex> lock(c->mu);
      // A worker in its turn closes the connection itself on the way out.
      if (c->id != id || c->phase != Phase::Waiting) continue;
      c->phase = Phase::InTurn;
    }
    CloseConn(c);
  }
}

// The caller owns the connection's turn; the mutex is not held.
void CTcpServer::CloseConn(Conn* c) {
  CONNID id;
  CloseCause cause;
  bool silent;
  {
    Lock lock(c->mu);
    c->phase = Phase::Closing;  // no new writer from here on
    WaitForWriterLocked(c, lock);
    WriteHeldLocked(c);
    id = c->id;
    cause = c->close_cause;
    silent = c->silent_close;
    // Closing the descriptor also takes it out of epoll; an event already
    // taken by another worker finds the connection closing and is dropped.
    CloseFd(c->fd);
    c->registered = false;
    c->out.Release();
  }
  if (!silent) listener_->OnClose(this, id, cause.op, cause.err);
  FreeConn(c);
}

// A write in progress is one non-blocking call: it finishes before the
// descriptor number can be reused.
void CTcpServer::WaitForWriterLocked(Conn* c, Lock& lock) {
  while (c->writing) {
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
  }
}

// Held bytes were as good as written when Send took them.
void CTcpServer::WriteHeldLocked(Conn* c) {
  if (c->held.empty()) return;
  iovec iov{const_cast<BYTE*>(c->held.data), c->held.len};
  int ignored;
  WriteIov(c->fd, &iov, 1, ignored);
  c->held.Clear();
}

// After OnClose: the slot goes back to the table, and the last one out
// lets a waiting stop go on.
void CTcpServer::FreeConn(Conn* c) {
  {
    std::lock_guard<std::mutex> lock(c->mu);
    c->Free();
  }
  ReleaseSlot(c->slot);
  if (conn_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::lock_guard<std::mutex> lock(count_mu_);
    count_cv_.notify_all();
  }
}

void CTcpServer::FinishStop() {
  CloseListener();
  CloseAllConnections();
  StopWorkers();
  listener_->OnShutdown(this);
  CloseDescriptors();
  {
    std::lock_guard<std::mutex> lock(tasks_mu_);
    close_tasks_.clear();
  }
  state_.Stopped();
}

// Asks every open connection to close and waits until all are closed.
void CTcpServer::CloseAllConnections() {
  for (std::uint32_t i = 0; i < capacity_; ++i) {
    Conn* c = slots_[i].load(std::memory_order_acquire);
    if (c == nullptr) continue;
    std::lock_guard<std::mutex> lock(c->mu);
    if (c->open() && !c->close_requested.load()) RequestCloseLocked(c, SO_OP_CLOSE, 0);
  }
  std::unique_lock<std::mutex> lock(count_mu_);
  count_cv_.wait(lock, [this] { return conn_count_.load() == 0; });
}

}  // namespace net
