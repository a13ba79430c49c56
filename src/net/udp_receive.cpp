// UdpCore's read path: each reader thread reads batches on its own socket,
// settles each datagram (lookup, accept, probe, close, or queueing on its
// connection), then delivers the batch in turns of OnReceive calls.
//
// What runs per datagram stays within this file: there is no link-time
// optimisation to inline across files, and the members declared `inline` are
// called only from here, so the compiler folds them back into their callers.
#include "net/udp_core.h"

namespace net::udp {

namespace {

constexpr int kDeliverPerTurn = 30;

}  // namespace

// A reader's life: batch after batch until the stop shuts reading down. The
// batch's clock is read once; its deliveries mark their connections with it.
void UdpCore::ReaderLoop(UdpReader& reader) {
  WorkerCtx ctx{this, &reader, reader.fd(), 0, {}, {}, {}};
  ctx.touched.reserve(kReadBatch);
  t_udp_worker = &ctx;
  const std::uint32_t max = max_datagram();
  TurnWatch::Slot watched = turns_.Join();
  while (open()) {
    const int n = reader.Read(pool_, max);
    if (n == 0) break;    // shut down: blocking reads return nothing only then
    if (n < 0) continue;  // EINTR; other read errors are ignored while the server runs
    watched.Begin();
    ctx.now = CoarseSeconds();
    SettleBatch(ctx, reader, n);
    DeliverBatch(ctx);
    watched.End();
  }
  DrainLocal(ctx);
  t_udp_worker = nullptr;
}

// The batch's addresses are looked up together, under one hold of the map's lock.
void UdpCore::SettleBatch(WorkerCtx& ctx, UdpReader& r, int count) {
  UdpReader::Found found[kReadBatch];
  r.FindBatch(table_, count, found);
  for (int i = 0; i < count; ++i) {
    if (!r.FromIpv4(i)) continue;
    Settle(ctx, r, i, found[i]);
  }
}

// Everything datagram i of the batch causes except its delivery, which
// follows once the whole batch is settled. `found`: what the batch's lookup
// found for its address. It is looked up again when it was not found (an
// earlier datagram of the batch may have opened its connection) or when its
// connection has closed since (an earlier datagram said goodbye).
void UdpCore::Settle(WorkerCtx& ctx, UdpReader& r, int i, UdpReader::Found found) {
  const std::size_t n = r.length(i);
  if (found.conn == nullptr || found.id == 0 || found.conn->id.load() != found.id || !found.conn->valid.load()) {
    found = r.Find(table_, AddressKey(r.from(i)));
  }
  Conn* c = found.conn;
  CONNID id = found.id;
  if (c == nullptr) {
    if (n > max_datagram()) return;
    if ((c = Accept(ctx, r, i, id)) == nullptr) return;
  }
  if (id == 0 || c->id.load() != id || !c->valid.load()) return;
  if (n == 0) {
    sender_.SendControl(r.from(i), nullptr, 0);
    return;
  }
  const bool oversized = n > max_datagram();
  if (oversized || IsUdpCloseNotify(r.buffer(i)->data(), static_cast<int>(n))) {
    SettleGoodbye(ctx, c, id, oversized);
    return;
  }
  QueueReceived(ctx, r, i, c, id);
}

// A close notification, or a datagram too long to be data: the peer's earlier
// datagrams are handled before its goodbye.
void UdpCore::SettleGoodbye(WorkerCtx& ctx, Conn* c, CONNID id, bool oversized) {
  DeliverAll(ctx, c, id);
  if (oversized) {
    CloseConn(c, id, {SO_OP_RECEIVE, EMSGSIZE, true, false});
  } else {
    CloseConn(c, id, {SO_OP_CLOSE, 0, false, false});
  }
}

// The read buffer moves to the connection's queue; a fresh one replaces it at
// the next read. The first datagram queued while no turn runs starts one.
void UdpCore::QueueReceived(WorkerCtx& ctx, UdpReader& r, int i, Conn* c, CONNID id) {
  Buf* b = r.buffer(i);
  b->len = static_cast<int>(r.length(i));
  bool start;
  {
    std::lock_guard<SmallMutex> lock(c->mu);
    if (c->id.load(std::memory_order_relaxed) != id || !c->valid.load()) return;  // closed meanwhile: dropped
    c->received.push_back(b);
    start = !c->delivering;
    c->delivering = true;
  }
  r.Take(i);
  if (start) ctx.touched.push_back({c, id});
}

// Accepting: under the accept lock up to the table entry and this reader's
// map, then the callbacks with the turn lock held. An address another reader
// accepted (the group was forming) keeps its connection. Null: refused, the
// datagram is dropped.
Conn* UdpCore::Accept(WorkerCtx& ctx, UdpReader& r, int i, CONNID& id) {
  const sockaddr_in& from = r.from(i);
  const std::uint64_t key = AddressKey(from);
  Conn* c;
  {
    std::unique_lock<std::mutex> lock(table_.accept_lock());
    if (!table_.accepting()) return nullptr;
    if (const UdpReader::Found there = FindElsewhere(key); there.conn != nullptr) {
      id = there.id;
      return there.conn;
    }
    if (!table_.CanOpen()) {
      lock.unlock();
      sender_.SendControl(from, s_szUdpCloseNotify, sizeof(s_szUdpCloseNotify));
      return nullptr;
    }
    c = table_.Open(from, r.index(), ctx.now, id);
    if (!r.Insert(table_, key, table_.SlotOf(c))) {
      table_.Unopen(c);
      return nullptr;
    }
  }
  return RunAcceptCallbacks(key, c, id) ? c : nullptr;
}

// Accept lock held: the connection another reader holds for `key`.
UdpReader::Found UdpCore::FindElsewhere(std::uint64_t key) {
  if (readers_.size() < 2) return {nullptr, 0};
  for (auto& other : readers_) {
    if (const UdpReader::Found f = other->Find(table_, key); f.conn != nullptr) return f;
  }
  return {nullptr, 0};
}

// OnAccept and OnHandShake; either refusing closes the connection silently.
// Releases the turn lock the table's Open took.
bool UdpCore::RunAcceptCallbacks(std::uint64_t key, Conn* c, CONNID id) {
  sockaddr_in client = AddressOf(key);
  if (listener_->OnAccept(server_, id, reinterpret_cast<UINT_PTR>(&client)) == HR_ERROR ||
      listener_->OnHandShake(server_, id) == HR_ERROR) {
    CloseConn(c, id, {SO_OP_ACCEPT, 0, true, true}, /*holding_turns=*/true);
    return false;
  }
  c->turns.unlock();
  return true;
}

// Delivers what the batch queued, then runs the tasks that raised (the sends it caused).
void UdpCore::DeliverBatch(WorkerCtx& ctx) {
  for (const Touched& t : ctx.touched) DeliverTurn(ctx, t.conn, t.id);
  ctx.touched.clear();
  DrainLocal(ctx);
}

// Delivers whatever the connection has queued (before its close): the turn
// this batch has for it comes now. A turn on another thread (a datagram that
// reached another reader while the group formed) is not waited for here: the
// close waits for it.
void UdpCore::DeliverAll(WorkerCtx& ctx, Conn* c, CONNID id) {
  {
    std::lock_guard<SmallMutex> lock(c->mu);
    if (c->id.load(std::memory_order_relaxed) != id || c->received.empty()) return;
    if (c->delivering && !HasTurnHere(ctx, c)) return;
    c->delivering = true;
  }
  while (DeliverTurn(ctx, c, id, /*continue_later=*/false)) {
  }
}

bool UdpCore::HasTurnHere(const WorkerCtx& ctx, const Conn* c) {
  for (const auto& t : ctx.touched) {
    if (t.conn == c) return true;
  }
  return false;
}

// One delivery turn of up to kDeliverPerTurn datagrams. False when the
// connection is gone or closing, or its queue is empty (its turns end).
// continue_later: what the turn leaves queued gets a turn of its own later.
bool UdpCore::DeliverTurn(WorkerCtx& ctx, Conn* c, CONNID id, bool continue_later) {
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
      if (b == nullptr) c->delivering = false;
    }
    if (b == nullptr) {
      c->turns.unlock_shared();
      return false;
    }
    if (!DeliverOne(ctx, c, id, b)) return false;
  }
  c->turns.unlock_shared();
  if (continue_later) ctx.local.push(Task{Task::Deliver, c, id, {}});
  return true;
}

// OnReceive for one datagram, within a turn; the connection's activity is the
// batch's time. False when the listener refused it: the turn has ended and
// the connection is closed.
bool UdpCore::DeliverOne(WorkerCtx& ctx, Conn* c, CONNID id, Buf* b) {
  c->active.store(ctx.now, std::memory_order_relaxed);
  errno = 0;
  EnHandleResult r = listener_->OnReceive(server_, id, b->data(), b->len);
  int err = errno;
  PutBuf(b);
  if (r == HR_ERROR) {
    c->turns.unlock_shared();
    CloseConn(c, id, {SO_OP_RECEIVE, err != 0 ? err : ECANCELED, true, false});
    return false;
  }
  return true;
}

}  // namespace net::udp
