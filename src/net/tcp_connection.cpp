// A TCP connection's operations. The write path, one path for every send:
// a slice of the read being delivered is held (HoldInTurnLocked); anything
// else goes out at once when nothing is queued and nobody writes
// (SendNowLocked -> WriteLocked), else joins the queue; the queue is written
// by the connection's owner (FlushLocked), held slices by the worker that
// holds them (WriteHeldByLocked). The water marks are reported by whoever
// left the queue above the high one and by the flush that took it below the
// low one.
#include "net/tcp_connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "net/server_common.h"
#include "net/task_queue.h"
#include "net/tcp_connection_table.h"
#include "net/tcp_worker_pool.h"
#include "net/tcp_worker_turn.h"

namespace net {

// A short write means the send buffer is full: not retried, the next call
// would only say EAGAIN.
std::size_t WriteIov(int fd, iovec* iov, int count, int& err) {
  std::size_t total = 0;
  int i = 0;
  err = 0;
  while (i < count) {
    msghdr m{};
    m.msg_iov = iov + i;
    m.msg_iovlen = static_cast<std::size_t>(count - i);
    ssize_t w = sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = (errno == EWOULDBLOCK) ? EAGAIN : errno;
      return total;
    }
    std::size_t left = static_cast<std::size_t>(w);
    total += left;
    for (; i < count && left >= iov[i].iov_len; ++i) {
      left -= iov[i].iov_len;
      iov[i].iov_len = 0;
    }
    if (i < count) {
      iov[i].iov_base = static_cast<BYTE*>(iov[i].iov_base) + left;
      iov[i].iov_len -= left;
      err = EAGAIN;
      return total;
    }
  }
  return total;
}

// ---- who it is ---------------------------------------------------------------

void TcpConnection::OpenLocked(CONNID new_id, int new_fd, const sockaddr_in& from) {
  id_ = new_id;
  fd_ = new_fd;
  remote = from;
  phase_ = Phase::InTurn;
  registered_ = false;
  silent_close = false;
  extra = nullptr;
  pending_ev_ = 0;
  queue_high_ = false;
  close_requested_.store(false);
  read_paused_.store(false);
}

void TcpConnection::FreeLocked() {
  extra = nullptr;
  phase_ = Phase::Free;
  id_ = 0;
  ++generation_;
  silent_close = false;
  pending_ev_ = 0;
  armed_ = 0;
  close_requested_.store(false);
  read_paused_.store(false);
}

// ---- the turn ----------------------------------------------------------------

bool TcpConnection::ClaimTurnLocked(CONNID id, std::uint32_t events) {
  if (id_ != id || !open()) return false;
  pending_ev_ |= events;
  if (phase_ == Phase::InTurn) return false;
  phase_ = Phase::InTurn;
  armed_ = 0;  // the one-shot event disarmed it
  return true;
}

std::uint32_t TcpConnection::TakeEventsLocked() {
  const std::uint32_t ev = pending_ev_;
  pending_ev_ = 0;
  return ev;
}

bool TcpConnection::TakeForCloseLocked(CONNID id) {
  // A worker in its turn closes the connection itself on the way out.
  if (id_ != id || phase_ != Phase::Waiting) return false;
  phase_ = Phase::InTurn;
  return true;
}

// The end of a turn, also of the accepting worker's: what callbacks queued
// is flushed, then the socket is armed, unless the connection is to close
// or new events came meanwhile.
TurnEnd TcpConnection::EndTurnLocked(Lock& lock) {
  if (!close_requested_.load() && !out_.empty()) FlushLocked(lock);
  if (close_requested_.load()) return TurnEnd::Close;
  if (pending_ev_ != 0) return TurnEnd::Again;
  if (!registered_) {
    phase_ = Phase::Waiting;
    ArmLocked();
    return TurnEnd::Done;
  }
  return RearmLocked(lock);
}

// Re-armed without the mutex, so that senders to this connection do not
// wait for the system call. The turn is still ours: an event that fires
// meanwhile is left to us, and a change of the wanted events (bytes queued,
// reading resumed) is armed again.
TurnEnd TcpConnection::RearmLocked(Lock& lock) {
  const std::uint32_t mask = WantedEvents();
  const int fd = fd_;
  const CONNID id = id_;
  lock.unlock();
  ctx_.pool->Modify(fd, mask, id);
  lock.lock();
  armed_ = mask;
  if (pending_ev_ != 0) {
    armed_ = 0;
    return TurnEnd::Again;
  }
  if (close_requested_.load() || WantedEvents() != mask) return TurnEnd::Again;
  phase_ = Phase::Waiting;
  return TurnEnd::Done;
}

std::uint32_t TcpConnection::WantedEvents() const {
  // A paused connection still watches for its peer's end: that read is
  // bounded by the socket buffer and must not wait for a resume.
  std::uint32_t ev = EPOLLONESHOT;
  ev |= read_paused_.load() ? EPOLLRDHUP : EPOLLIN;
  if (!out_.empty()) ev |= EPOLLOUT;
  return ev;
}

void TcpConnection::ArmLocked() {
  if (fd_ < 0) return;
  const std::uint32_t mask = WantedEvents();
  if (!registered_) {
    registered_ = ctx_.pool->Add(fd_, mask, id_);
  } else {
    ctx_.pool->Modify(fd_, mask, id_);
  }
  armed_ = mask;
}

// Pausing takes effect lazily (a paused owner skips its reads); resuming must
// re-arm, or bytes already waiting would never be read.
void TcpConnection::PauseReadingLocked(bool pause) {
  if (read_paused_.load() == pause) return;
  read_paused_.store(pause);
  if (!pause && !owned()) ArmLocked();
}

// ---- sending -----------------------------------------------------------------

bool TcpConnection::SendLocked(Lock& lock, const BYTE* p, std::size_t n, TcpWorkerTurn* turn) {
  if (HoldInTurnLocked(p, n, turn)) return true;
  return SendNowLocked(lock, p, n, turn);
}

// Slices of the read being delivered leave together once all are delivered:
// one write per destination instead of one per slice, and no copy, since the
// worker keeps its buffer until then. Only while nothing is queued or written.
bool TcpConnection::HoldInTurnLocked(const BYTE* p, std::size_t n, TcpWorkerTurn* turn) {
  if (turn == nullptr || !turn->Covers(p, n) || writing_ || !out_.empty()) return false;
  if (held_.empty() && turn->Hold(this, id_)) {
    held_ = {p, n, turn};
    return true;
  }
  return held_.Extend(turn, p, n);
}

// Writes now when nothing is queued and nobody writes, after what this
// worker's turn holds; otherwise queues behind.
bool TcpConnection::SendNowLocked(Lock& lock, const BYTE* p, std::size_t n, const TcpWorkerTurn* turn) {
  if (!held_.empty() && held_.turn != turn) AdoptHeldLocked();
  if (writing_ || !out_.empty()) {
    AdoptHeldLocked();
    out_.Append(p, n);
    if (!writing_) WantOutputLocked();
    return true;
  }
  iovec iov[2];
  int count = 0;
  if (!held_.empty()) iov[count++] = {const_cast<BYTE*>(held_.data), held_.len};  // our own, still valid
  iov[count++] = {const_cast<BYTE*>(p), n};
  held_.Clear();
  return WriteLocked(lock, iov, count);
}

// Writes bytes that are not queued. What the kernel does not take is queued
// in front of anything queued meanwhile. Only while nothing is queued and
// nobody writes.
bool TcpConnection::WriteLocked(Lock& lock, iovec* iov, int count) {
  int err;
  WriteOutsideLock(lock, iov, count, err);
  if (err != 0 && err != EAGAIN) {
    RequestCloseLocked(SO_OP_SEND, err);
    errno = err;
    return false;
  }
  for (int i = count; i-- > 0;) {
    if (iov[i].iov_len > 0) out_.PushFront(static_cast<const BYTE*>(iov[i].iov_base), iov[i].iov_len);
  }
  if (!out_.empty()) WantOutputLocked();
  return true;
}

// The write itself, without the mutex: the connection is marked as being
// written, so nobody else writes and its descriptor stays open meanwhile.
std::size_t TcpConnection::WriteOutsideLock(Lock& lock, iovec* iov, int count, int& err) {
  writing_ = true;
  const int fd = fd_;
  lock.unlock();
  const std::size_t written = WriteIov(fd, iov, count, err);
  lock.lock();
  writing_ = false;
  return written;
}

// Queued bytes wait for the connection's owner: now, if a worker holds the
// turn (it flushes on the way out), or after a writable event.
void TcpConnection::WantOutputLocked() {
  if (!owned() && !(armed_ & EPOLLOUT)) ArmLocked();
}

// At most kMaxWritePerTurn; OnSend (without the mutex) says what left the queue.
void TcpConnection::FlushLocked(Lock& lock) {
  std::size_t written = 0;
  bool full = false;
  while (!full && !out_.empty() && !writing_ && written < kMaxWritePerTurn) {
    if (!WriteQueuedLocked(lock, kMaxWritePerTurn - written, written, full)) return;
  }
  out_.Settle(kKeptSendCapacity);
  const bool low = MarkLowLocked();
  if (written == 0 && !low) return;
  const CONNID id = id_;
  lock.unlock();
  if (written > 0) ctx_.listener->OnSend(ctx_.server, id, nullptr, static_cast<int>(written));
  if (low) ctx_.listener->OnSendQueueLow(ctx_.server, id);
  lock.lock();
}

// One write of the queue's head, at most `limit` bytes. The queue is taken
// out meanwhile: what other threads queue then goes behind what is left of
// it. `full` when the socket took less. False on a write error: the
// connection is to close and its queue is dropped.
bool TcpConnection::WriteQueuedLocked(Lock& lock, std::size_t limit, std::size_t& written, bool& full) {
  SendQueue batch = out_.TakeAll();
  iovec iov{const_cast<BYTE*>(batch.data()), std::min(batch.size(), limit)};
  const std::size_t len = iov.iov_len;
  int err;
  const std::size_t w = WriteOutsideLock(lock, &iov, 1, err);
  if (err != 0 && err != EAGAIN) {
    RequestCloseLocked(SO_OP_SEND, err);
    out_.Clear();
    return false;
  }
  out_.PutBack(std::move(batch), w);
  written += w;
  full = w < len;
  return true;
}

bool TcpConnection::WriteHeldByLocked(Lock& lock, const TcpWorkerTurn* turn) {
  if (!open() || held_.empty() || held_.turn != turn) return false;
  iovec iov{const_cast<BYTE*>(held_.data), held_.len};
  held_.Clear();
  WriteLocked(lock, &iov, 1);
  return MarkHighLocked();
}

// Bytes held by another worker become queued bytes: that worker may reuse
// its buffer as soon as it finds them gone.
void TcpConnection::AdoptHeldLocked() {
  if (held_.empty()) return;
  out_.Append(held_.data, held_.len);
  held_.Clear();
}

bool TcpConnection::MarkHighLocked() {
  if (out_.size() <= ctx_.high_mark) return false;
  queue_high_ = true;
  return true;
}

bool TcpConnection::MarkLowLocked() {
  if (!queue_high_ || out_.size() >= ctx_.low_mark) return false;
  queue_high_ = false;
  return true;
}

// ---- closing -----------------------------------------------------------------

void TcpConnection::RequestCloseLocked(EnSocketOperation op, int err) {
  if (close_requested_.load()) return;
  close_cause_ = {op, err};
  close_requested_.store(true);
  if (owned()) return;
  ctx_.closes->Push(id_);
  ctx_.pool->Wake();
}

void TcpConnection::Close() {
  CONNID id;
  CloseCause cause;
  bool silent;
  {
    Lock lock(mu);
    phase_ = Phase::Closing;  // no new writer from here on
    WaitForWriterLocked(lock);
    WriteHeldLocked();
    id = id_;
    cause = close_cause_;
    silent = silent_close;
    // Closing the descriptor also takes it out of epoll; an event already
    // taken by another worker finds the connection closing and is dropped.
    CloseFd(fd_);
    registered_ = false;
    queue_high_ = false;
    out_.Release();
  }
  if (!silent) ctx_.listener->OnClose(ctx_.server, id, cause.op, cause.err);
  {
    std::lock_guard<std::mutex> lock(mu);
    FreeLocked();
  }
  ctx_.table->Release(this);
}

// A write in progress is one non-blocking call: it finishes before the
// descriptor number can be reused.
void TcpConnection::WaitForWriterLocked(Lock& lock) {
  while (writing_) {
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
  }
}

// Held bytes were as good as written when Send took them.
void TcpConnection::WriteHeldLocked() {
  if (held_.empty()) return;
  iovec iov{const_cast<BYTE*>(held_.data), held_.len};
  int ignored;
  WriteIov(fd_, &iov, 1, ignored);
  held_.Clear();
}

}  // namespace net
