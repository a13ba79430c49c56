// The UDP server's connection table: places, ids (place + 1 + generation x
// places, 8-bit generations), accepting a new address, freeing a place, and
// the operations that find a connection by id.
#include <arpa/inet.h>
#include <sys/mman.h>

#include <algorithm>

#include "net/udp_server_impl.h"

namespace net::udp {

// Before the workers exist, so without the accept lock: taking it under
// the state lock would order the two locks against a callback that calls Stop.
bool CUdpServer::PrepareTable() {
  if (conns_ == nullptr || limit_ != max_connections_) {
    FreeTable();
    // Straight from the kernel: its pages are zero, which is a free place,
    // and cost memory only once a place is used (an allocator's calloc may
    // write every page of a table this size).
    void* table = mmap(nullptr, TableBytes(max_connections_), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (table == MAP_FAILED) return false;
    conns_ = static_cast<Conn*>(table);
    limit_ = max_connections_;
  } else {
    // Every place is free after a stop; generations start again at 0.
    for (std::uint32_t i = 0; i < touched_; ++i) conns_[i].gen = 0;
  }
  cursor_ = 0;
  used_.store(0);
  accepting_ = true;
  return true;
}

void CUdpServer::FreeTable() {
  if (conns_ != nullptr) munmap(conns_, TableBytes(limit_));
  conns_ = nullptr;
  limit_ = 0;
  touched_ = 0;
}

std::uint32_t CUdpServer::PlacesTouched() {
  std::lock_guard<std::mutex> lock(accept_mu_);
  return touched_;
}

// Accepting: under the accept lock up to the table entry, then the
// callbacks with the turn lock held. False: refused, the datagram is dropped.
bool CUdpServer::Accept(std::uint64_t key, const sockaddr_in& from, Conn*& c, CONNID& id) {
  Conn* nc;
  {
    std::unique_lock<std::mutex> lock(accept_mu_);
    if (!accepting_) return false;
    if ((c = FindAddress(key)) != nullptr) {
      id = c->id.load();
      return true;
    }
    if (used_.load(std::memory_order_relaxed) >= limit_) {
      lock.unlock();
      SendControl(from, s_szUdpCloseNotify, sizeof(s_szUdpCloseNotify));
      return false;
    }
    nc = TakePlace(from, id);
    if (!MapAddress(key, nc)) return false;
    used_.fetch_add(1, std::memory_order_acq_rel);
  }
  if (!RunAcceptCallbacks(key, nc, id)) return false;
  c = nc;
  return true;
}

// The next free place from the cursor on, opened for `from` with its turn
// lock held exclusively until the accept callbacks have run. Accept lock held.
Conn* CUdpServer::TakePlace(const sockaddr_in& from, CONNID& id) {
  std::uint32_t slot = cursor_;
  while (conns_[slot].used) slot = (slot + 1) % limit_;
  cursor_ = (slot + 1) % limit_;
  touched_ = std::max(touched_, slot + 1);
  Conn* c = &conns_[slot];
  id = static_cast<CONNID>(slot) + 1 + static_cast<CONNID>(c->gen) * limit_;
  c->used = true;
  c->turns.lock();
  std::lock_guard<SmallMutex> cl(c->mu);
  c->key = AddressKey(from);
  c->extra = nullptr;
  c->send_scheduled = false;
  c->stop_close_queued = false;
  c->id.store(id);
  c->connected.store(true);
  c->valid.store(true);
  return c;
}

// False when the map has no memory to grow: the place is given back as if
// never taken. Accept lock held.
bool CUdpServer::MapAddress(std::uint64_t key, Conn* c) {
  std::unique_lock<std::shared_mutex> ml(map_mu_);
  if (addr_map_.Insert(key, static_cast<std::uint32_t>(c - conns_), KeyOfPlace())) return true;
  std::lock_guard<SmallMutex> cl(c->mu);
  c->id.store(0);
  c->connected.store(false);
  c->valid.store(false);
  c->used = false;
  c->turns.unlock();
  return false;
}

// OnAccept and OnHandShake; either refusing closes the connection silently.
// Releases the turn lock TakePlace took.
bool CUdpServer::RunAcceptCallbacks(std::uint64_t key, Conn* c, CONNID id) {
  sockaddr_in client = AddressOf(key);
  if (listener_->OnAccept(this, id, reinterpret_cast<UINT_PTR>(&client)) == HR_ERROR ||
      listener_->OnHandShake(this, id) == HR_ERROR) {
    CloseConn(c, id, {SO_OP_ACCEPT, 0, true, true}, /*holding_turns=*/true);
    return false;
  }
  c->turns.unlock();
  return true;
}

// The end of a close: the queues go back to the pool, the address leaves the
// map and the place is free for the next accept, one generation on.
void CUdpServer::Remove(Conn* c) {
  std::uint64_t key;
  Buf* received;
  Buf* unsent;
  {
    std::lock_guard<SmallMutex> lock(c->mu);
    key = c->key;
    received = c->received.take_all();
    unsent = c->to_send.take_all();
    c->send_scheduled = false;
    c->extra = nullptr;
    c->id.store(0);
  }
  pool_.PutChain(received);
  pool_.PutChain(unsent);
  {
    std::unique_lock<std::shared_mutex> lock(map_mu_);
    addr_map_.Erase(key, static_cast<std::uint32_t>(c - conns_), KeyOfPlace());
  }
  FreePlace(c);
}

void CUdpServer::FreePlace(Conn* c) {
  std::lock_guard<std::mutex> lock(accept_mu_);
  c->used = false;
  ++c->gen;  // wraps after 255: 8-bit generations
  used_.fetch_sub(1, std::memory_order_acq_rel);
}

bool CUdpServer::IsConnected(CONNID id) {
  Conn* c = Lookup(id);
  if (c == nullptr) return false;
  std::lock_guard<SmallMutex> lock(c->mu);
  return c->id.load(std::memory_order_relaxed) == id && c->connected.load(std::memory_order_relaxed);
}

bool CUdpServer::SetConnectionExtra(CONNID id, void* extra) {
  Conn* c = Lookup(id);
  if (c == nullptr) return NoConnection();
  std::lock_guard<SmallMutex> lock(c->mu);
  if (c->id.load(std::memory_order_relaxed) != id) return NoConnection();
  c->extra = extra;
  return true;
}

bool CUdpServer::GetConnectionExtra(CONNID id, void** extra) {
  Conn* c = Lookup(id);
  if (c == nullptr || extra == nullptr) return NoConnection();
  std::lock_guard<SmallMutex> lock(c->mu);
  if (c->id.load(std::memory_order_relaxed) != id) return NoConnection();
  *extra = c->extra;
  return true;
}

bool CUdpServer::GetRemoteAddress(CONNID id, char* address, int& length, USHORT& port) {
  Conn* c = Lookup(id);
  if (c == nullptr) return NoConnection();
  sockaddr_in remote;
  {
    std::lock_guard<SmallMutex> lock(c->mu);
    if (c->id.load(std::memory_order_relaxed) != id) return NoConnection();
    remote = AddressOf(c->key);
  }
  return FormatRemoteAddress(remote, address, length, port);
}

}  // namespace net::udp
