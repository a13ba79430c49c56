// A TCP connection's record, and a worker's delivery turn.
//
// Ownership is what every field follows: a connection is free, waits in
// epoll (nobody owns it), or is owned by one worker for a turn, which ends
// either re-armed (waiting again) or closing. Other threads only touch the
// record under its mutex; what they need of the owner (a close, a flush, a
// resume) they ask for with a flag or a re-arm.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "net/send_queue.h"
#include "net/socket_types.h"

namespace net {

enum class Phase : std::uint8_t {
  Free,     // the slot holds no connection
  Waiting,  // open, armed in epoll (or about to be), owned by nobody
  InTurn,   // open, owned by the worker running its turn
  Closing,  // owned by the worker closing it; OnClose is still to come
};

// What ended the connection, as OnClose reports it.
struct CloseCause {
  EnSocketOperation op = SO_OP_CLOSE;
  int err = 0;
};

// Bytes a worker's delivery turn sent to this connection, still in that
// worker's receive buffer: written by it once the slices of the read are
// delivered. Only while the send queue is empty and nobody writes, so they
// always go first.
struct HeldSlice {
  const BYTE* data = nullptr;
  std::size_t len = 0;
  const void* turn = nullptr;  // the DeliveryTurn whose buffer holds them

  bool empty() const { return len == 0; }
  // Adjacent bytes of the same turn join the slice.
  bool Extend(const void* by, const BYTE* p, std::size_t n) {
    if (len == 0 || turn != by || data + len != p) return false;
    len += n;
    return true;
  }
  void Clear() { *this = HeldSlice{}; }
};

struct Conn {
  std::mutex mu;
  // Everything below is guarded by mu, except where noted.

  // Who it is. slot and generation outlive the connection: an id is
  // slot + 1 + generation * capacity.
  CONNID id = 0;
  std::uint32_t slot = 0;
  std::uint64_t generation = 0;
  int fd = -1;
  sockaddr_in remote{};
  void* extra = nullptr;

  // The turn: who owns the connection and what epoll is to report.
  Phase phase = Phase::Free;
  std::uint32_t pending_ev = 0;  // events taken for the owner to handle
  std::uint32_t armed = 0;       // the event mask last armed
  bool registered = false;       // added to epoll
  bool silent_close = false;     // refused at accept or hand-shake: no OnClose

  // Asked of the owner by any thread; the owner reads the flags between
  // callbacks without the mutex.
  std::atomic<bool> close_requested{false};
  std::atomic<bool> read_paused{false};
  CloseCause close_cause;

  // Sending. A thread is inside a write to fd without the mutex while
  // `writing`: only it writes, and the descriptor stays open until it is done.
  bool writing = false;
  SendQueue out;  // only the owner of a turn writes it (and reports OnSend)
  HeldSlice held;
  bool queue_high = false;  // out passed the high mark, not yet below the low one

  bool open() const { return phase == Phase::Waiting || phase == Phase::InTurn; }
  bool owned() const { return phase == Phase::InTurn || phase == Phase::Closing; }

  // An accepted socket takes the slot; the accepting worker owns it until armed.
  void Open(CONNID new_id, int new_fd, const sockaddr_in& from) {
    id = new_id;
    fd = new_fd;
    remote = from;
    phase = Phase::InTurn;
    registered = false;
    silent_close = false;
    extra = nullptr;
    pending_ev = 0;
    queue_high = false;
    close_requested.store(false);
    read_paused.store(false);
  }

  // After OnClose: the slot is free, and the next connection's ids differ.
  void Free() {
    extra = nullptr;
    phase = Phase::Free;
    id = 0;
    ++generation;
    silent_close = false;
    pending_ev = 0;
    armed = 0;
    close_requested.store(false);
    read_paused.store(false);
  }
};

// A worker's delivery turn: the part of its receive buffer now being
// delivered, and the connections holding sends of it.
struct DeliveryTurn {
  struct Held {
    Conn* conn;
    CONNID id;
  };
  static constexpr int kMaxHeld = 64;
  const void* server = nullptr;
  const BYTE* lo = nullptr;
  const BYTE* hi = nullptr;
  int nheld = 0;
  Held held[kMaxHeld];

  bool Covers(const BYTE* p, std::size_t n) const { return p >= lo && p + n <= hi; }
};

}  // namespace net
