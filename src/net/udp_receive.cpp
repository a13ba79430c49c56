// The UDP server's read path: the reader thread reads batches, settles each
// datagram (lookup, accept, probe, close, or queueing on its connection), then
// delivers the batch in turns of OnReceive calls.
#include "net/udp_server_impl.h"

namespace net::udp {

namespace {

constexpr int kDeliverPerTurn = 30;

}  // namespace

// The reader's life: batch after batch until the stop shuts reading down.
void CUdpServer::ReaderLoop() {
  WorkerCtx ctx{this, {}, {}, {}};
  ctx.touched.reserve(kReadBatch);
  t_udp_worker = &ctx;
  const std::uint32_t max = run_max_datagram_.load(std::memory_order_relaxed);
  TurnWatch::Slot watched = turns_.Join();
  while (socket_open_.load(std::memory_order_acquire)) {
    const int n = ReadBatch(max);
    if (n == 0) break;  // shut down: blocking reads return nothing only then
    if (n < 0) continue;  // EINTR; other read errors are ignored while the server runs
    watched.Begin();
    SettleBatch(ctx, n, max);
    DeliverBatch(ctx);
    watched.End();
  }
  DrainLocal(ctx);
  t_udp_worker = nullptr;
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
  // Blocks for the first datagram only, then takes what is queued. MSG_TRUNC:
  // each length is the datagram's true length even when the buffer cut it.
  return recvmmsg(fd_, read_msgs_, kReadBatch, MSG_WAITFORONE | MSG_TRUNC, nullptr);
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
  for (const Touched& t : ctx.touched) DeliverTurn(ctx, t.conn, t.id);
  ctx.touched.clear();
  DrainLocal(ctx);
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
    if (!DeliverOne(c, id, b)) return false;
  }
  c->turns.unlock_shared();
  if (continue_later) ContinueDelivery(ctx, c, id);
  return true;
}

// OnReceive for one datagram, within a turn. False when the listener refused
// it: the turn has ended and the connection is closed.
bool CUdpServer::DeliverOne(Conn* c, CONNID id, Buf* b) {
  errno = 0;
  EnHandleResult r = listener_->OnReceive(this, id, b->data(), b->len);
  int err = errno;
  pool_.Put(b);
  if (r == HR_ERROR) {
    c->turns.unlock_shared();
    CloseConn(c, id, {SO_OP_RECEIVE, err != 0 ? err : ECANCELED, true, false});
    return false;
  }
  return true;
}

// A turn's worth was delivered and more may be queued: the rest is a task on
// the reader, after this batch's other connections had their turn.
void CUdpServer::ContinueDelivery(WorkerCtx& ctx, Conn* c, CONNID id) {
  {
    std::lock_guard<SmallMutex> lock(c->mu);
    if (c->received.empty()) return;
  }
  ctx.local.push(Task{Task::Deliver, c, id, {}});
}

}  // namespace net::udp
