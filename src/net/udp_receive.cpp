// The UDP server's read path: the worker that owns the socket reads batches,
// settles each datagram (lookup, accept, probe, close, or queueing on its
// connection), then delivers the batch in turns of OnReceive calls.
#include "net/udp_server_impl.h"

namespace net::udp {

namespace {

constexpr int kDeliverPerTurn = 30;
// Batches one owner reads before it gives the socket back to the wait.
constexpr int kReadRounds = 256;
// A delivery phase longer than this gives reading and the rest of the queued
// datagrams to other workers.
constexpr auto kSlowDelivery = std::chrono::microseconds(500);

}  // namespace

// This worker's one-shot event gave it the socket: it reads, settles and
// delivers batch after batch until the socket would block, then re-arms it.
void CUdpServer::ReadSession(WorkerCtx& ctx) {
  // The event is one-shot, so this never finds another owner; the flag
  // also orders the shared read buffers between successive owners.
  if (reading_.exchange(true, std::memory_order_acquire)) return;
  ctx.reading = true;
  const std::uint32_t max = run_max_datagram_.load(std::memory_order_relaxed);
  for (int round = 0; ctx.reading && round < kReadRounds; ++round) {
    if (!socket_open_.load(std::memory_order_acquire)) {
      // Stopping: reading ends here and the socket stays unarmed.
      ctx.reading = false;
      reading_.store(false, std::memory_order_release);
      return;
    }
    const int n = ReadBatch(max);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      continue;  // other read errors are ignored while the server runs
    }
    SettleBatch(ctx, n, max);
    DeliverBatch(ctx);
  }
  if (ctx.reading) ReleaseSocket(ctx);
}

// One recvmmsg into the read buffers; the count read, or -1 with errno.
int CUdpServer::ReadBatch(std::uint32_t max) {
  for (int i = 0; i < kReadBatch; ++i) {
    if (read_bufs_[i] == nullptr) read_bufs_[i] = pool_.Get();
    read_iov_[i] = {read_bufs_[i]->data(), max};
    read_msgs_[i] = {};
    read_msgs_[i].msg_hdr.msg_name = &read_from_[i];
    read_msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    read_msgs_[i].msg_hdr.msg_iov = &read_iov_[i];
    read_msgs_[i].msg_hdr.msg_iovlen = 1;
  }
  // MSG_TRUNC: each length is the datagram's true length even when the buffer cut it.
  return recvmmsg(fd_, read_msgs_, kReadBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
}

void CUdpServer::SettleBatch(WorkerCtx& ctx, int count, std::uint32_t max) {
  for (int i = 0; i < count; ++i) {
    if (read_msgs_[i].msg_hdr.msg_namelen < sizeof(sockaddr_in) || read_from_[i].sin_family != AF_INET) continue;
    Settle(ctx, i, read_msgs_[i].msg_len, max);
  }
}

// Everything datagram i of the batch (n bytes long) causes except its
// delivery, which follows once the whole batch is settled.
void CUdpServer::Settle(WorkerCtx& ctx, int i, std::size_t n, std::uint32_t max) {
  const std::uint64_t key = AddressKey(read_from_[i]);
  CONNID id = 0;
  Conn* c = FindAddress(key);
  if (c != nullptr) {
    id = c->id.load();
  } else {
    if (n > max) return;
    if (!Accept(key, read_from_[i], c, id)) return;
  }
  if (id == 0 || c->id.load() != id || !c->valid.load()) return;
  if (n == 0) {
    SendControl(read_from_[i], nullptr, 0);
    return;
  }
  const bool oversized = n > max;
  if (oversized || IsUdpCloseNotify(read_bufs_[i]->data(), static_cast<int>(n))) {
    SettleGoodbye(ctx, c, id, oversized);
    return;
  }
  QueueReceived(ctx, i, n, c, id);
}

// A close notification, or a datagram too long to be data: the peer's earlier
// datagrams are handled before its goodbye.
void CUdpServer::SettleGoodbye(WorkerCtx& ctx, Conn* c, CONNID id, bool oversized) {
  DeliverAll(ctx, c, id);
  if (oversized) {
    CloseConn(c, id, {SO_OP_RECEIVE, EMSGSIZE, true, false});
  } else {
    CloseConn(c, id, {SO_OP_CLOSE, 0, false, false});
  }
}

// The read buffer moves to the connection's queue; a fresh one replaces it at the next read.
void CUdpServer::QueueReceived(WorkerCtx& ctx, int i, std::size_t n, Conn* c, CONNID id) {
  Buf* b = read_bufs_[i];
  b->len = static_cast<int>(n);
  bool first;
  {
    std::lock_guard<SmallMutex> lock(c->mu);
    if (c->id.load(std::memory_order_relaxed) != id || !c->valid.load()) return;  // closed meanwhile: dropped
    first = c->received.empty();
    c->received.push_back(b);
  }
  read_bufs_[i] = nullptr;
  // A queue that was not empty has a turn coming already.
  if (first) ctx.touched.push_back({c, id});
}

// Delivers what the batch queued, then runs the tasks that raised (the sends it caused).
void CUdpServer::DeliverBatch(WorkerCtx& ctx) {
  ctx.delivering = true;
  ctx.delivery_start = Clock::now();
  DeliverTouched(ctx);
  DrainLocal(ctx);
  ctx.delivering = false;
}

// Gives reading back: the next readable event goes to whichever worker waits.
void CUdpServer::ReleaseSocket(WorkerCtx& ctx) {
  ctx.reading = false;
  reading_.store(false, std::memory_order_release);
  std::lock_guard<std::mutex> lock(epoll_mu_);
  if (socket_open_.load(std::memory_order_acquire)) Rearm(fd_, EPOLLIN | EPOLLONESHOT, kSocketTag);
}

void CUdpServer::DeliverTouched(WorkerCtx& ctx) {
  for (std::size_t k = 0; k < ctx.touched.size(); ++k) {
    const Touched t = ctx.touched[k];
    if (ctx.reading) {
      DeliverTurn(ctx, t.conn, t.id);
    } else {
      ScheduleShared(Task{Task::Deliver, t.conn, t.id, {}});  // gone slow: other workers take the rest
    }
  }
  ctx.touched.clear();
}

// Delivers whatever the connection has queued (before its close).
void CUdpServer::DeliverAll(WorkerCtx& ctx, Conn* c, CONNID id) {
  for (;;) {
    {
      std::lock_guard<SmallMutex> lock(c->mu);
      if (c->id.load(std::memory_order_relaxed) != id || c->received.empty()) return;
    }
    if (!DeliverTurn(ctx, c, id, /*continue_later=*/false)) return;
  }
}

// One delivery turn of up to kDeliverPerTurn datagrams. False when the
// connection is gone or closing. continue_later: what the turn leaves queued
// gets a turn of its own later.
bool CUdpServer::DeliverTurn(WorkerCtx& ctx, Conn* c, CONNID id, bool continue_later) {
  c->turns.lock_shared();
  if (c->id.load() != id || !c->valid.load()) {
    c->turns.unlock_shared();
    return false;
  }
  for (int i = 0; i < kDeliverPerTurn; ++i) {
    Buf* b;
    {
      std::lock_guard<SmallMutex> lock(c->mu);
      b = c->received.pop();
    }
    if (b == nullptr) {
      c->turns.unlock_shared();
      return true;
    }
    if (!DeliverOne(ctx, c, id, b, continue_later)) return false;
  }
  c->turns.unlock_shared();
  if (continue_later) ContinueDelivery(ctx, c, id);
  return true;
}

// OnReceive for one datagram, within a turn. False when the listener refused
// it: the turn has ended and the connection is closed.
bool CUdpServer::DeliverOne(WorkerCtx& ctx, Conn* c, CONNID id, Buf* b, bool continue_later) {
  errno = 0;
  EnHandleResult r = listener_->OnReceive(this, id, b->data(), b->len);
  int err = errno;
  pool_.Put(b);
  if (r == HR_ERROR) {
    c->turns.unlock_shared();
    CloseConn(c, id, {SO_OP_RECEIVE, err != 0 ? err : ECANCELED, true, false});
    return false;
  }
  if (ctx.reading && ctx.delivering && Clock::now() - ctx.delivery_start > kSlowDelivery) {
    // The listener is slow: another worker reads meanwhile, and one more
    // delivers the rest of this queue beside this turn.
    ReleaseSocket(ctx);
    if (continue_later) ScheduleShared(Task{Task::Deliver, c, id, {}});
  }
  return true;
}

// A turn's worth was delivered and more may be queued: the rest is a task,
// on this worker while it reads, else on any.
void CUdpServer::ContinueDelivery(WorkerCtx& ctx, Conn* c, CONNID id) {
  {
    std::lock_guard<SmallMutex> lock(c->mu);
    if (c->received.empty()) return;
  }
  if (ctx.reading) {
    ctx.local.push(Task{Task::Deliver, c, id, {}});
  } else {
    ScheduleShared(Task{Task::Deliver, c, id, {}});
  }
}

}  // namespace net::udp
