// The TCP server's class, shared by the files that implement it:
//   tcp_server.cpp      lifecycle (Start, Stop, Wait) and settings
//   tcp_accept.cpp      the listening socket and accepting connections
//   tcp_conn_table.cpp  the slot table, ids and what can be asked of a connection
//   tcp_worker_pool.cpp the workers: who waits in epoll, events handed on
//   tcp_read_path.cpp   a connection's turn: reading, delivering, re-arming
//   tcp_write_path.cpp  Send, held slices, direct writes and the queue's flush
//   tcp_close.cpp       close requests, the close itself, and closing all on stop
//
// All workers share one epoll instance; one of them at a time waits in it and
// hands the rest of a batch to idle ones (see WorkerLoop). Sockets are
// registered one-shot, so an event hands a connection to exactly one worker;
// that worker owns the connection for its "turn" and re-arms the socket at
// the end. Other threads (Send, Disconnect, PauseReceive from any callback)
// only touch the connection under its mutex and, when nobody owns it, re-arm
// it or hand its close to a worker through the wake-up descriptor. Because a
// re-arm from another thread can race with an event just taken by a worker,
// a worker first claims the connection: if another worker already holds the
// turn, the events are left for it and it runs one more round.
//
// Writes never hold a connection's mutex across the system call: a writer
// marks the connection, writes, and puts back what the kernel did not take,
// so senders and the connection's own worker do not sleep on each other.
// Sends made while a worker delivers a read are held as a reference into its
// receive buffer and leave as one write per destination once the read's
// slices are delivered.
//
// Connections live in slots that are never freed while the server exists; an
// id is slot + 1 + generation * capacity, and a lookup checks the whole id
// under the connection's mutex, so a stale id never reaches a newer connection.
//
// Functions that run per read (the turn, delivery, held sends, the flush) sit
// in tcp_read_path.cpp and tcp_write_path.cpp, or inline here, so the
// compiler can inline them into each other without link-time optimisation.
#pragma once

#include <sys/epoll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "net/server_common.h"
#include "net/turn_watch.h"
#include "net/tcp_connection.h"
#include "net/tcp_server.h"

namespace net {

// For the helpers of the per-read path (the turn, delivery, sends, the
// worker loop), each called from its own file only: always inlined there, as
// since this build has no link-time optimisation.
#define ORVEX_TCP_INLINE [[gnu::always_inline]] inline

constexpr std::uint64_t kListenTag = ~0ull;
constexpr std::uint64_t kWakeTag = ~0ull - 1;
// One recv reads up to this much; OnReceive gets slices of the buffer-size setting.
// Large reads keep the syscall count low when a relay streams.
constexpr std::size_t kReadChunk = 64 * 1024;
// Bounds per turn, so one busy peer cannot hold a worker.
constexpr std::size_t kMaxReadPerTurn = 1024 * 1024;
constexpr std::size_t kMaxWritePerTurn = 1024 * 1024;
constexpr std::uint32_t kMaxAcceptPerTurn = 256;
// A drained send queue keeps at most this much capacity, so idle connections stay small.
constexpr std::size_t kKeptSendCapacity = 16 * 1024;
constexpr std::uint32_t kMaxEventsPerWait = 4096;
constexpr std::uint32_t kMaxBufferSize = 64 * 1024 * 1024;
constexpr int kKeepAliveProbes = 5;
// How often an idle worker checks that someone waits for events.
constexpr std::chrono::milliseconds kStandbyLook{20};

// The server whose worker this thread is, and that worker's delivery turn.
extern constinit thread_local const void* t_worker_of;
extern constinit thread_local DeliveryTurn* t_turn;

// Writes iov as far as the kernel takes it without waiting, and leaves in
// iov exactly what was not written (written entries get length 0). err: 0
// when all went, EAGAIN when the socket is full, else the error.
std::size_t WriteIov(int fd, iovec* iov, int count, int& err);

class CTcpServer final : public ITcpServer {
 public:
  using Lock = std::unique_lock<std::mutex>;

  explicit CTcpServer(ITcpServerListener* listener) : listener_(listener) {}
  ~CTcpServer() override;

  // ---- lifecycle (tcp_server.cpp) ----------------------------------------
  bool Start(const char* address, USHORT port) override;
  bool Stop() override;
  bool Wait(std::uint32_t milliseconds) override { return state_.Wait(milliseconds); }
  std::int64_t OldestTurnMs() override { return turns_.OldestMs(); }
  bool HasStarted() override { return state_.HasStarted(); }
  EnServiceState GetState() override { return state_.Get(); }
  EnSocketError GetLastError() override { return state_.LastError(); }
  const char* GetLastErrorDesc() override { return SocketErrorDesc(state_.LastError()); }

  // ---- connections (tcp_conn_table.cpp, tcp_close.cpp, tcp_write_path.cpp) --
  bool Send(CONNID id, const BYTE* data, int length, int offset) override;
  bool Disconnect(CONNID id, bool force) override;
  bool IsConnected(CONNID id) override;
  bool SetConnectionExtra(CONNID id, void* extra) override;
  bool GetConnectionExtra(CONNID id, void** extra) override;
  bool GetRemoteAddress(CONNID id, char* address, int& length, USHORT& port) override;
  std::uint32_t GetConnectionCount() override { return conn_count_.load(std::memory_order_acquire); }
  bool PauseReceive(CONNID id, bool pause) override;
  bool GetPendingDataLength(CONNID id, int& length) override;
  bool IsSendQueueHigh(CONNID id) override;

  // ---- settings: taken by the next Start ----------------------------------
  void SetNoDelay(bool v) override { no_delay_ = v; }
  void SetSendPolicy(std::uint32_t v) override { send_policy_ = v; }
  void SetReuseAddressPolicy(std::uint32_t v) override { reuse_policy_ = v; }
  void SetWorkerThreadCount(std::uint32_t v) override { worker_count_ = v; }
  void SetAcceptSocketCount(std::uint32_t v) override { accept_count_ = v; }
  void SetSocketBufferSize(std::uint32_t v) override { buffer_size_ = v; }
  void SetSocketListenQueue(std::uint32_t v) override { listen_queue_ = v; }
  void SetMaxConnectionCount(std::uint32_t v) override { max_connections_ = v; }
  void SetKeepAliveTime(std::uint32_t v) override { keepalive_time_ = v; }
  void SetKeepAliveInterval(std::uint32_t v) override { keepalive_interval_ = v; }
  void SetSendQueueMarks(std::uint32_t high, std::uint32_t low) override {
    high_mark_ = high;
    low_mark_ = low;
  }

  bool IsNoDelay() override { return no_delay_; }
  std::uint32_t GetSendPolicy() override { return send_policy_; }
  std::uint32_t GetReuseAddressPolicy() override { return reuse_policy_; }
  std::uint32_t GetWorkerThreadCount() override { return worker_count_; }
  std::uint32_t GetAcceptSocketCount() override { return accept_count_; }
  std::uint32_t GetSocketBufferSize() override { return buffer_size_; }
  std::uint32_t GetSocketListenQueue() override { return listen_queue_; }
  std::uint32_t GetMaxConnectionCount() override { return max_connections_; }
  std::uint32_t GetKeepAliveTime() override { return keepalive_time_; }
  std::uint32_t GetKeepAliveInterval() override { return keepalive_interval_; }

 private:
  enum class TurnEnd { Again, Close, Done };

  // ---- lifecycle (tcp_server.cpp) ----------------------------------------
  EnSocketError CheckSettings() const;
  EnSocketError OpenEpoll();
  void TakeRunSettings();
  bool StartWorkers();
  void StopWorkers();
  bool StartFailed(EnSocketError err);  // state lock held
  void CloseDescriptors();

  // ---- accepting (tcp_accept.cpp) ----------------------------------------
  EnSocketError OpenListener(const char* address, USHORT port, Lock& state_lock);
  void CloseListener();
  void AcceptTurn();
  bool DropWithSpare();
  void AcceptOne(int fd, const sockaddr_in& remote);
  void ConfigureSocket(int fd) const;

  // ---- the slot table (tcp_conn_table.cpp) -------------------------------
  bool PrepareTable();
  void ReuseTable();
  void FreeTable();
  Conn* TakeSlot();
  void ReleaseSlot(std::uint32_t slot);
  CONNID NewId(const Conn* c) const { return c->generation * capacity_ + c->slot + 1; }
  Conn* Lookup(CONNID id) const {
    if (id == 0 || slots_ == nullptr) return nullptr;
    return slots_[(id - 1) % capacity_].load(std::memory_order_acquire);
  }
  // Locks the connection `id` names, even while it closes (OnClose may still
  // ask about it); null when none.
  Conn* LockKnown(CONNID id, Lock& lock) const {
    Conn* c = Lookup(id);
    if (c == nullptr) return nullptr;
    lock = Lock(c->mu);
    if (c->id == id && c->phase != Phase::Free) return c;
    lock.unlock();
    return nullptr;
  }
  // Locks the connection `id` names while it is open and not asked to close.
  Conn* LockOpen(CONNID id, Lock& lock) const {
    Conn* c = Lookup(id);
    if (c == nullptr) return nullptr;
    lock = Lock(c->mu);
    if (IsOpenLocked(c, id)) return c;
    lock.unlock();
    return nullptr;
  }
  static bool IsOpenLocked(const Conn* c, CONNID id) {
    return c->id == id && c->open() && !c->close_requested.load();
  }

  // ---- the workers (tcp_worker_pool.cpp) ---------------------------------
  void WorkerLoop();
  ORVEX_TCP_INLINE int PollLocked(Lock& pool, std::vector<epoll_event>& events);
  ORVEX_TCP_INLINE void IdleWaitLocked(Lock& pool);
  ORVEX_TCP_INLINE void Dispatch(const epoll_event& ev, BYTE* buffer, std::size_t buffer_len);
  void WakeAllWorkers();
  // A turn that keeps streaming can last a while: an idle worker takes over
  // the waiting, so other connections are not held up meanwhile.
  void LendPoller() {
    std::lock_guard<std::mutex> lock(pool_mu_);
    if (!poller_active_ && idle_ > 0) pool_cv_.notify_one();
  }
  void Wake() {
    std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof(one));
  }

  // ---- a connection's turn (tcp_read_path.cpp) ---------------------------
  void OnConnEvent(CONNID id, std::uint32_t events, BYTE* buffer, std::size_t buffer_len);
  ORVEX_TCP_INLINE bool ClaimTurnLocked(Conn* c, CONNID id, std::uint32_t events);
  ORVEX_TCP_INLINE bool RunTurnLocked(Conn* c, CONNID id, Lock& lock, BYTE* buffer, std::size_t buffer_len,
                                      DeliveryTurn* t);
  ORVEX_TCP_INLINE void HandleEventsLocked(Conn* c, CONNID id, std::uint32_t ev, Lock& lock, BYTE* buffer,
                                           std::size_t buffer_len, DeliveryTurn* t);
  ORVEX_TCP_INLINE void ReadTurn(Conn* c, CONNID id, BYTE* buffer, std::size_t buffer_len, DeliveryTurn* t);
  ORVEX_TCP_INLINE bool DeliverRead(Conn* c, CONNID id, BYTE* buffer, std::size_t n, DeliveryTurn* t);
  ORVEX_TCP_INLINE TurnEnd EndTurnLocked(Conn* c, Lock& lock);
  TurnEnd EndAcceptTurnLocked(Conn* c, Lock& lock);
  ORVEX_TCP_INLINE TurnEnd RearmLocked(Conn* c, Lock& lock);
  std::uint32_t WantedEvents(const Conn* c) const {
    // A paused connection still watches for its peer's end: that read is
    // bounded by the socket buffer and must not wait for a resume.
    std::uint32_t ev = EPOLLONESHOT;
    ev |= c->read_paused.load() ? EPOLLRDHUP : EPOLLIN;
    if (!c->out.empty()) ev |= EPOLLOUT;
    return ev;
  }
  void ArmLocked(Conn* c) {
    if (c->fd < 0) return;
    epoll_event ev{};
    ev.events = WantedEvents(c);
    ev.data.u64 = c->id;
    if (!c->registered) {
      if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c->fd, &ev) == 0) c->registered = true;
    } else {
      epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c->fd, &ev);
    }
    c->armed = ev.events;
  }

  // ---- writing (tcp_write_path.cpp; connection mutex held on entry and exit) --
  ORVEX_TCP_INLINE bool HoldInTurnLocked(Conn* c, CONNID id, const BYTE* p, std::size_t n);
  ORVEX_TCP_INLINE bool SendNowLocked(Conn* c, Lock& lock, const BYTE* p, std::size_t n);
  ORVEX_TCP_INLINE bool WriteLocked(Conn* c, Lock& lock, iovec* iov, int count);
  ORVEX_TCP_INLINE std::size_t WriteOutsideLock(Conn* c, Lock& lock, iovec* iov, int count, int& err);
  void FlushLocked(Conn* c, Lock& lock);
  ORVEX_TCP_INLINE bool WriteQueuedLocked(Conn* c, Lock& lock, std::size_t limit, std::size_t& written, bool& full);
  ORVEX_TCP_INLINE void AdoptHeldLocked(Conn* c);
  // Queued bytes wait for the connection's owner: now, if a worker holds the
  // turn (it flushes on the way out), or after a writable event.
  void WantOutputLocked(Conn* c) {
    if (!c->owned() && !(c->armed & EPOLLOUT)) ArmLocked(c);
  }
  void FlushHeld(DeliveryTurn* t);  // without a connection's mutex
  // The water marks: a queue left above the high mark is reported by whoever
  // filled it, its fall below the low mark by the flush that emptied it.
  bool MarkHighLocked(Conn* c) {
    if (c->out.size() <= run_high_mark_) return false;
    c->queue_high = true;
    return true;
  }
  bool MarkLowLocked(Conn* c) {
    if (!c->queue_high || c->out.size() >= run_low_mark_) return false;
    c->queue_high = false;
    return true;
  }

  // ---- closing (tcp_close.cpp) -------------------------------------------
  void RequestCloseLocked(Conn* c, EnSocketOperation op, int err);
  void RequestClose(Conn* c, EnSocketOperation op, int err) {
    std::lock_guard<std::mutex> lock(c->mu);
    RequestCloseLocked(c, op, err);
  }
  void RunCloseTasks();
  void CloseConn(Conn* c);
  void WaitForWriterLocked(Conn* c, Lock& lock);
  void WriteHeldLocked(Conn* c);
  void FreeConn(Conn* c);
  void FinishStop();
  void CloseAllConnections();

  ITcpServerListener* listener_;
  ServiceState state_;

  // Settings, as set.
  bool no_delay_ = false;
  std::uint32_t send_policy_ = 0;
  std::uint32_t reuse_policy_ = 0;
  std::uint32_t worker_count_ = 4;
  std::uint32_t accept_count_ = 300;
  std::uint32_t buffer_size_ = 4096;
  std::uint32_t listen_queue_ = 128;
  std::uint32_t max_connections_ = 10000;
  std::uint32_t keepalive_time_ = 60000;
  std::uint32_t keepalive_interval_ = 20000;
  std::uint32_t high_mark_ = 1024 * 1024;
  std::uint32_t low_mark_ = 256 * 1024;
  // Settings as the running server uses them.
  std::uint32_t run_buffer_size_ = 4096;
  std::uint32_t run_events_ = 300;
  bool run_no_delay_ = false;
  std::uint32_t run_keepalive_time_ = 0;
  std::uint32_t run_keepalive_interval_ = 0;
  std::size_t run_high_mark_ = 1024 * 1024;
  std::size_t run_low_mark_ = 256 * 1024;

  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  int spare_fd_ = -1;
  std::mutex accept_mu_;  // the accept turn and the listening socket's close
  bool listening_ = false;
  std::atomic<bool> quit_{false};
  std::vector<std::thread> workers_;
  TurnWatch turns_;  // how long each thread has been in its current turn

  std::atomic<Conn*>* slots_ = nullptr;
  std::uint32_t capacity_ = 0;
  std::mutex table_mu_;
  std::vector<std::uint32_t> free_slots_;
  std::uint32_t next_unused_ = 0;

  std::atomic<std::uint32_t> conn_count_{0};
  std::mutex count_mu_;
  std::condition_variable count_cv_;

  std::mutex tasks_mu_;
  std::vector<CONNID> close_tasks_;

  // The worker pool: who waits in epoll_wait, and events handed on.
  std::mutex pool_mu_;
  std::condition_variable pool_cv_;
  bool poller_active_ = false;
  bool standby_ = false;
  int idle_ = 0;
  std::vector<epoll_event> handoff_;
};

}  // namespace net
