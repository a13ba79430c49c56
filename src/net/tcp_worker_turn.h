// A worker's turn on a TCP connection: the worker's receive buffer, the part
// of it being delivered, and the connections holding sends of it. The worker
// that took a connection's event claims it, flushes its queue when writable,
// reads and delivers, and re-arms it at the end; sends made meanwhile to any
// connection with bytes of the buffer wait, as references, until the read's
// slices are delivered, and leave as one write per destination.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/tcp_connection.h"
#include "net/tcp_context.h"

namespace net {

class TcpWorkerTurn {
 public:
  TcpWorkerTurn(const TcpContext& ctx, std::size_t buffer_len);

  // The turn of connection `c` (named `id`) for the events a worker took.
  void Run(TcpConnection* c, CONNID id, std::uint32_t events);

  bool IsOf(const TcpContext& ctx) const { return &ctx_ == &ctx; }
  bool Covers(const BYTE* p, std::size_t n) const { return p >= lo_ && p + n <= hi_; }
  // Notes that `c` holds bytes of this turn; false when no more can.
  bool Hold(TcpConnection* c, CONNID id);
  // The held slices go out, one write per connection (without any connection's mutex).
  void FlushHeld();

 private:
  struct Held {
    TcpConnection* conn;
    CONNID id;
  };
  static constexpr int kMaxHeld = 64;

  bool RunRoundsLocked(TcpConnection* c, CONNID id, TcpConnection::Lock& lock);
  void HandleEventsLocked(TcpConnection* c, CONNID id, std::uint32_t ev, TcpConnection::Lock& lock);
  void Read(TcpConnection* c, CONNID id);
  bool Deliver(TcpConnection* c, CONNID id, std::size_t n);

  const TcpContext& ctx_;
  const std::size_t buffer_len_;
  std::unique_ptr<BYTE[]> buffer_;  // the worker's: an idle connection holds none
  const BYTE* lo_ = nullptr;
  const BYTE* hi_ = nullptr;
  int nheld_ = 0;
  Held held_[kMaxHeld];
};

// The turn of the worker this thread is, null elsewhere.
extern constinit thread_local TcpWorkerTurn* t_turn;

}  // namespace net
