// A worker's turn on a connection: reading, delivering in slices, the sends
// held meanwhile, and the rounds until the connection is re-armed or closes.
#include "net/tcp_worker_turn.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>

#include "net/tcp_worker_pool.h"

namespace net {

constinit thread_local TcpWorkerTurn* t_turn = nullptr;

TcpWorkerTurn::TcpWorkerTurn(const TcpContext& ctx, std::size_t buffer_len)
    : ctx_(ctx), buffer_len_(buffer_len), buffer_(new BYTE[buffer_len]) {}

void TcpWorkerTurn::Run(TcpConnection* c, CONNID id, std::uint32_t events) {
  TcpConnection::Lock lock(c->mu);
  if (!c->ClaimTurnLocked(id, events)) return;
  const bool close = RunRoundsLocked(c, id, lock);
  lock.unlock();
  if (close) c->Close();
  if (nheld_ > 0) FlushHeld();
}

// Rounds until no event is left and the socket is re-armed; true when the
// connection is to close instead.
bool TcpWorkerTurn::RunRoundsLocked(TcpConnection* c, CONNID id, TcpConnection::Lock& lock) {
  for (;;) {
    const std::uint32_t ev = c->TakeEventsLocked();
    if (c->CloseRequested()) return true;
    HandleEventsLocked(c, id, ev, lock);
    if (c->HasEventsLocked()) continue;
    const TurnEnd end = c->EndTurnLocked(lock);
    if (end != TurnEnd::Again) return end == TurnEnd::Close;
  }
}

// One round: a writable socket takes queued bytes, a readable one is read.
void TcpWorkerTurn::HandleEventsLocked(TcpConnection* c, CONNID id, std::uint32_t ev, TcpConnection::Lock& lock) {
  if ((ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && c->HasQueuedLocked()) c->FlushLocked(lock);
  // The end of the peer is read even while paused: the read reports it.
  const bool readable = (ev & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) || ((ev & EPOLLIN) && !c->ReadPaused());
  if (!readable || c->CloseRequested()) return;
  lock.unlock();
  Read(c, id);
  // The bytes leave before the re-arm: an answer they cause waits in epoll
  // for this worker rather than for the system call.
  if (nheld_ > 0) FlushHeld();
  lock.lock();
}

// Reads and delivers without the mutex. Held sends are written before the
// buffer is read into again, the last ones by the caller.
void TcpWorkerTurn::Read(TcpConnection* c, CONNID id) {
  std::size_t total = 0;
  while (total < kMaxReadPerTurn) {
    if (nheld_ > 0) FlushHeld();
    const ssize_t n = recv(c->fd(), buffer_.get(), buffer_len_, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return c->RequestClose(SO_OP_CLOSE, 0);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) c->RequestClose(SO_OP_RECEIVE, errno);
      return;
    }
    const auto got = static_cast<std::size_t>(n);
    if (!Deliver(c, id, got)) return;
    total += got;
    if (got < buffer_len_ || c->ReadPaused()) return;
    // A turn that keeps streaming can last a while: an idle worker takes
    // over the waiting, so other connections are not held up meanwhile.
    if (total == got) ctx_.pool->LendPoller();
  }
}

// OnReceive gets the read in slices of the buffer-size setting; false when
// the connection is to close.
bool TcpWorkerTurn::Deliver(TcpConnection* c, CONNID id, std::size_t n) {
  const BYTE* buffer = buffer_.get();
  bool go_on = true;
  lo_ = buffer;
  hi_ = buffer + n;
  for (std::size_t off = 0; off < n && go_on; off += ctx_.slice) {
    const int len = static_cast<int>(std::min(ctx_.slice, n - off));
    errno = 0;
    if (ctx_.listener->OnReceive(ctx_.server, id, buffer + off, len) == HR_ERROR) {
      c->RequestClose(SO_OP_RECEIVE, errno != 0 ? errno : ECANCELED);
      go_on = false;
    } else if (c->CloseRequested()) {
      go_on = false;
    }
  }
  lo_ = hi_ = nullptr;
  return go_on;
}

bool TcpWorkerTurn::Hold(TcpConnection* c, CONNID id) {
  if (nheld_ >= kMaxHeld) return false;
  held_[nheld_++] = {c, id};
  return true;
}

void TcpWorkerTurn::FlushHeld() {
  for (int i = 0; i < nheld_; ++i) {
    TcpConnection* c = held_[i].conn;
    TcpConnection::Lock lock(c->mu);
    if (c->id() != held_[i].id || !c->WriteHeldByLocked(lock, this)) continue;
    lock.unlock();
    ctx_.listener->OnSendQueueHigh(ctx_.server, held_[i].id);
  }
  nheld_ = 0;
}

}  // namespace net
