// UdpSender's file: the write path (udp_sender.h).
#include <sys/socket.h>

#include <algorithm>
#include <vector>

#include "net/server_common.h"
#include "net/udp_core.h"

namespace net::udp {

namespace {

constexpr int kSendPerTurn = 50;

}  // namespace

// Up to one turn's datagrams of a connection, and where they go.
struct SendBatch {
  Buf* bufs[kSendPerTurn];
  int count = 0;
  sockaddr_in to;
  Conn* conn = nullptr;  // a gathered turn's
  CONNID id = 0;
};

namespace {

// The most datagrams one gathered sendmmsg carries.
constexpr int kGatherMost = 64;

void Describe(mmsghdr& msg, iovec& iov, Buf* b, sockaddr_in& to) {
  iov = {b->data(), static_cast<std::size_t>(b->len)};
  msg = {};
  msg.msg_hdr.msg_name = &to;
  msg.msg_hdr.msg_namelen = sizeof(to);
  msg.msg_hdr.msg_iov = &iov;
  msg.msg_hdr.msg_iovlen = 1;
}

// Sends msgs[0, count) with as few calls as the kernel allows. Returns how
// many left; err: the error that stopped the rest, else 0.
int SendMessages(int fd, mmsghdr* msgs, int count, int& err) {
  int sent = 0;
  err = 0;
  while (sent < count) {
    int r = sendmmsg(fd, msgs + sent, static_cast<unsigned>(count - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    sent += r;
  }
  return sent;
}

int SendDatagrams(int fd, SendBatch& batch, int& err) {
  mmsghdr msgs[kSendPerTurn];
  iovec iov[kSendPerTurn];
  for (int i = 0; i < batch.count; ++i) Describe(msgs[i], iov[i], batch.bufs[i], batch.to);
  return SendMessages(fd, msgs, batch.count, err);
}

// The connections whose send turns wait for the calling thread's burst to end.
struct OutsideBurst {
  const UdpSender* sender = nullptr;
  std::vector<Touched> waiting;
};
thread_local OutsideBurst t_burst;

}  // namespace

bool UdpSender::Send(CONNID id, const BYTE* data, int length, int offset) {
  if (data == nullptr || offset < 0 || length < 1 || static_cast<std::uint32_t>(length) > core_.max_datagram()) {
    errno = EINVAL;
    return false;
  }
  Conn* c = core_.table().Lookup(id);
  if (c == nullptr) return NoConnection();
  Buf* b = core_.GetBuf();
  std::memcpy(b->data(), data + offset, static_cast<std::size_t>(length));
  b->len = length;
  bool schedule;
  {
    std::lock_guard<SmallMutex> lock(c->mu);
    if (c->id.load(std::memory_order_relaxed) != id || !c->connected.load(std::memory_order_relaxed)) {
      b->next = nullptr;
      core_.PutBuf(b);
      return NoConnection();
    }
    c->to_send.push_back(b);
    schedule = !c->send_scheduled;
    c->send_scheduled = true;
  }
  if (schedule) StartTurn(c, id);
  return true;
}

void UdpSender::BeginBurst() {
  if (core_.OnOwnThread()) return;
  t_burst.sender = this;
}

void UdpSender::EndBurst() {
  if (t_burst.sender != this) return;
  t_burst.sender = nullptr;
  for (const Touched& t : t_burst.waiting) StartTurn(t.conn, t.id);
  t_burst.waiting.clear();
}

// On the server's threads the turn runs once the current callback has
// returned; in a burst, when the burst ends. Any other thread runs it itself
// when it may: handed to a worker, the datagram would often leave after what
// that thread sends next by another way (a TCP write, a message to another
// server), and a device must hear things in the order they were decided. It
// may not while a close holds the turns: the closer may be waiting for
// something the caller holds.
void UdpSender::StartTurn(Conn* c, CONNID id) {
  const bool own_thread = core_.OnOwnThread();
  if (!own_thread && t_burst.sender == this) {
    t_burst.waiting.push_back({c, id});
    return;
  }
  if (own_thread || !c->turns.try_lock_shared()) {
    core_.Schedule(Task{Task::SendTurn, c, id, {}});
    return;
  }
  RunTurn(c, id, true);
}

void UdpSender::Turn(Conn* c, CONNID id) {
  c->turns.lock_shared();
  RunTurn(c, id, false);
}

// One send turn, the turns held shared: up to kSendPerTurn queued datagrams
// leave, OnSend reports each, and what is left gets the next turn. A caller
// from outside (`outside`) leaves a close to a worker.
void UdpSender::RunTurn(Conn* c, CONNID id, bool outside) {
  SendBatch batch;
  if (!TakeBatch(c, id, batch, kSendPerTurn) || !core_.open()) {
    PutBack(batch, 0);
    c->turns.unlock_shared();
    return;
  }
  int err = 0;
  const int sent = SendDatagrams(core_.SendSocket(), batch, err);
  ReportSent(id, batch, sent);
  if (sent < batch.count) {
    EndShortTurn(c, id, batch, sent, err, outside);
    return;
  }
  c->turns.unlock_shared();
  ScheduleRest(c, id);
}

// The turns hold their connections' turn locks shared from taking their
// datagrams until each has reported (OnSend) and ended. A turn the message
// array has no room for left is queued again; one whose datagrams were not
// tried (an error stopped the call before them) goes on in a later turn.
void UdpSender::GatheredTurns(const Task* turns, int count) {
  SendBatch batches[kGatherTurns];
  mmsghdr msgs[kGatherMost];
  iovec iov[kGatherMost];
  int taken = 0, used = 0;
  for (int k = 0; k < count; ++k) {
    Conn* c = turns[k].conn;
    if (used == kGatherMost) {
      core_.Schedule(turns[k]);
      continue;
    }
    SendBatch& b = batches[taken];
    c->turns.lock_shared();
    if (!TakeBatch(c, turns[k].id, b, std::min(kSendPerTurn, kGatherMost - used)) || !core_.open()) {
      PutBack(b, 0);
      b.count = 0;
      c->turns.unlock_shared();
      continue;
    }
    b.conn = c;
    b.id = turns[k].id;
    for (int i = 0; i < b.count; ++i) Describe(msgs[used + i], iov[used + i], b.bufs[i], b.to);
    used += b.count;
    ++taken;
  }
  int err = 0;
  const int sent = SendMessages(core_.SendSocket(), msgs, used, err);
  for (int k = 0, start = 0; k < taken; start += batches[k].count, ++k) {
    const int here = std::clamp(sent - start, 0, batches[k].count);
    EndGatheredTurn(batches[k], here, err, sent >= start && sent < start + batches[k].count);
  }
}

// failed_here: the error stopped the call at this turn's datagrams.
void UdpSender::EndGatheredTurn(SendBatch& b, int sent, int err, bool failed_here) {
  ReportSent(b.id, b, sent);
  if (sent < b.count && (failed_here || err == EAGAIN || err == EWOULDBLOCK)) {
    EndShortTurn(b.conn, b.id, b, sent, err, false);
    return;
  }
  if (sent < b.count) RequeueUnsent(b.conn, b.id, b, sent);
  b.conn->turns.unlock_shared();
  ScheduleRest(b.conn, b.id);
}

// False with an empty batch when there is nothing to send: the connection is
// closing (its close drops the queue) or its queue is empty (the turns end).
bool UdpSender::TakeBatch(Conn* c, CONNID id, SendBatch& batch, int most) {
  std::lock_guard<SmallMutex> lock(c->mu);
  if (c->id.load(std::memory_order_relaxed) != id || !c->valid.load()) return false;
  while (batch.count < most && (batch.bufs[batch.count] = c->to_send.pop()) != nullptr) ++batch.count;
  if (batch.count == 0) {
    c->send_scheduled = false;
    return false;
  }
  batch.to = AddressOf(c->key);
  return true;
}

void UdpSender::ReportSent(CONNID id, SendBatch& batch, int sent) {
  for (int i = 0; i < sent; ++i) {
    core_.listener()->OnSend(core_.server(), id, batch.bufs[i]->data(), batch.bufs[i]->len);
    core_.PutBuf(batch.bufs[i]);
  }
}

// Part of the batch did not leave. A full socket keeps it queued until the
// socket is writable (the turn stays scheduled meanwhile); any other failure
// closes the connection. Releases the turn lock.
void UdpSender::EndShortTurn(Conn* c, CONNID id, SendBatch& batch, int sent, int err, bool outside) {
  if (err == EAGAIN || err == EWOULDBLOCK) {
    RequeueUnsent(c, id, batch, sent);
    c->turns.unlock_shared();
    core_.workers().AddWaiter(Task{Task::SendTurn, c, id, {}}, core_.open());
    return;
  }
  PutBack(batch, sent);
  c->turns.unlock_shared();
  if (core_.open()) {
    CloseCause cause = err != 0 ? CloseCause{SO_OP_SEND, err, true, false} : CloseCause{SO_OP_CLOSE, 0, true, false};
    if (outside) {
      core_.Schedule(Task{Task::Close, c, id, cause});
    } else {
      core_.CloseConn(c, id, cause);
    }
  }
}

// Back to the head of the queue, in order; dropped if the connection is gone.
void UdpSender::RequeueUnsent(Conn* c, CONNID id, SendBatch& batch, int sent) {
  {
    std::lock_guard<SmallMutex> lock(c->mu);
    if (c->id.load(std::memory_order_relaxed) == id) {
      for (int i = batch.count - 1; i >= sent; --i) c->to_send.push_front(batch.bufs[i]);
      return;
    }
  }
  PutBack(batch, sent);
}

// The batch's buffers from `from` on go back unsent.
void UdpSender::PutBack(SendBatch& batch, int from) {
  for (int i = from; i < batch.count; ++i) core_.PutBuf(batch.bufs[i]);
}

void UdpSender::ScheduleRest(Conn* c, CONNID id) {
  {
    std::lock_guard<SmallMutex> lock(c->mu);
    if (c->id.load(std::memory_order_relaxed) != id) return;
    if (c->to_send.empty()) {
      c->send_scheduled = false;
      return;
    }
  }
  core_.Schedule(Task{Task::SendTurn, c, id, {}});
}

void UdpSender::SendControl(const sockaddr_in& to, const BYTE* data, std::size_t len) {
  if (!core_.open()) return;
  ssize_t r;
  do {
    r = sendto(core_.SendSocket(), data, len, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
               sizeof(to));
  } while (r < 0 && errno == EINTR);
}

}  // namespace net::udp
