// The TCP server on epoll.
//
// All workers share one epoll instance; one of them at a time waits in it and
// hands the rest of a batch to idle ones (see WorkerLoop). Sockets are
// registered one-shot, so an event hands a connection to exactly one worker;
// that worker owns the connection for its "turn" and re-arms the socket at
// the end. Other threads (Send, Disconnect, PauseReceive from any callback)
// only touch the connection under its mutex and, when it is not in a turn,
// re-arm it or hand its close to a worker through the wake-up descriptor. Because a re-arm from another
// thread can race with an event just taken by a worker, a worker first
// "claims" the connection: if another worker already holds the turn, the
// events are left for it and it runs one more round.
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
#include "net/tcp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "net/server_common.h"

namespace {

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

enum class ConnState : std::uint8_t { Free, Open, Closing };

struct Conn {
  std::mutex mu;
  // Everything below is guarded by mu, except where noted.
  CONNID id = 0;
  std::uint32_t slot = 0;
  std::uint64_t generation = 0;
  int fd = -1;
  ConnState state = ConnState::Free;
  bool in_turn = false;      // a worker owns the connection right now
  bool registered = false;   // added to epoll
  bool silent_close = false; // refused at accept or hand-shake: no OnClose
  std::uint32_t armed = 0;   // the event mask last armed
  std::uint32_t pending_ev = 0;
  EnSocketOperation close_op = SO_OP_CLOSE;
  int close_err = 0;
  // Read by the owning worker between callbacks without the mutex.
  std::atomic<bool> close_requested{false};
  std::atomic<bool> read_paused{false};
  // A thread is inside a write to fd without the mutex; only it writes, and
  // the descriptor stays open until it is done.
  bool writing = false;
  void* extra = nullptr;
  sockaddr_in remote{};
  // Queued bytes; only the owner of a turn writes them (and reports OnSend).
  std::vector<BYTE> out;
  std::size_t out_pos = 0;
  // Bytes sent during a worker's delivery turn, still in that worker's receive
  // buffer: written by it once the slices of the read are delivered. Only
  // while out is empty and nobody writes, so they always go first.
  const BYTE* seg = nullptr;
  std::size_t seg_len = 0;
  const void* seg_owner = nullptr;

  std::size_t pending_out() const { return out.size() - out_pos; }
};

thread_local const void* t_worker_of = nullptr;  // the server whose worker this thread is

// A worker's delivery turn: the part of its receive buffer now being
// delivered, and the connections holding deferred bytes of it.
struct TurnCtx {
  struct Dirty {
    Conn* conn;
    CONNID id;
  };
  static constexpr int kMaxDirty = 64;
  const void* server = nullptr;
  const BYTE* lo = nullptr;
  const BYTE* hi = nullptr;
  int ndirty = 0;
  Dirty dirty[kMaxDirty];
};
thread_local TurnCtx* t_turn = nullptr;

// Writes iov (advanced in place) as far as the kernel takes it without
// waiting. err: 0 when all went, EAGAIN when the socket is full, else the error.
// A short write means the send buffer is full: not retried, the next call
// would only say EAGAIN.
std::size_t WriteIov(int fd, iovec* iov, int count, int& err) {
  std::size_t total = 0;
  int i = 0;
  err = 0;
  while (i < count) {
    msghdr m{};
    m.msg_iov = iov + i;
    m.msg_iovlen = static_cast<std::size_t>(count - i);
    ssize_t w = sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = (errno == EWOULDBLOCK) ? EAGAIN : errno;
      return total;
    }
    std::size_t left = static_cast<std::size_t>(w);
    total += left;
    while (i < count && left >= iov[i].iov_len) left -= iov[i++].iov_len;
    if (i < count) {
      iov[i].iov_base = static_cast<BYTE*>(iov[i].iov_base) + left;
      iov[i].iov_len -= left;
      err = EAGAIN;
      return total;
    }
  }
  return total;
}

class CTcpServer final : public ITcpServer {
 public:
  explicit CTcpServer(ITcpServerListener* listener) : listener_(listener) {}

  ~CTcpServer() override {
    if (HasStarted()) Stop();
    if (stop_thread_.joinable()) stop_thread_.join();
    FreeTable();
  }

  // ---- lifecycle -------------------------------------------------------

  bool Start(const char* address, USHORT port) override {
    std::unique_lock<std::mutex> lock(state_mu_);
    if (state_ != SS_STOPPED) return Fail(SE_ILLEGAL_STATE);
    if (stop_thread_.joinable()) stop_thread_.join();
    EnSocketError err = net::CheckCommonSettings(worker_count_, max_connections_, reuse_policy_, send_policy_);
    if (err == SE_OK && (accept_count_ < 1 || buffer_size_ < 1 || buffer_size_ > kMaxBufferSize ||
                         listen_queue_ < 1 || listen_queue_ > 0x7fffffffu))
      err = SE_INVALID_PARAM;
    if (err != SE_OK) return Fail(err);
    state_ = SS_STARTING;

    listen_fd_ = net::OpenBoundSocket(SOCK_STREAM, address, port, reuse_policy_, err);
    if (listen_fd_ < 0) return StartFailed(err);
    lock.unlock();
    EnHandleResult prepared = listener_->OnPrepareListen(this, listen_fd_);
    lock.lock();
    if (prepared == HR_ERROR) return StartFailed(SE_SOCKET_PREPARE);
    if (listen(listen_fd_, static_cast<int>(listen_queue_)) != 0) return StartFailed(SE_SOCKET_LISTEN);

    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (epoll_fd_ < 0 || wake_fd_ < 0) return StartFailed(SE_EPOLL_CREATE);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = kListenTag;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev) != 0) return StartFailed(SE_EPOLL_CREATE);
    // Level-triggered and never consumed on quit, so every worker sees the quit.
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) return StartFailed(SE_EPOLL_CREATE);

    if (!PrepareTable()) return StartFailed(SE_INVALID_PARAM);
    quit_.store(false);
    listening_ = true;
    {
      std::lock_guard<std::mutex> lock(pool_mu_);
      poller_active_ = false;
      standby_ = false;
      idle_ = 0;
      handoff_.clear();
    }
    // Settings are copied for the workers: a setter called while running changes nothing.
    run_buffer_size_ = buffer_size_;
    run_events_ = std::min(accept_count_, kMaxEventsPerWait);
    run_no_delay_ = no_delay_;
    run_keepalive_time_ = keepalive_time_;
    run_keepalive_interval_ = keepalive_interval_;
    try {
      for (std::uint32_t i = 0; i < worker_count_; ++i) workers_.emplace_back([this] { WorkerLoop(); });
    } catch (...) {
      quit_.store(true);
      Wake();
      WakeAllWorkers();
      for (auto& t : workers_) t.join();
      workers_.clear();
      return StartFailed(SE_WORKER_THREAD_CREATE);
    }
    state_ = SS_STARTED;
    last_error_ = SE_OK;
    return true;
  }

  bool Stop() override {
    {
      std::lock_guard<std::mutex> lock(state_mu_);
      if (state_ != SS_STARTED) return Fail(SE_ILLEGAL_STATE);
      state_ = SS_STOPPING;
      if (t_worker_of == this) {
        // A worker cannot join itself: finish the stop on a helper thread.
        if (stop_thread_.joinable()) stop_thread_.detach();
        stop_thread_ = std::thread([this] { FinishStop(); });
        return true;
      }
    }
    FinishStop();
    return true;
  }

  bool Wait(std::uint32_t milliseconds) override {
    std::unique_lock<std::mutex> lock(state_mu_);
    auto stopped = [this] { return state_ == SS_STOPPED; };
    if (milliseconds == INFINITE_WAIT) {
      stopped_cv_.wait(lock, stopped);
      return true;
    }
    return stopped_cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), stopped);
  }

  // ---- operations on connections --------------------------------------

  bool Send(CONNID id, const BYTE* data, int length, int offset) override {
    if (data == nullptr || length < 0 || offset < 0) {
      errno = EINVAL;
      return false;
    }
    Conn* c = Lookup(id);
    if (c == nullptr) return NoConnection();
    std::unique_lock<std::mutex> lock(c->mu);
    if (!IsOpenLocked(c, id)) return NoConnection();
    if (length == 0) return true;
    const BYTE* p = data + offset;
    std::size_t n = static_cast<std::size_t>(length);
    // Slices of the read being delivered leave together once all are
    // delivered: one write per destination instead of one per slice, and no
    // copy, since the worker keeps its buffer until then.
    TurnCtx* t = t_turn;
    if (t != nullptr && t->server == this && p >= t->lo && p + n <= t->hi && !c->writing &&
        c->pending_out() == 0) {
      if (c->seg_len == 0 && t->ndirty < TurnCtx::kMaxDirty) {
        c->seg = p;
        c->seg_len = n;
        c->seg_owner = t;
        t->dirty[t->ndirty++] = {c, id};
        return true;
      }
      if (c->seg_len > 0 && c->seg_owner == t && c->seg + c->seg_len == p) {
        c->seg_len += n;
        return true;
      }
    }
    return SendNowLocked(c, lock, p, n);
  }

  bool Disconnect(CONNID id, bool) override {
    Conn* c = Lookup(id);
    if (c == nullptr) return NoConnection();
    std::lock_guard<std::mutex> lock(c->mu);
    if (!IsOpenLocked(c, id)) return NoConnection();
    RequestCloseLocked(c, SO_OP_CLOSE, 0);
    return true;
  }

  bool IsConnected(CONNID id) override {
    Conn* c = Lookup(id);
    if (c == nullptr) return false;
    std::lock_guard<std::mutex> lock(c->mu);
    return IsOpenLocked(c, id);
  }

  bool SetConnectionExtra(CONNID id, void* extra) override {
    Conn* c = Lookup(id);
    if (c == nullptr) return NoConnection();
    std::lock_guard<std::mutex> lock(c->mu);
    if (c->id != id || c->state == ConnState::Free) return NoConnection();
    c->extra = extra;
    return true;
  }

  bool GetConnectionExtra(CONNID id, void** extra) override {
    Conn* c = Lookup(id);
    if (c == nullptr || extra == nullptr) return NoConnection();
    std::lock_guard<std::mutex> lock(c->mu);
    if (c->id != id || c->state == ConnState::Free) return NoConnection();
    *extra = c->extra;
    return true;
  }

  bool GetRemoteAddress(CONNID id, char* address, int& length, USHORT& port) override {
    Conn* c = Lookup(id);
    if (c == nullptr) return NoConnection();
    sockaddr_in remote;
    {
      std::lock_guard<std::mutex> lock(c->mu);
      if (c->id != id || c->state == ConnState::Free) return NoConnection();
      remote = c->remote;
    }
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &remote.sin_addr, text, sizeof(text));
    int needed = static_cast<int>(std::strlen(text)) + 1;
    if (address == nullptr || length < needed) {
      length = needed;
      errno = ENOBUFS;
      return false;
    }
    std::memcpy(address, text, static_cast<std::size_t>(needed));
    length = needed;
    port = ntohs(remote.sin_port);
    return true;
  }

  std::uint32_t GetConnectionCount() override { return conn_count_.load(std::memory_order_acquire); }

  bool PauseReceive(CONNID id, bool pause) override {
    Conn* c = Lookup(id);
    if (c == nullptr) return NoConnection();
    std::lock_guard<std::mutex> lock(c->mu);
    if (!IsOpenLocked(c, id)) return NoConnection();
    if (c->read_paused.load() == pause) return true;
    c->read_paused.store(pause);
    // Pausing takes effect lazily (a paused owner skips its reads); resuming
    // must re-arm, or bytes already waiting would never be read.
    if (!pause && !c->in_turn) ArmLocked(c);
    return true;
  }

  bool GetPendingDataLength(CONNID id, int& length) override {
    Conn* c = Lookup(id);
    if (c == nullptr) return NoConnection();
    std::lock_guard<std::mutex> lock(c->mu);
    if (c->id != id || c->state == ConnState::Free) return NoConnection();
    // Only the queue: bytes being written now, or held back until a delivery
    // turn's slices are delivered, count as written, as a direct write did. A
    // drop of this figure is always followed by OnSend, which flow control
    // relies on: the queue is only emptied by the owner's flush.
    length = static_cast<int>(std::min<std::size_t>(c->pending_out(), 0x7fffffff));
    return true;
  }

  bool HasStarted() override {
    std::lock_guard<std::mutex> lock(state_mu_);
    return state_ == SS_STARTED || state_ == SS_STARTING;
  }
  EnServiceState GetState() override {
    std::lock_guard<std::mutex> lock(state_mu_);
    return state_;
  }
  EnSocketError GetLastError() override { return last_error_.load(); }
  const char* GetLastErrorDesc() override { return SocketErrorDesc(last_error_.load()); }

  // ---- settings --------------------------------------------------------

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
  // ---- helpers of the state --------------------------------------------

  bool Fail(EnSocketError err) {
    last_error_.store(err);
    return false;
  }

  static bool NoConnection() {
    errno = EBADSLT;
    return false;
  }

  // state_mu_ held.
  bool StartFailed(EnSocketError err) {
    int saved = errno;
    CloseFd(epoll_fd_);
    CloseFd(wake_fd_);
    CloseFd(spare_fd_);
    CloseFd(listen_fd_);
    state_ = SS_STOPPED;
    errno = saved;
    return Fail(err);
  }

  static void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }

  void Wake() {
    std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof(one));
  }

  void FinishStop() {
    // No new connection from here on; an accept turn in progress ends first.
    {
      std::lock_guard<std::mutex> lock(accept_mu_);
      listening_ = false;
      if (listen_fd_ >= 0) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
      CloseFd(listen_fd_);
    }
    for (std::uint32_t i = 0; i < capacity_; ++i) {
      Conn* c = slots_[i].load(std::memory_order_acquire);
      if (c == nullptr) continue;
      std::lock_guard<std::mutex> lock(c->mu);
      if (c->state == ConnState::Open && !c->close_requested.load()) RequestCloseLocked(c, SO_OP_CLOSE, 0);
    }
    {
      std::unique_lock<std::mutex> lock(count_mu_);
      count_cv_.wait(lock, [this] { return conn_count_.load() == 0; });
    }
    quit_.store(true);
    Wake();
    WakeAllWorkers();
    for (auto& t : workers_) t.join();
    workers_.clear();
    listener_->OnShutdown(this);
    CloseFd(epoll_fd_);
    CloseFd(wake_fd_);
    CloseFd(spare_fd_);
    {
      std::lock_guard<std::mutex> lock(tasks_mu_);
      close_tasks_.clear();
    }
    std::lock_guard<std::mutex> lock(state_mu_);
    state_ = SS_STOPPED;
    stopped_cv_.notify_all();
  }

  // ---- the slot table --------------------------------------------------

  bool PrepareTable() {
    if (slots_ != nullptr && capacity_ == max_connections_) {
      // Restart: every connection is free again. Slots are handed out in
      // order, so all below next_unused_ hold a connection object.
      std::lock_guard<std::mutex> lock(table_mu_);
      next_unused_ = 0;
      for (std::uint32_t i = 0; i < capacity_; ++i)
        if (slots_[i].load() != nullptr) next_unused_ = i + 1;
      free_slots_.clear();
      for (std::uint32_t i = next_unused_; i-- > 0;) free_slots_.push_back(i);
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

  void FreeTable() {
    if (slots_ == nullptr) return;
    for (std::uint32_t i = 0; i < capacity_; ++i) delete slots_[i].load();
    std::free(slots_);
    slots_ = nullptr;
    capacity_ = 0;
  }

  Conn* Lookup(CONNID id) const {
    if (id == 0 || slots_ == nullptr) return nullptr;
    std::uint64_t slot = (id - 1) % capacity_;
    return slots_[slot].load(std::memory_order_acquire);
  }

  // A free slot's connection, or null when the table is full.
  Conn* TakeSlot() {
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

  void ReleaseSlot(std::uint32_t slot) {
    std::lock_guard<std::mutex> lock(table_mu_);
    free_slots_.push_back(slot);
  }

  static bool IsOpenLocked(const Conn* c, CONNID id) {
    return c->id == id && c->state == ConnState::Open && !c->close_requested.load();
  }

  // ---- arming and closing (connection mutex held) -----------------------

  std::uint32_t WantedEvents(const Conn* c) const {
    // A paused connection still watches for its peer's end: that read is
    // bounded by the socket buffer and must not wait for a resume.
    std::uint32_t ev = EPOLLONESHOT;
    ev |= c->read_paused.load() ? EPOLLRDHUP : EPOLLIN;
    if (c->pending_out() > 0) ev |= EPOLLOUT;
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

  // The close itself runs on the worker that owns the connection: now, if a
  // worker holds its turn (it checks on the way out), or through a task.
  void RequestCloseLocked(Conn* c, EnSocketOperation op, int err) {
    if (c->close_requested.load()) return;
    c->close_op = op;
    c->close_err = err;
    c->close_requested.store(true);
    if (!c->in_turn) {
      {
        std::lock_guard<std::mutex> lock(tasks_mu_);
        close_tasks_.push_back(c->id);
      }
      Wake();
    }
  }

  // ---- writing (connection mutex held on entry and exit) ----------------

  // Bytes deferred by another worker become queued bytes: that worker may
  // reuse its buffer as soon as it finds them gone.
  void AdoptSegmentLocked(Conn* c) {
    if (c->seg_len == 0) return;
    c->out.insert(c->out.end(), c->seg, c->seg + c->seg_len);
    ClearSegment(c);
  }

  static void ClearSegment(Conn* c) {
    c->seg = nullptr;
    c->seg_len = 0;
    c->seg_owner = nullptr;
  }

  // Writes now when nothing is queued, otherwise queues behind.
  bool SendNowLocked(Conn* c, std::unique_lock<std::mutex>& lock, const BYTE* p, std::size_t n) {
    if (c->seg_len > 0 && c->seg_owner != t_turn) AdoptSegmentLocked(c);
    if (!c->writing && c->pending_out() == 0) {
      iovec iov[2];
      int count = 0;
      if (c->seg_len > 0) iov[count++] = {const_cast<BYTE*>(c->seg), c->seg_len};  // our own, still valid
      iov[count++] = {const_cast<BYTE*>(p), n};
      ClearSegment(c);
      return WriteLocked(c, lock, iov, count);
    }
    AdoptSegmentLocked(c);
    c->out.insert(c->out.end(), p, p + n);
    if (!c->writing) WantOutputLocked(c);
    return true;
  }

  // Writes bytes that are not queued, without holding the mutex during the
  // system call, so that the connection's own worker and other senders do
  // not wait for it. What the kernel does not take is queued in front of
  // anything queued meanwhile. Only while out is empty and nobody writes.
  bool WriteLocked(Conn* c, std::unique_lock<std::mutex>& lock, iovec* iov, int count) {
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) total += iov[i].iov_len;
    c->writing = true;
    const int fd = c->fd;
    lock.unlock();
    int err;
    const std::size_t written = WriteIov(fd, iov, count, err);
    lock.lock();
    c->writing = false;
    if (err != 0 && err != EAGAIN) {
      RequestCloseLocked(c, SO_OP_SEND, err);
      errno = err;
      return false;
    }
    if (written < total) {
      auto at = c->out.begin() + static_cast<std::ptrdiff_t>(c->out_pos);
      for (int i = 0; i < count; ++i) {
        if (iov[i].iov_len == 0) continue;
        const BYTE* b = static_cast<const BYTE*>(iov[i].iov_base);
        at = c->out.insert(at, b, b + iov[i].iov_len) + static_cast<std::ptrdiff_t>(iov[i].iov_len);
      }
    }
    if (c->pending_out() > 0) WantOutputLocked(c);
    return true;
  }

  // Queued bytes wait for the connection's owner: now, if a worker holds the
  // turn (it flushes on the way out), or after a writable event.
  void WantOutputLocked(Conn* c) {
    if (!c->in_turn && !(c->armed & EPOLLOUT)) ArmLocked(c);
  }

  // The calling worker's deferred bytes go out, one write per connection.
  void FlushDeferred(TurnCtx* t) {
    for (int i = 0; i < t->ndirty; ++i) {
      Conn* c = t->dirty[i].conn;
      std::unique_lock<std::mutex> lock(c->mu);
      if (c->id != t->dirty[i].id || c->state != ConnState::Open || c->seg_len == 0 || c->seg_owner != t) continue;
      iovec iov{const_cast<BYTE*>(c->seg), c->seg_len};
      ClearSegment(c);
      WriteLocked(c, lock, &iov, 1);
    }
    t->ndirty = 0;
  }

  // The caller owns the turn; the mutex is not held.
  void CloseConn(Conn* c) {
    CONNID id;
    EnSocketOperation op;
    int err;
    bool silent;
    {
      std::unique_lock<std::mutex> lock(c->mu);
      c->state = ConnState::Closing;  // no new writer from here on
      // A write in progress is one non-blocking call: let it finish before
      // the descriptor number can be reused.
      while (c->writing) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
      }
      // Deferred bytes were as good as written when Send took them.
      if (c->seg_len > 0) {
        iovec iov{const_cast<BYTE*>(c->seg), c->seg_len};
        int ignored;
        WriteIov(c->fd, &iov, 1, ignored);
        ClearSegment(c);
      }
      id = c->id;
      op = c->close_op;
      err = c->close_err;
      silent = c->silent_close;
      // Closing the descriptor also takes it out of epoll; an event already
      // taken by another worker finds the connection closing and is dropped.
      CloseFd(c->fd);
      c->registered = false;
      c->out.clear();
      c->out.shrink_to_fit();
      c->out_pos = 0;
    }
    if (!silent) listener_->OnClose(this, id, op, err);
    {
      std::lock_guard<std::mutex> lock(c->mu);
      c->extra = nullptr;
      c->state = ConnState::Free;
      c->id = 0;
      ++c->generation;
      c->in_turn = false;
      c->silent_close = false;
      c->pending_ev = 0;
      c->armed = 0;
      c->close_requested.store(false);
      c->read_paused.store(false);
    }
    ReleaseSlot(c->slot);
    if (conn_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard<std::mutex> lock(count_mu_);
      count_cv_.notify_all();
    }
  }

  // ---- the workers -----------------------------------------------------

  // One worker at a time waits in epoll_wait and handles the first event it
  // gets itself; the rest of a batch goes to idle workers. An event that
  // comes while the waiting worker is busy waits a moment for it instead of
  // waking another worker: in a relay the answer to what a worker just sent
  // usually comes back to the same thread, which saves a wake-up and a hop
  // between processors per message.
  void WorkerLoop() {
    t_worker_of = this;
    TurnCtx turn;
    turn.server = this;
    t_turn = &turn;
    std::vector<epoll_event> events(run_events_);
    // The receive buffer belongs to the worker: an idle connection holds none.
    std::unique_ptr<BYTE[]> buffer(new BYTE[std::max<std::size_t>(kReadChunk, run_buffer_size_)]);
    const std::size_t buffer_len = std::max<std::size_t>(kReadChunk, run_buffer_size_);
    std::unique_lock<std::mutex> pool(pool_mu_);
    while (!quit_.load(std::memory_order_acquire)) {
      if (!handoff_.empty()) {
        epoll_event ev = handoff_.back();
        handoff_.pop_back();
        pool.unlock();
        Dispatch(ev, buffer.get(), buffer_len);
        pool.lock();
        continue;
      }
      if (poller_active_) {
        ++idle_;
        if (!standby_) {
          // Nobody waits in epoll while the waiting worker runs a callback:
          // one idle worker looks now and then, so a callback that blocks
          // does not hold up every other connection.
          standby_ = true;
          pool_cv_.wait_for(pool, kStandbyLook);
          standby_ = false;
        } else {
          pool_cv_.wait(pool);
        }
        --idle_;
        continue;
      }
      poller_active_ = true;
      pool.unlock();
      int n = epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), -1);
      const int err = errno;
      pool.lock();
      poller_active_ = false;
      if (n < 0) {
        if (err == EINTR) continue;
        break;
      }
      if (n == 0) continue;
      for (int i = n - 1; i >= 1; --i) handoff_.push_back(events[i]);
      for (int k = std::min(n - 1, idle_); k > 0; --k) pool_cv_.notify_one();
      pool.unlock();
      Dispatch(events[0], buffer.get(), buffer_len);
      pool.lock();
    }
    pool.unlock();
    t_turn = nullptr;
    t_worker_of = nullptr;
  }

  void Dispatch(const epoll_event& ev, BYTE* buffer, std::size_t buffer_len) {
    if (quit_.load(std::memory_order_acquire)) return;
    std::uint64_t tag = ev.data.u64;
    if (tag == kWakeTag) {
      RunCloseTasks();
    } else if (tag == kListenTag) {
      AcceptTurn();
    } else {
      OnConnEvent(tag, ev.events, buffer, buffer_len);
    }
  }

  // A turn that keeps streaming can last a while: an idle worker takes over
  // the waiting, so other connections are not held up meanwhile.
  void LendPoller() {
    std::lock_guard<std::mutex> lock(pool_mu_);
    if (!poller_active_ && idle_ > 0) pool_cv_.notify_one();
  }

  // Workers waiting for work see the quit.
  void WakeAllWorkers() {
    { std::lock_guard<std::mutex> lock(pool_mu_); }
    pool_cv_.notify_all();
  }

  void RunCloseTasks() {
    std::uint64_t count;
    (void)!read(wake_fd_, &count, sizeof(count));
    std::vector<CONNID> tasks;
    {
      std::lock_guard<std::mutex> lock(tasks_mu_);
      tasks.swap(close_tasks_);
    }
    if (tasks.size() > 1) LendPoller();
    for (CONNID id : tasks) {
      Conn* c = Lookup(id);
      if (c == nullptr) continue;
      {
        std::lock_guard<std::mutex> lock(c->mu);
        // A worker in its turn closes the connection itself on the way out.
        if (c->id != id || c->state != ConnState::Open || c->in_turn) continue;
        c->in_turn = true;
      }
      CloseConn(c);
    }
  }

  void AcceptTurn() {
    std::lock_guard<std::mutex> lock(accept_mu_);
    if (!listening_) return;
    for (std::uint32_t i = 0; i < kMaxAcceptPerTurn; ++i) {
      sockaddr_in remote{};
      socklen_t len = sizeof(remote);
      int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&remote), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if ((errno == EMFILE || errno == ENFILE) && spare_fd_ >= 0) {
          // Out of descriptors: take the connection with the spare one and
          // drop it, instead of leaving it queued to wake us again at once.
          CloseFd(spare_fd_);
          int dropped = accept(listen_fd_, nullptr, nullptr);
          if (dropped >= 0) close(dropped);
          spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
          // accept4 fails this way before it looks at the queue: stop once the queue is empty.
          if (dropped < 0) break;
          continue;
        }
        break;  // EAGAIN, or an error we cannot act on
      }
      if (i == 1) LendPoller();  // a burst of connections
      AcceptOne(fd, remote);
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = kListenTag;
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &ev);
  }

  void AcceptOne(int fd, const sockaddr_in& remote) {
    Conn* c = TakeSlot();
    if (c == nullptr) {  // over the connection limit: closed at once, no callback
      close(fd);
      return;
    }
    ConfigureSocket(fd);
    CONNID id;
    {
      std::lock_guard<std::mutex> lock(c->mu);
      c->id = id = c->generation * capacity_ + c->slot + 1;
      c->fd = fd;
      c->remote = remote;
      c->state = ConnState::Open;
      c->in_turn = true;  // the accepting worker owns it until it is armed
      c->registered = false;
      c->silent_close = false;
      c->extra = nullptr;
      c->pending_ev = 0;
      c->close_requested.store(false);
      c->read_paused.store(false);
    }
    conn_count_.fetch_add(1, std::memory_order_acq_rel);
    auto client = reinterpret_cast<UINT_PTR>(&remote);
    if (listener_->OnAccept(this, id, client) == HR_ERROR || listener_->OnHandShake(this, id) == HR_ERROR) {
      {
        std::lock_guard<std::mutex> lock(c->mu);
        c->silent_close = true;
      }
      CloseConn(c);
      return;
    }
    std::unique_lock<std::mutex> lock(c->mu);
    EndTurnLocked(c, lock);
  }

  void ConfigureSocket(int fd) const {
    int on = 1;
    if (run_no_delay_) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (run_keepalive_time_ > 0) {
      int idle = static_cast<int>(std::max<std::uint32_t>(1, run_keepalive_time_ / 1000));
      int interval = static_cast<int>(std::max<std::uint32_t>(1, run_keepalive_interval_ / 1000));
      int probes = kKeepAliveProbes;
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes));
    }
  }

  void OnConnEvent(CONNID id, std::uint32_t events, BYTE* buffer, std::size_t buffer_len) {
    Conn* c = Lookup(id);
    if (c == nullptr) return;
    TurnCtx* t = t_turn;
    std::unique_lock<std::mutex> lock(c->mu);
    if (c->id != id || c->state != ConnState::Open) return;
    c->pending_ev |= events;
    if (c->in_turn) return;  // its owner runs another round for these events
    c->in_turn = true;
    c->armed = 0;  // the one-shot event disarmed it
    bool close = false;
    for (;;) {
      std::uint32_t ev = std::exchange(c->pending_ev, 0);
      if (c->close_requested.load()) {
        close = true;
        break;
      }
      if ((ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && c->pending_out() > 0) FlushLocked(c, lock);
      // The end of the peer is read even while paused: the read reports it.
      bool readable = (ev & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) || ((ev & EPOLLIN) && !c->read_paused.load());
      if (readable && !c->close_requested.load()) {
        lock.unlock();
        ReadTurn(c, id, buffer, buffer_len, t);
        // The bytes leave before the re-arm: an answer they cause waits in
        // epoll for this worker rather than for the system call.
        if (t->ndirty > 0) FlushDeferred(t);
        lock.lock();
      }
      if (c->pending_ev != 0) continue;
      // The end of the turn: flush what callbacks queued, then re-arm.
      if (!c->close_requested.load() && c->pending_out() > 0) FlushLocked(c, lock);
      if (c->close_requested.load()) {
        close = true;
        break;
      }
      if (c->pending_ev != 0) continue;
      if (!c->registered) {
        c->in_turn = false;
        ArmLocked(c);
        break;
      }
      // Re-armed without the mutex, so that senders to this connection do not
      // wait for the system call. The turn is still ours: an event that fires
      // meanwhile is left to us, and a change of the wanted events (bytes
      // queued, reading resumed) is armed again.
      const std::uint32_t mask = WantedEvents(c);
      epoll_event e{};
      e.events = mask;
      e.data.u64 = c->id;
      const int fd = c->fd;
      lock.unlock();
      epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &e);
      lock.lock();
      c->armed = mask;
      if (c->pending_ev != 0) {
        c->armed = 0;
        continue;
      }
      if (c->close_requested.load() || WantedEvents(c) != mask) continue;
      c->in_turn = false;
      break;
    }
    lock.unlock();
    if (close) CloseConn(c);
    if (t != nullptr && t->ndirty > 0) FlushDeferred(t);
  }

  // Ends the accepting worker's turn: closes the connection if asked,
  // otherwise flushes what callbacks queued and arms the socket.
  void EndTurnLocked(Conn* c, std::unique_lock<std::mutex>& lock) {
    if (!c->close_requested.load() && c->pending_out() > 0) FlushLocked(c, lock);
    if (c->close_requested.load()) {
      lock.unlock();
      CloseConn(c);
      return;
    }
    c->in_turn = false;
    ArmLocked(c);
  }

  // The owner writes queued bytes; the mutex is held on entry and exit, not
  // during the system call: the queue is taken out meanwhile, and what other
  // threads queue then goes behind what is left of it. OnSend reports what
  // left the queue, without the mutex.
  void FlushLocked(Conn* c, std::unique_lock<std::mutex>& lock) {
    std::size_t written = 0;
    while (c->pending_out() > 0 && !c->writing && written < kMaxWritePerTurn) {
      std::vector<BYTE> batch;
      batch.swap(c->out);
      std::size_t pos = std::exchange(c->out_pos, 0);
      const std::size_t len = std::min(batch.size() - pos, kMaxWritePerTurn - written);
      iovec iov{batch.data() + pos, len};
      c->writing = true;
      const int fd = c->fd;
      lock.unlock();
      int err;
      const std::size_t w = WriteIov(fd, &iov, 1, err);
      lock.lock();
      c->writing = false;
      if (err != 0 && err != EAGAIN) {
        RequestCloseLocked(c, SO_OP_SEND, err);
        c->out.clear();
        c->out_pos = 0;
        return;
      }
      written += w;
      pos += w;
      if (c->out.empty()) {
        c->out.swap(batch);
        c->out_pos = pos;
      } else {
        batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(pos));
        batch.insert(batch.end(), c->out.begin() + static_cast<std::ptrdiff_t>(c->out_pos), c->out.end());
        c->out.swap(batch);
        c->out_pos = 0;
      }
      if (w < len) break;  // the socket is full
    }
    if (c->pending_out() == 0) {
      c->out.clear();
      c->out_pos = 0;
      if (c->out.capacity() > kKeptSendCapacity) c->out.shrink_to_fit();
    } else if (c->out_pos > c->out.size() / 2) {
      // Keep the unsent tail at the front so the buffer does not creep.
      c->out.erase(c->out.begin(), c->out.begin() + static_cast<std::ptrdiff_t>(c->out_pos));
      c->out_pos = 0;
    }
    if (written > 0) {
      CONNID id = c->id;
      lock.unlock();
      listener_->OnSend(this, id, nullptr, static_cast<int>(written));
      lock.lock();
    }
  }

  // Reads and delivers; the caller owns the turn and does not hold the mutex.
  // Sends the slices cause may stay deferred in the worker's context: they
  // are written before the buffer is read into again, the last ones by the
  // caller.
  void ReadTurn(Conn* c, CONNID id, BYTE* buffer, std::size_t buffer_len, TurnCtx* t) {
    const std::size_t slice = run_buffer_size_;
    std::size_t total = 0;
    while (total < kMaxReadPerTurn) {
      if (t->ndirty > 0) FlushDeferred(t);
      ssize_t n = recv(c->fd, buffer, buffer_len, 0);
      if (n > 0) {
        t->lo = buffer;
        t->hi = buffer + n;
        bool stop = false;
        for (std::size_t off = 0; off < static_cast<std::size_t>(n); off += slice) {
          int len = static_cast<int>(std::min(slice, static_cast<std::size_t>(n) - off));
          errno = 0;
          if (listener_->OnReceive(this, id, buffer + off, len) == HR_ERROR) {
            int err = errno != 0 ? errno : ECANCELED;
            std::lock_guard<std::mutex> lock(c->mu);
            RequestCloseLocked(c, SO_OP_RECEIVE, err);
            stop = true;
            break;
          }
          if (c->close_requested.load()) {
            stop = true;
            break;
          }
        }
        t->lo = t->hi = nullptr;
        if (stop) return;
        total += static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) < buffer_len || c->read_paused.load()) return;
        if (total == static_cast<std::size_t>(n)) LendPoller();
      } else if (n == 0) {
        std::lock_guard<std::mutex> lock(c->mu);
        RequestCloseLocked(c, SO_OP_CLOSE, 0);
        return;
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return;
      } else {
        int err = errno;
        std::lock_guard<std::mutex> lock(c->mu);
        RequestCloseLocked(c, SO_OP_RECEIVE, err);
        return;
      }
    }
  }

  ITcpServerListener* listener_;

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
  // Settings as the running server uses them.
  std::uint32_t run_buffer_size_ = 4096;
  std::uint32_t run_events_ = 300;
  bool run_no_delay_ = false;
  std::uint32_t run_keepalive_time_ = 0;
  std::uint32_t run_keepalive_interval_ = 0;

  std::mutex state_mu_;
  std::condition_variable stopped_cv_;
  EnServiceState state_ = SS_STOPPED;
  std::atomic<EnSocketError> last_error_{SE_OK};
  std::thread stop_thread_;

  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  int spare_fd_ = -1;
  std::mutex accept_mu_;  // the accept turn and the listening socket's close
  bool listening_ = false;
  std::atomic<bool> quit_{false};
  std::vector<std::thread> workers_;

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

}  // namespace

ITcpServer* HP_Create_TcpServer(ITcpServerListener* listener) { return new CTcpServer(listener); }
void HP_Destroy_TcpServer(ITcpServer* server) { delete server; }
