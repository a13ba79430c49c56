// The TCP server's connections: slots that live as long as the server, each
// with one connection object made on first use and kept, handed out at
// accept and taken back after OnClose. Ids are ConnectionIds with 64-bit
// generations, and a lookup checks the whole id under the connection's
// mutex, so a stale id never reaches a newer connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "net/connection_ids.h"
#include "net/tcp_connection.h"

namespace net {

class TcpConnectionTable {
 public:
  using Lock = TcpConnection::Lock;

  ~TcpConnectionTable() { FreeAll(); }

  // `capacity` free slots; a table of the same size is reused (a restart).
  bool Prepare(std::uint32_t capacity, const TcpContext& ctx);
  void FreeAll();
  // A free slot's connection, counted open; null when the table is full.
  TcpConnection* Take();
  // After OnClose: the slot is free again, and the last one out wakes WaitUntilEmpty.
  void Release(TcpConnection* c);
  void WaitUntilEmpty();
  std::uint32_t Count() const { return count_.load(std::memory_order_acquire); }

  CONNID NewId(const TcpConnection* c) const { return ids_.Make(c->slot(), c->generation()); }
  TcpConnection* Lookup(CONNID id) const {
    if (slots_ == nullptr || !ids_.Valid(id)) return nullptr;
    return slots_[ids_.SlotOf(id)].load(std::memory_order_acquire);
  }
  // Locks the connection `id` names, even while it closes (OnClose may still
  // ask about it); null when none.
  TcpConnection* LockKnown(CONNID id, Lock& lock) const { return LockIf(id, lock, &TcpConnection::IsKnownLocked); }
  // Locks the connection `id` names while it is open and not asked to close.
  TcpConnection* LockOpen(CONNID id, Lock& lock) const { return LockIf(id, lock, &TcpConnection::IsOpenLocked); }
  // Every connection object made so far.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    for (std::uint32_t i = 0; i < ids_.capacity(); ++i) {
      if (TcpConnection* c = slots_[i].load(std::memory_order_acquire)) fn(c);
    }
  }

 private:
  void Reuse();
  // The connection of `id`'s slot, locked, when `holds` says the id is still its.
  TcpConnection* LockIf(CONNID id, Lock& lock, bool (TcpConnection::*holds)(CONNID) const) const {
    TcpConnection* c = Lookup(id);
    if (c == nullptr) return nullptr;
    lock = Lock(c->mu);
    if ((c->*holds)(id)) return c;
    lock.unlock();
    return nullptr;
  }

  std::atomic<TcpConnection*>* slots_ = nullptr;
  ConnectionIds ids_;
  const TcpContext* ctx_ = nullptr;  // what new connection objects share
  std::mutex mu_;  // the free slots
  std::vector<std::uint32_t> free_slots_;
  std::uint32_t next_unused_ = 0;
  std::atomic<std::uint32_t> count_{0};
  std::mutex count_mu_;
  std::condition_variable count_cv_;
};

}  // namespace net
