#include "net/udp_conn_table.h"

#include <sys/mman.h>

#include <algorithm>

#include "net/server_common.h"

namespace net::udp {

// Before the server's threads exist.
bool UdpConnTable::Prepare(std::uint32_t slots) {
  if (conns_ == nullptr || ids_.capacity() != slots) {
    Free();
    // Straight from the kernel: its pages are zero, which is a free slot,
    // and cost memory only once a slot is used (an allocator's calloc may
    // write every page of a table this size).
    void* table = mmap(nullptr, Bytes(slots), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
    if (table == MAP_FAILED) return false;
    conns_ = static_cast<Conn*>(table);
    ids_ = ConnectionIds(slots, kGenerations);
  } else {
    // Every slot is free after a stop; generations start again at 0.
    for (std::uint32_t i = 0; i < touched_; ++i) conns_[i].gen = 0;
  }
  cursor_ = 0;
  used_.store(0);
  accepting_ = true;
  return true;
}

void UdpConnTable::Free() {
  if (conns_ != nullptr) munmap(conns_, Bytes(ids_.capacity()));
  conns_ = nullptr;
  ids_ = ConnectionIds();
  touched_ = 0;
}

std::uint32_t UdpConnTable::SlotsTouched() {
  std::lock_guard<std::mutex> lock(accept_mu_);
  return touched_;
}

Conn* UdpConnTable::Open(const sockaddr_in& from, std::uint8_t reader, std::uint32_t now, CONNID& id) {
  std::uint32_t slot = cursor_;
  while (conns_[slot].used) slot = (slot + 1) % ids_.capacity();
  cursor_ = (slot + 1) % ids_.capacity();
  touched_ = std::max(touched_, slot + 1);
  Conn* c = &conns_[slot];
  id = ids_.Make(slot, c->gen);
  c->used = true;
  used_.fetch_add(1, std::memory_order_acq_rel);
  c->turns.lock();
  std::lock_guard<SmallMutex> cl(c->mu);
  c->key = AddressKey(from);
  c->reader = reader;
  c->extra = nullptr;
  c->send_scheduled = false;
  c->delivering = false;
  c->stop_close_queued = false;
  c->active.store(now, std::memory_order_relaxed);
  c->id.store(static_cast<std::uint32_t>(id));
  c->connected.store(true);
  c->valid.store(true);
  return c;
}

void UdpConnTable::Unopen(Conn* c) {
  {
    std::lock_guard<SmallMutex> cl(c->mu);
    c->id.store(0);
    c->connected.store(false);
    c->valid.store(false);
  }
  c->used = false;
  used_.fetch_sub(1, std::memory_order_acq_rel);
  c->turns.unlock();
}

void UdpConnTable::FreeSlot(Conn* c) {
  std::lock_guard<std::mutex> lock(accept_mu_);
  c->used = false;
  ++c->gen;  // wraps after 255: 8-bit generations
  used_.fetch_sub(1, std::memory_order_acq_rel);
}

Conn* UdpConnTable::LockKnown(CONNID id, std::unique_lock<SmallMutex>& lock) const {
  Conn* c = Lookup(id);
  if (c != nullptr) {
    lock = std::unique_lock<SmallMutex>(c->mu);
    if (c->id.load(std::memory_order_relaxed) == id) return c;
    lock.unlock();
  }
  NoConnection();
  return nullptr;
}

bool UdpConnTable::IsConnected(CONNID id) const {
  std::unique_lock<SmallMutex> lock;
  Conn* c = LockKnown(id, lock);
  return c != nullptr && c->connected.load(std::memory_order_relaxed);
}

bool UdpConnTable::SetExtra(CONNID id, void* extra) const {
  std::unique_lock<SmallMutex> lock;
  Conn* c = LockKnown(id, lock);
  if (c != nullptr) c->extra = extra;
  return c != nullptr;
}

bool UdpConnTable::GetExtra(CONNID id, void** extra) const {
  if (extra == nullptr) return NoConnection();
  std::unique_lock<SmallMutex> lock;
  Conn* c = LockKnown(id, lock);
  if (c != nullptr) *extra = c->extra;
  return c != nullptr;
}

bool UdpConnTable::RemoteOf(CONNID id, sockaddr_in& remote) const {
  std::unique_lock<SmallMutex> lock;
  Conn* c = LockKnown(id, lock);
  if (c != nullptr) remote = AddressOf(c->key);
  return c != nullptr;
}

// Lock-free: the idle sweep asks for every connection while it holds the
// service's lock, and a stale answer only moves one sweep's verdict.
bool UdpConnTable::SilentSeconds(CONNID id, std::uint32_t now, std::uint32_t& seconds) const {
  Conn* c = Lookup(id);
  if (c == nullptr || c->id.load(std::memory_order_acquire) != id) return NoConnection();
  const std::uint32_t active = c->active.load(std::memory_order_relaxed);
  seconds = now > active ? now - active : 0;
  return true;
}

}  // namespace net::udp
