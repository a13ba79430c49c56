// The connection table: slots that live as long as the server, handed out
// and taken back, and what any thread can ask of a connection by its id.
#include <cstdlib>

#include "net/tcp_server_impl.h"

namespace net {

bool CTcpServer::PrepareTable() {
  if (slots_ != nullptr && capacity_ == max_connections_) {
    ReuseTable();
    return true;
  }
  FreeTable();
  // calloc: the pages of a large table are only touched as slots get used,
  // and all-zero bytes are a null atomic pointer.
  void* mem = std::calloc(max_connections_, sizeof(std::atomic<Conn*>));
  if (mem == nullptr) return false;
  slots_ = static_cast<std::atomic<Conn*>*>(mem);
  capacity_ = max_connections_;
  next_unused_ = 0;
  free_slots_.clear();
  return true;
}

// Restart: every connection is free again. Slots are handed out in order,
// so all below next_unused_ hold a connection object.
void CTcpServer::ReuseTable() {
  std::lock_guard<std::mutex> lock(table_mu_);
  next_unused_ = 0;
  for (std::uint32_t i = 0; i < capacity_; ++i)
    if (slots_[i].load() != nullptr) next_unused_ = i + 1;
  free_slots_.clear();
  for (std::uint32_t i = next_unused_; i-- > 0;) free_slots_.push_back(i);
}

void CTcpServer::FreeTable() {
  if (slots_ == nullptr) return;
  for (std::uint32_t i = 0; i < capacity_; ++i) delete slots_[i].load();
  std::free(slots_);
  slots_ = nullptr;
  capacity_ = 0;
}

// A free slot's connection, or null when the table is full.
Conn* CTcpServer::TakeSlot() {
  std::lock_guard<std::mutex> lock(table_mu_);
  std::uint32_t slot;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else if (next_unused_ < capacity_) {
    slot = next_unused_++;
  } else {
    return nullptr;
  }
  Conn* c = slots_[slot].load(std::memory_order_relaxed);
  if (c == nullptr) {
    c = new Conn();
    c->slot = slot;
    slots_[slot].store(c, std::memory_order_release);
  }
  return c;
}

void CTcpServer::ReleaseSlot(std::uint32_t slot) {
  std::lock_guard<std::mutex> lock(table_mu_);
  free_slots_.push_back(slot);
}

bool CTcpServer::IsConnected(CONNID id) {
  Lock lock;
  return LockOpen(id, lock) != nullptr;
}

bool CTcpServer::SetConnectionExtra(CONNID id, void* extra) {
  Lock lock;
  Conn* c = LockKnown(id, lock);
  if (c == nullptr) return NoConnection();
  c->extra = extra;
  return true;
}

bool CTcpServer::GetConnectionExtra(CONNID id, void** extra) {
  Lock lock;
  Conn* c = extra != nullptr ? LockKnown(id, lock) : nullptr;
  if (c == nullptr) return NoConnection();
  *extra = c->extra;
  return true;
}

bool CTcpServer::GetRemoteAddress(CONNID id, char* address, int& length, USHORT& port) {
  sockaddr_in remote;
  {
    Lock lock;
    Conn* c = LockKnown(id, lock);
    if (c == nullptr) return NoConnection();
    remote = c->remote;
  }
  return FormatRemoteAddress(remote, address, length, port);
}

}  // namespace net
