// The write path, one path for every send:
//   Send: a slice of the read being delivered is held (HoldInTurnLocked);
//   anything else goes out at once when nothing is queued and nobody writes
//   (SendNowLocked -> WriteLocked), else joins the queue;
//   the queue is written by the connection's owner (FlushLocked), the held
//   slices by the worker that holds them (FlushHeld).
// No write holds the connection's mutex across the system call
// (WriteOutsideLock). Runs per read, with the read path.
#include <sys/socket.h>

#include <algorithm>

#include "net/tcp_server_impl.h"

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

bool CTcpServer::Send(CONNID id, const BYTE* data, int length, int offset) {
  if (data == nullptr || length < 0 || offset < 0) {
    errno = EINVAL;
    return false;
  }
  Lock lock;
  Conn* c = LockOpen(id, lock);
  if (c == nullptr) return NoConnection();
  if (length == 0) return true;
  const BYTE* p = data + offset;
  const auto n = static_cast<std::size_t>(length);
  if (HoldInTurnLocked(c, id, p, n)) return true;
  const bool sent = SendNowLocked(c, lock, p, n);
  if (!MarkHighLocked(c)) return sent;
  lock.unlock();
  listener_->OnSendQueueHigh(this, id);
  return sent;
}

// Slices of the read being delivered leave together once all are delivered:
// one write per destination instead of one per slice, and no copy, since the
// worker keeps its buffer until then. Only while nothing is queued or written.
bool CTcpServer::HoldInTurnLocked(Conn* c, CONNID id, const BYTE* p, std::size_t n) {
  DeliveryTurn* t = t_turn;
  if (t == nullptr || t->server != this || !t->Covers(p, n) || c->writing || !c->out.empty()) return false;
  if (c->held.empty() && t->nheld < DeliveryTurn::kMaxHeld) {
    c->held = {p, n, t};
    t->held[t->nheld++] = {c, id};
    return true;
  }
  return c->held.Extend(t, p, n);
}

// Writes now when nothing is queued and nobody writes, after what this
// worker's turn holds; otherwise queues behind.
bool CTcpServer::SendNowLocked(Conn* c, Lock& lock, const BYTE* p, std::size_t n) {
  if (!c->held.empty() && c->held.turn != t_turn) AdoptHeldLocked(c);
  if (c->writing || !c->out.empty()) {
    AdoptHeldLocked(c);
    c->out.Append(p, n);
    if (!c->writing) WantOutputLocked(c);
    return true;
  }
  iovec iov[2];
  int count = 0;
  if (!c->held.empty()) iov[count++] = {const_cast<BYTE*>(c->held.data), c->held.len};  // our own, still valid
  iov[count++] = {const_cast<BYTE*>(p), n};
  c->held.Clear();
  return WriteLocked(c, lock, iov, count);
}

// Writes bytes that are not queued. What the kernel does not take is queued
// in front of anything queued meanwhile. Only while nothing is queued and
// nobody writes.
bool CTcpServer::WriteLocked(Conn* c, Lock& lock, iovec* iov, int count) {
  int err;
  WriteOutsideLock(c, lock, iov, count, err);
  if (err != 0 && err != EAGAIN) {
    RequestCloseLocked(c, SO_OP_SEND, err);
    errno = err;
    return false;
  }
  for (int i = count; i-- > 0;) {
    if (iov[i].iov_len > 0) c->out.PushFront(static_cast<const BYTE*>(iov[i].iov_base), iov[i].iov_len);
  }
  if (!c->out.empty()) WantOutputLocked(c);
  return true;
}

// The write itself, without the mutex: the connection is marked as being
// written, so nobody else writes and its descriptor stays open meanwhile.
std::size_t CTcpServer::WriteOutsideLock(Conn* c, Lock& lock, iovec* iov, int count, int& err) {
  c->writing = true;
  const int fd = c->fd;
  lock.unlock();
  const std::size_t written = WriteIov(fd, iov, count, err);
  lock.lock();
  c->writing = false;
  return written;
}

// The owner writes queued bytes, at most kMaxWritePerTurn, and reports with
// OnSend (without the mutex) what left the queue, and a fall below the low mark.
void CTcpServer::FlushLocked(Conn* c, Lock& lock) {
  std::size_t written = 0;
  bool full = false;
  while (!full && !c->out.empty() && !c->writing && written < kMaxWritePerTurn) {
    if (!WriteQueuedLocked(c, lock, kMaxWritePerTurn - written, written, full)) return;
  }
  c->out.Settle(kKeptSendCapacity);
  const bool low = MarkLowLocked(c);
  if (written == 0 && !low) return;
  CONNID id = c->id;
  lock.unlock();
  if (written > 0) listener_->OnSend(this, id, nullptr, static_cast<int>(written));
  if (low) listener_->OnSendQueueLow(this, id);
  lock.lock();
}

// One write of the queue's head, at most `limit` bytes. The queue is taken
// out meanwhile: what other threads queue then goes behind what is left of
// it. `full` when the socket took less. False on a write error: the
// connection is to close and its queue is dropped.
bool CTcpServer::WriteQueuedLocked(Conn* c, Lock& lock, std::size_t limit, std::size_t& written, bool& full) {
  SendQueue batch = c->out.TakeAll();
  iovec iov{const_cast<BYTE*>(batch.data()), std::min(batch.size(), limit)};
  const std::size_t len = iov.iov_len;
  int err;
  const std::size_t w = WriteOutsideLock(c, lock, &iov, 1, err);
  if (err != 0 && err != EAGAIN) {
    RequestCloseLocked(c, SO_OP_SEND, err);
    c->out.Clear();
    return false;
  }
  c->out.PutBack(std::move(batch), w);
  written += w;
  full = w < len;
  return true;
}

// The calling worker's held slices go out, one write per connection.
void CTcpServer::FlushHeld(DeliveryTurn* t) {
  for (int i = 0; i < t->nheld; ++i) {
    Conn* c = t->held[i].conn;
    Lock lock(c->mu);
    if (c->id != t->held[i].id || !c->open() || c->held.empty() || c->held.turn != t) continue;
    iovec iov{const_cast<BYTE*>(c->held.data), c->held.len};
    c->held.Clear();
    WriteLocked(c, lock, &iov, 1);
    if (!MarkHighLocked(c)) continue;
    lock.unlock();
    listener_->OnSendQueueHigh(this, t->held[i].id);
  }
  t->nheld = 0;
}

// Bytes held by another worker become queued bytes: that worker may reuse
// its buffer as soon as it finds them gone.
void CTcpServer::AdoptHeldLocked(Conn* c) {
  if (c->held.empty()) return;
  c->out.Append(c->held.data, c->held.len);
  c->held.Clear();
}

bool CTcpServer::IsSendQueueHigh(CONNID id) {
  Lock lock;
  Conn* c = LockOpen(id, lock);
  return c != nullptr && c->queue_high;
}

bool CTcpServer::GetPendingDataLength(CONNID id, int& length) {
  Lock lock;
  Conn* c = LockKnown(id, lock);
  if (c == nullptr) return NoConnection();
  // Only the queue: bytes being written now, or held until a delivery turn's
  // slices are delivered, count as written, as a direct write did. A drop of
  // this figure is always followed by OnSend, which flow control relies on:
  // the queue is only emptied by the owner's flush.
  length = static_cast<int>(std::min<std::size_t>(c->out.size(), 0x7fffffff));
  return true;
}

}  // namespace net
