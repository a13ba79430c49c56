// UdpConnTable: the UDP server's connections, a slot each in a table with a
// slot for every allowed connection (untouched slots cost no memory), and
// their ids (ConnectionIds with 8-bit generations). It hands
// slots out and takes them back; the operations that look a connection up by
// id check the id again under the record's lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "net/connection_ids.h"
#include "net/udp_conn.h"

namespace net::udp {

inline constexpr std::uint32_t kGenerations = 256;  // generations are 8 bits

class UdpConnTable {
 public:
  UdpConnTable() = default;
  ~UdpConnTable() { Free(); }
  UdpConnTable(const UdpConnTable&) = delete;
  UdpConnTable& operator=(const UdpConnTable&) = delete;

  // A table of `slots`, every slot free, accepting. False without memory.
  bool Prepare(std::uint32_t slots);
  void Free();
  // No more accepts (the stop), the accept lock held; a slot still opening shows up in the count.
  void StopAcceptingLocked() { accepting_ = false; }

  // The record an id would live in (its id still needs checking), or null.
  Conn* Lookup(CONNID id) const {
    if (conns_ == nullptr || !ids_.Valid(id)) return nullptr;
    return &conns_[ids_.SlotOf(id)];
  }
  Conn* At(std::uint32_t slot) const { return &conns_[slot]; }
  std::uint32_t SlotOf(const Conn* c) const { return static_cast<std::uint32_t>(c - conns_); }
  // The key of a slot, as the address maps need it.
  auto KeyOfSlot() const {
    return [table = conns_](std::uint32_t slot) { return table[slot].key; };
  }

  // The accept lock serialises accepts; Open and Free take it themselves.
  std::mutex& accept_lock() { return accept_mu_; }
  // With the accept lock held: whether a slot is free and accepting goes on.
  bool CanOpen() const { return accepting_ && used_.load(std::memory_order_relaxed) < ids_.capacity(); }
  bool accepting() const { return accepting_; }
  // With the accept lock held: the next free slot opened for `from`, its
  // turn lock held exclusively until the accept callbacks have run.
  Conn* Open(const sockaddr_in& from, std::uint8_t reader, std::uint32_t now, CONNID& id);
  // With the accept lock held: an opened slot given back as if never taken.
  void Unopen(Conn* c);
  // The end of a close: the slot is free for the next accept, one generation on.
  void FreeSlot(Conn* c);

  std::uint32_t used() const { return used_.load(std::memory_order_acquire); }
  std::uint32_t SlotsTouched();

  // Locks the record `id` names while the id is its (open or closing); null,
  // with errno EBADSLT, when none.
  Conn* LockKnown(CONNID id, std::unique_lock<SmallMutex>& lock) const;
  // The operations on a connection by id.
  bool IsConnected(CONNID id) const;
  bool SetExtra(CONNID id, void* extra) const;
  bool GetExtra(CONNID id, void** extra) const;
  bool RemoteOf(CONNID id, sockaddr_in& remote) const;
  bool SilentSeconds(CONNID id, std::uint32_t now, std::uint32_t& seconds) const;

 private:
  static std::size_t Bytes(std::uint32_t slots) { return static_cast<std::size_t>(slots) * sizeof(Conn); }

  std::mutex accept_mu_;
  bool accepting_ = false;
  Conn* conns_ = nullptr;
  ConnectionIds ids_;
  std::uint32_t cursor_ = 0;
  std::uint32_t touched_ = 0;  // slots below this have been used since the table was made
  std::atomic<std::uint32_t> used_{0};
};

}  // namespace net::udp
