// A TCP connection: its socket, its send queue and the state of its turn,
// and what can be done with it (send, flush, arm, pause, close).
//
// Ownership is what every field follows: a connection is free, waits in
// epoll (nobody owns it), or is owned by one worker for a turn, which ends
// either re-armed (waiting again) or closing. Other threads only touch the
// record under its mutex; what they need of the owner (a close, a flush, a
// resume) they ask for with a flag or a re-arm. Records live as long as the
// server (TcpConnectionTable): an id names one connection of a slot, and
// every use checks it under the mutex.
//
// Writes never hold the mutex across the system call: a writer marks the
// connection, writes, and puts back what the kernel did not take, so senders
// and the connection's own worker do not sleep on each other. Sends made
// while a worker delivers a read are held as a reference into its receive
// buffer (TcpWorkerTurn) and leave as one write per destination once the
// read's slices are delivered.
#pragma once

#include <netinet/in.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "net/close_cause.h"
#include "net/send_queue.h"
#include "net/socket_types.h"
#include "net/tcp_context.h"

namespace net {

class TcpWorkerTurn;

enum class Phase : std::uint8_t {
  Free,     // the slot holds no connection
  Waiting,  // open, armed in epoll (or about to be), owned by nobody
  InTurn,   // open, owned by the worker running its turn
  Closing,  // owned by the worker closing it; OnClose is still to come
};

// How a turn ends: another round for events that came meanwhile, the close,
// or waiting in epoll again.
enum class TurnEnd { Again, Close, Done };


// Bytes a worker's delivery sent to this connection, still in that worker's
// receive buffer: written by it once the slices of the read are delivered.
// Only while the send queue is empty and nobody writes, so they always go first.
struct HeldSlice {
  const BYTE* data = nullptr;
  std::size_t len = 0;
  const TcpWorkerTurn* turn = nullptr;  // whose buffer holds them

  bool empty() const { return len == 0; }
  // Adjacent bytes of the same turn join the slice.
  bool Extend(const TcpWorkerTurn* by, const BYTE* p, std::size_t n) {
    if (len == 0 || turn != by || data + len != p) return false;
    len += n;
    return true;
  }
  void Clear() { *this = HeldSlice{}; }
};

// Writes iov as far as the kernel takes it without waiting, and leaves in
// iov exactly what was not written (written entries get length 0). err: 0
// when all went, EAGAIN when the socket is full, else the error.
std::size_t WriteIov(int fd, iovec* iov, int count, int& err);

class TcpConnection {
 public:
  using Lock = std::unique_lock<std::mutex>;

  TcpConnection(std::uint32_t slot, const TcpContext& ctx) : slot_(slot), ctx_(ctx) {}

  std::mutex mu;
  // Everything below is guarded by mu, except where noted.

  // ---- who it is -----------------------------------------------------------
  // An accepted socket takes the slot; the accepting worker owns it until armed.
  void OpenLocked(CONNID new_id, int new_fd, const sockaddr_in& from);
  // After OnClose: the slot is free, and the next connection's ids differ.
  void FreeLocked();
  CONNID id() const { return id_; }
  std::uint32_t slot() const { return slot_; }
  std::uint64_t generation() const { return generation_; }
  bool IsKnownLocked(CONNID id) const { return id_ == id && phase_ != Phase::Free; }
  bool IsOpenLocked(CONNID id) const { return id_ == id && open() && !close_requested_.load(); }
  void* extra = nullptr;
  sockaddr_in remote{};
  bool silent_close = false;  // refused at accept or hand-shake: no OnClose

  // ---- the turn (the owner's) ----------------------------------------------
  // The events become the turn's; false when they are left to the worker
  // that already owns the turn (it runs another round for them).
  bool ClaimTurnLocked(CONNID id, std::uint32_t events);
  std::uint32_t TakeEventsLocked();
  bool HasEventsLocked() const { return pending_ev_ != 0; }
  TurnEnd EndTurnLocked(Lock& lock);
  bool ReadPaused() const { return read_paused_.load(); }
  bool CloseRequested() const { return close_requested_.load(); }
  int fd() const { return fd_; }
  // A close asked of a connection nobody owned: false when an owner has it.
  bool TakeForCloseLocked(CONNID id);

  // ---- sending (any thread) ------------------------------------------------
  // Queues or writes `n` bytes; `turn` is the calling worker's, if any.
  bool SendLocked(Lock& lock, const BYTE* p, std::size_t n, TcpWorkerTurn* turn);
  // The owner writes queued bytes and reports what left and a fall below the low mark.
  void FlushLocked(Lock& lock);
  bool HasQueuedLocked() const { return !out_.empty(); }
  // Bytes held by `turn` go out; true when they left the queue above the high mark.
  bool WriteHeldByLocked(Lock& lock, const TcpWorkerTurn* turn);
  bool MarkHighLocked();
  std::size_t PendingLocked() const { return out_.size(); }
  bool IsSendQueueHighLocked() const { return queue_high_; }

  // ---- reading -------------------------------------------------------------
  void PauseReadingLocked(bool pause);

  // ---- closing -------------------------------------------------------------
  void RequestCloseLocked(EnSocketOperation op, int err);
  void RequestClose(EnSocketOperation op, int err) {
    std::lock_guard<std::mutex> lock(mu);
    RequestCloseLocked(op, err);
  }
  // The caller owns the turn; the mutex is not held. OnClose, then the slot is free.
  void Close();

 private:
  bool open() const { return phase_ == Phase::Waiting || phase_ == Phase::InTurn; }
  bool owned() const { return phase_ == Phase::InTurn || phase_ == Phase::Closing; }
  std::uint32_t WantedEvents() const;
  void ArmLocked();
  TurnEnd RearmLocked(Lock& lock);
  bool HoldInTurnLocked(const BYTE* p, std::size_t n, TcpWorkerTurn* turn);
  bool SendNowLocked(Lock& lock, const BYTE* p, std::size_t n, const TcpWorkerTurn* turn);
  bool WriteLocked(Lock& lock, iovec* iov, int count);
  std::size_t WriteOutsideLock(Lock& lock, iovec* iov, int count, int& err);
  bool WriteQueuedLocked(Lock& lock, std::size_t limit, std::size_t& written, bool& full);
  void AdoptHeldLocked();
  void WantOutputLocked();
  bool MarkLowLocked();
  void WaitForWriterLocked(Lock& lock);
  void WriteHeldLocked();

  // Who it is: slot and generation outlive the connection (an id is
  // slot + 1 + generation * capacity).
  const std::uint32_t slot_;
  const TcpContext& ctx_;
  CONNID id_ = 0;
  std::uint64_t generation_ = 0;
  int fd_ = -1;

  // The turn: who owns the connection and what epoll is to report.
  Phase phase_ = Phase::Free;
  // Two flags kept here, beside phase_, where the object has room: an idle
  // connection's size is what a server with many pays for.
  bool writing_ = false;     // see "Sending" below
  bool queue_high_ = false;  // out_ passed the high mark, not yet below the low one
  std::uint32_t pending_ev_ = 0;  // events taken for the owner to handle
  std::uint32_t armed_ = 0;       // the event mask last armed
  bool registered_ = false;       // added to epoll

  // Asked of the owner by any thread; the owner reads the flags between
  // callbacks without the mutex.
  std::atomic<bool> close_requested_{false};
  std::atomic<bool> read_paused_{false};
  CloseCause close_cause_;

  // Sending. A thread is inside a write to fd without the mutex while
  // `writing_`: only it writes, and the descriptor stays open until it is done.
  SendQueue out_;  // only the owner of a turn writes it (and reports OnSend)
  HeldSlice held_;
};

}  // namespace net
