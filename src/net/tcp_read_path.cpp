// A connection's turn: the worker that took its event claims it, flushes
// its queue when writable, reads and delivers, and re-arms it at the end;
// PauseReceive, which the turn obeys. Runs per read, with the write path.
#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "net/tcp_server_impl.h"

namespace net {

void CTcpServer::OnConnEvent(CONNID id, std::uint32_t events, BYTE* buffer, std::size_t buffer_len) {
  Conn* c = Lookup(id);
  if (c == nullptr) return;
  DeliveryTurn* t = t_turn;
  Lock lock(c->mu);
  if (!ClaimTurnLocked(c, id, events)) return;
  const bool close = RunTurnLocked(c, id, lock, buffer, buffer_len, t);
  lock.unlock();
  if (close) CloseConn(c);
  if (t != nullptr && t->nheld > 0) FlushHeld(t);
}

// The events become the turn's; false when they are left to the worker
// that already owns the turn (it runs another round for them).
bool CTcpServer::ClaimTurnLocked(Conn* c, CONNID id, std::uint32_t events) {
  if (c->id != id || !c->open()) return false;
  c->pending_ev |= events;
  if (c->phase == Phase::InTurn) return false;
  c->phase = Phase::InTurn;
  c->armed = 0;  // the one-shot event disarmed it
  return true;
}

// Rounds until no event is left and the socket is re-armed; true when the
// connection is to close instead.
bool CTcpServer::RunTurnLocked(Conn* c, CONNID id, Lock& lock, BYTE* buffer, std::size_t buffer_len,
                               DeliveryTurn* t) {
  for (;;) {
    const std::uint32_t ev = std::exchange(c->pending_ev, 0);
    if (c->close_requested.load()) return true;
    HandleEventsLocked(c, id, ev, lock, buffer, buffer_len, t);
    if (c->pending_ev != 0) continue;
    const TurnEnd end = EndTurnLocked(c, lock);
    if (end != TurnEnd::Again) return end == TurnEnd::Close;
  }
}

// One round: a writable socket takes queued bytes, a readable one is read.
void CTcpServer::HandleEventsLocked(Conn* c, CONNID id, std::uint32_t ev, Lock& lock, BYTE* buffer,
                                    std::size_t buffer_len, DeliveryTurn* t) {
  if ((ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && !c->out.empty()) FlushLocked(c, lock);
  // The end of the peer is read even while paused: the read reports it.
  const bool readable = (ev & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) || ((ev & EPOLLIN) && !c->read_paused.load());
  if (!readable || c->close_requested.load()) return;
  lock.unlock();
  ReadTurn(c, id, buffer, buffer_len, t);
  // The bytes leave before the re-arm: an answer they cause waits in epoll
  // for this worker rather than for the system call.
  if (t->nheld > 0) FlushHeld(t);
  lock.lock();
}

// Reads and delivers without the mutex. Sends the slices cause may stay held
// in the turn: they are written before the buffer is read into again, the
// last ones by the caller.
void CTcpServer::ReadTurn(Conn* c, CONNID id, BYTE* buffer, std::size_t buffer_len, DeliveryTurn* t) {
  std::size_t total = 0;
  while (total < kMaxReadPerTurn) {
    if (t->nheld > 0) FlushHeld(t);
    const ssize_t n = recv(c->fd, buffer, buffer_len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return RequestClose(c, SO_OP_CLOSE, 0);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) RequestClose(c, SO_OP_RECEIVE, errno);
      return;
    }
    const auto got = static_cast<std::size_t>(n);
    if (!DeliverRead(c, id, buffer, got, t)) return;
    total += got;
    if (got < buffer_len || c->read_paused.load()) return;
    if (total == got) LendPoller();
  }
}

// OnReceive gets the read in slices of the buffer-size setting; false when
// the connection is to close.
bool CTcpServer::DeliverRead(Conn* c, CONNID id, BYTE* buffer, std::size_t n, DeliveryTurn* t) {
  const std::size_t slice = run_buffer_size_;
  bool go_on = true;
  t->lo = buffer;
  t->hi = buffer + n;
  for (std::size_t off = 0; off < n && go_on; off += slice) {
    const int len = static_cast<int>(std::min(slice, n - off));
    errno = 0;
    if (listener_->OnReceive(this, id, buffer + off, len) == HR_ERROR) {
      RequestClose(c, SO_OP_RECEIVE, errno != 0 ? errno : ECANCELED);
      go_on = false;
    } else if (c->close_requested.load()) {
      go_on = false;
    }
  }
  t->lo = t->hi = nullptr;
  return go_on;
}

// The end of a turn, also of the accepting worker's: what callbacks queued
// is flushed, then the socket is armed, unless the connection is to close
// or new events came meanwhile.
CTcpServer::TurnEnd CTcpServer::EndTurnLocked(Conn* c, Lock& lock) {
  if (!c->close_requested.load() && !c->out.empty()) FlushLocked(c, lock);
  if (c->close_requested.load()) return TurnEnd::Close;
  if (c->pending_ev != 0) return TurnEnd::Again;
  if (!c->registered) {
    c->phase = Phase::Waiting;
    ArmLocked(c);
    return TurnEnd::Done;
  }
  return RearmLocked(c, lock);
}

// The accepting worker's turn ends as every other.
CTcpServer::TurnEnd CTcpServer::EndAcceptTurnLocked(Conn* c, Lock& lock) { return EndTurnLocked(c, lock); }

// Re-armed without the mutex, so that senders to this connection do not
// wait for the system call. The turn is still ours: an event that fires
// meanwhile is left to us, and a change of the wanted events (bytes queued,
// reading resumed) is armed again.
CTcpServer::TurnEnd CTcpServer::RearmLocked(Conn* c, Lock& lock) {
  const std::uint32_t mask = WantedEvents(c);
  epoll_event e{};
  e.events = mask;
  e.data.u64 = c->id;
  const int fd = c->fd;
  lock.unlock();
  epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &e);
  lock.lock();
  c->armed = mask;
  if (c->pending_ev != 0) {
    c->armed = 0;
    return TurnEnd::Again;
  }
  if (c->close_requested.load() || WantedEvents(c) != mask) return TurnEnd::Again;
  c->phase = Phase::Waiting;
  return TurnEnd::Done;
}

bool CTcpServer::PauseReceive(CONNID id, bool pause) {
  Lock lock;
  Conn* c = LockOpen(id, lock);
  if (c == nullptr) return NoConnection();
  if (c->read_paused.load() == pause) return true;
  c->read_paused.store(pause);
  // Pausing takes effect lazily (a paused owner skips its reads); resuming
  // must re-arm, or bytes already waiting would never be read.
  if (!pause && !c->owned()) ArmLocked(c);
  return true;
}

}  // namespace net
