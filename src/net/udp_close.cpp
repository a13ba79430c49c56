// UdpCore's closes: Disconnect, the close of one connection (whoever clears
// its valid flag runs it), and the stop's sequence from notifying every peer
// to joining the threads.
#include "net/server_common.h"
#include "net/udp_core.h"

namespace net::udp {

namespace {

// The stop's pauses: after the close notifications, after reading and
// sending have ended, and between looks at the connection count.
constexpr auto kStopNotifyWait = std::chrono::milliseconds(30);
constexpr auto kStopSocketWait = std::chrono::milliseconds(70);
constexpr auto kStopPollInterval = std::chrono::milliseconds(50);

}  // namespace

bool UdpCore::Disconnect(CONNID id) {
  Conn* c;
  {
    std::unique_lock<SmallMutex> lock;
    c = table_.LockKnown(id, lock);
    if (c == nullptr || !c->connected.load(std::memory_order_relaxed)) return NoConnection();
    // Closing from here on: a second Disconnect or a Send fails.
    c->connected.store(false);
  }
  Schedule(Task{Task::Close, c, id, {SO_OP_CLOSE, 0, true, false}});
  return true;
}

// Whoever clears the valid flag runs the close: it waits for the running
// turns, tells the peer if asked, calls OnClose unless silent, and frees the
// slot. holding_turns: the caller holds the turn lock exclusively (accept),
// which this releases.
void UdpCore::CloseConn(Conn* c, CONNID id, CloseCause cause, bool holding_turns) {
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
  if (cause.notify && open()) {
    sockaddr_in to;
    {
      std::lock_guard<SmallMutex> lock(c->mu);
      to = AddressOf(c->key);
    }
    sender_.SendControl(to, s_szUdpCloseNotify, sizeof(s_szUdpCloseNotify));
  }
  if (!cause.silent) listener_->OnClose(server_, id, cause.op, cause.err);
  Remove(c);
}

// The end of a close: the queues go back to the pool, the address leaves the
// map of the reader that accepted it and the slot is free for the next accept.
void UdpCore::Remove(Conn* c) {
  std::uint64_t key;
  Buf* received;
  Buf* unsent;
  std::uint8_t reader;
  {
    std::lock_guard<SmallMutex> lock(c->mu);
    key = c->key;
    reader = c->reader;
    received = c->received.take_all();
    unsent = c->to_send.take_all();
    c->send_scheduled = false;
    c->extra = nullptr;
    c->id.store(0);
  }
  pool_.PutChain(received);
  pool_.PutChain(unsent);
  readers_[reader]->Erase(table_, key, table_.SlotOf(c));
  table_.FreeSlot(c);
}

// Every peer hears of the stop once; reading and sending end; every
// connection is closed with OnClose; the threads are joined; OnShutdown runs
// before the sockets close.
void UdpCore::FinishStop() {
  NotifyPeersOfStop();
  std::this_thread::sleep_for(kStopNotifyWait);
  EndTraffic();
  std::this_thread::sleep_for(kStopSocketWait);
  CloseEveryConnection();
  JoinThreads();
  listener_->OnShutdown(server_);
  CloseRun();
}

void UdpCore::NotifyPeersOfStop() {
  const std::uint32_t slots = table_.SlotsTouched();
  for (std::uint32_t i = 0; i < slots; ++i) {
    Conn* c = table_.At(i);
    sockaddr_in to;
    {
      std::lock_guard<SmallMutex> lock(c->mu);
      if (c->id.load(std::memory_order_relaxed) == 0 || !c->valid.load()) continue;
      to = AddressOf(c->key);
    }
    sender_.SendControl(to, s_szUdpCloseNotify, sizeof(s_szUdpCloseNotify));
  }
}

// No more reading, accepting or sending; the sockets themselves stay open
// until the threads are joined.
void UdpCore::EndTraffic() {
  {
    std::lock_guard<std::mutex> lock(table_.accept_lock());
    table_.StopAcceptingLocked();
    open_.store(false, std::memory_order_release);
  }
  for (auto& r : readers_) r->ShutDown();
  workers_.StopWaiting();
}

// Queues a close for every connection left and waits until the table is
// empty; an accept that was under way shows up in a later round.
void UdpCore::CloseEveryConnection() {
  for (;;) {
    QueueStopCloses();
    if (table_.used() == 0) break;
    std::this_thread::sleep_for(kStopPollInterval);
  }
}

// One close task per open connection, never two for the same one.
void UdpCore::QueueStopCloses() {
  const std::uint32_t slots = table_.SlotsTouched();
  for (std::uint32_t i = 0; i < slots; ++i) {
    Conn* c = table_.At(i);
    CONNID id;
    {
      std::lock_guard<SmallMutex> lock(c->mu);
      id = c->id.load(std::memory_order_relaxed);
      if (id == 0 || c->stop_close_queued) continue;
      c->stop_close_queued = true;
    }
    workers_.Schedule(Task{Task::Close, c, id, {SO_OP_CLOSE, 0, false, false}});
  }
}

}  // namespace net::udp
