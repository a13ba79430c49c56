// A UDP connection's slot in the table (Conn), the remote address as an
// 8-byte key, and the small values the server's paths pass around.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "net/close_cause.h"
#include "net/datagram_buffer.h"
#include "net/small_mutex.h"
#include "net/socket_types.h"
#include "net/turn_lock.h"

namespace net::udp {

// One slot of the connection table. The table is fresh zero pages and never
// constructed: all-zero bytes are a free slot (null id, empty queues, free
// locks, generation 0), and a slot is reset at each accept.
struct Conn {
  // Names the connection from accept until OnClose has returned; else 0. An id
  // is slot + 1 + generation x slots: below 2^32 (slots <= kMaxConnections).
  std::atomic<std::uint32_t> id;
  // Coarse monotonic seconds of the batch that last delivered a datagram (of
  // the accept before the first); written by the delivering reader only.
  std::atomic<std::uint32_t> active;
  std::uint64_t key;       // remote address: the first 8 bytes of its sockaddr_in; set at accept
  void* extra;             // under mu
  BufFifo received;        // under mu
  BufFifo to_send;         // under mu
  SmallMutex mu;
  TurnLock turns;
  std::atomic<bool> connected;  // cleared when the close begins
  std::atomic<bool> valid;      // cleared once, by the close that wins
  bool send_scheduled;          // under mu; one send turn at a time keeps call order
  bool delivering;              // under mu; one delivery turn at a time keeps arrival order
  bool stop_close_queued;       // under mu
  bool used;                    // slot taken; under the accept lock
  std::uint8_t gen;             // under the accept lock
  std::uint8_t reader;          // the reader whose address map holds key; set at accept
};
static_assert(sizeof(Conn) <= 56, "a connection record stays a few words");

inline std::uint64_t AddressKey(const sockaddr_in& a) {
  // Family, port and address: the first 8 bytes of the IPv4 socket address.
  std::uint64_t key;
  std::memcpy(&key, &a, sizeof(key));
  return key;
}

inline sockaddr_in AddressOf(std::uint64_t key) {
  sockaddr_in a{};
  std::memcpy(&a, &key, sizeof(key));
  return a;
}


struct Task {
  enum Kind : std::uint8_t { Deliver, SendTurn, Close } kind = Deliver;
  Conn* conn = nullptr;
  CONNID id = 0;
  CloseCause cause{SO_OP_CLOSE, 0, false, false};
};

struct Touched {
  Conn* conn;
  CONNID id;
};

}  // namespace net::udp
