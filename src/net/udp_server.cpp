// The UDP server on epoll: one socket, connections emulated per remote address.
//
// Workers share one epoll instance. The socket is edge-triggered, so every
// arrival wakes a free worker and several workers read at once; each reads a
// bounded batch and handles every datagram itself (address lookup, accept,
// control datagrams, delivery), so a datagram costs one recvfrom and no hand-off.
// A datagram that ends its connection (close notification, oversized) first
// waits until every other worker that was reading, or held a datagram not yet
// queued on its connection, has moved on: otherwise a peer's last datagram,
// read just before its goodbye but handled after it, would open a new
// connection for an address that has just left.
// Work that must happen elsewhere (send turns, queued closes, delivery beyond
// a turn's 30 datagrams) is a task: on one of our workers it runs on that worker
// once the current callback has returned; from any other thread it goes to the
// shared queue and a semaphore eventfd wakes one worker per task.
//
// A connection's record has two reader-writer locks: delivery and send turns
// hold them for reading, the close takes both for writing, so OnClose follows
// every running OnReceive/OnSend and the valid flag is cleared exactly once.
// Records and datagram buffers are pooled and never freed while the server
// exists; every use re-checks the record's id, so a stale id or a record
// recycled for a newer connection is never mistaken for the one asked for.
//
// The socket descriptor is only closed once the workers are joined: the Stop
// step that "closes the socket" ends reading and sending, and the number
// cannot be reused by another open while a worker might still use it.
#include "net/udp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/server_common.h"

namespace {

constexpr std::uint64_t kSocketTag = 1;
constexpr std::uint64_t kTaskTag = 2;
constexpr std::uint64_t kQuitTag = 3;
constexpr int kDeliverPerTurn = 30;
constexpr int kSendPerTurn = 50;
// Datagrams one worker reads before it lets the next free worker continue.
constexpr int kReadBatch = 64;
constexpr int kEventsPerWait = 16;
constexpr std::uint32_t kGenerations = 256;  // generations are 8 bits
constexpr auto kStopNotifyWait = std::chrono::milliseconds(30);
constexpr auto kStopSocketWait = std::chrono::milliseconds(70);
constexpr auto kStopPollInterval = std::chrono::milliseconds(50);

// A datagram; the payload follows the header in the same allocation.
struct Buf {
  Buf* next = nullptr;
  int len = 0;
  BYTE* data() { return reinterpret_cast<BYTE*>(this + 1); }
};

// FIFO threaded through the buffers themselves: queueing never allocates.
struct BufQueue {
  Buf* head = nullptr;
  Buf* tail = nullptr;
  bool empty() const { return head == nullptr; }
  void push_back(Buf* b) {
    b->next = nullptr;
    if (tail != nullptr) tail->next = b; else head = b;
    tail = b;
  }
  void push_front(Buf* b) {
    b->next = head;
    head = b;
    if (tail == nullptr) tail = b;
  }
  Buf* pop() {
    Buf* b = head;
    if (b != nullptr) {
      head = b->next;
      if (head == nullptr) tail = nullptr;
      b->next = nullptr;
    }
    return b;
  }
  // Hands the whole chain over and leaves the queue empty.
  Buf* take_all() {
    Buf* b = head;
    head = tail = nullptr;
    return b;
  }
};

class BufPool {
 public:
  ~BufPool() { FreeAll(); }

  // Buffers of another size are useless: drop them (called while nothing is in use).
  void SetCapacity(std::size_t capacity) {
    std::lock_guard<std::mutex> lock(mu_);
    if (capacity == capacity_) return;
    FreeLocked();
    capacity_ = capacity;
  }

  Buf* Get() {
    std::size_t capacity;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (free_ != nullptr) {
        Buf* b = free_;
        free_ = b->next;
        b->next = nullptr;
        return b;
      }
      capacity = capacity_;
    }
    return new (::operator new(sizeof(Buf) + capacity)) Buf();  // only while warming up
  }

  void Put(Buf* b) {
    std::lock_guard<std::mutex> lock(mu_);
    b->next = free_;
    free_ = b;
  }

  void PutChain(Buf* b) {
    while (b != nullptr) {
      Buf* next = b->next;
      Put(b);
      b = next;
    }
  }

  void FreeAll() {
    std::lock_guard<std::mutex> lock(mu_);
    FreeLocked();
  }

 private:
  void FreeLocked() {
    while (free_ != nullptr) {
      Buf* next = free_->next;
      ::operator delete(free_);
      free_ = next;
    }
  }

  std::mutex mu_;
  Buf* free_ = nullptr;
  std::size_t capacity_ = kUdpDefaultMaxDatagram;
};

struct Conn {
  std::mutex mu;  // guards the plain fields below
  // Written under mu (and, at accept and close, under the turn locks); read lock-free for checks.
  std::atomic<CONNID> id{0};
  std::atomic<bool> connected{false};  // cleared when the close begins
  std::atomic<bool> valid{false};      // cleared once, by the close that wins
  std::shared_mutex deliver_lock;
  std::shared_mutex send_lock;
  std::uint32_t slot = 0;
  std::uint64_t key = 0;
  sockaddr_in remote{};
  void* extra = nullptr;
  BufQueue received;
  BufQueue to_send;
  std::size_t pending_bytes = 0;
  bool send_scheduled = false;  // one send turn at a time keeps call order
  bool stop_close_queued = false;
  std::time_t accept_time = 0;
};

struct CloseCause {
  EnSocketOperation op;
  int err;
  bool notify;  // send a close notification to the peer
  bool silent;  // no OnClose (refused at accept or hand-shake)
};

struct Task {
  enum Kind : std::uint8_t { Deliver, SendTurn, Close } kind = Deliver;
  Conn* conn = nullptr;
  CONNID id = 0;
  CloseCause cause{SO_OP_CLOSE, 0, false, false};
};

// A growable ring: once it has grown to the peak, pushing never allocates.
class TaskRing {
 public:
  bool empty() const { return count_ == 0; }
  void push(const Task& t) {
    if (count_ == buf_.size()) Grow();
    buf_[(head_ + count_) % buf_.size()] = t;
    ++count_;
  }
  Task pop() {
    Task t = buf_[head_];
    head_ = (head_ + 1) % buf_.size();
    --count_;
    return t;
  }
  void clear() { head_ = count_ = 0; }

 private:
  void Grow() {
    std::vector<Task> bigger(std::max<std::size_t>(16, buf_.size() * 2));
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = buf_[(head_ + i) % buf_.size()];
    buf_.swap(bigger);
    head_ = 0;
  }
  std::vector<Task> buf_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

class CUdpServer;

struct WorkerCtx {
  CUdpServer* owner;
  std::size_t index;          // this worker's place in busy_
  TaskRing local;             // tasks raised on this worker, run after the current callback
  Buf* read_buf = nullptr;    // reused until a datagram is queued in it
  std::vector<Task> waiters;  // scratch for resuming blocked send turns
};

thread_local WorkerCtx* t_udp_worker = nullptr;

std::uint64_t AddressKey(const sockaddr_in& a) {
  // Family, port and address: the first 8 bytes of the IPv4 socket address.
  std::uint64_t key;
  std::memcpy(&key, &a, sizeof(key));
  return key;
}

class CUdpServer final : public IUdpServer {
 public:
  explicit CUdpServer(IUdpServerListener* listener) : listener_(listener) {}

  ~CUdpServer() override {
    if (GetState() == SS_STARTED) Stop();
    if (stop_thread_.joinable()) stop_thread_.join();
    for (Conn* c : all_conns_) delete c;
    std::free(slots_);
    std::free(gens_);
  }

  // ---- lifecycle -------------------------------------------------------

  bool Start(const char* address, USHORT port) override {
    std::unique_lock<std::mutex> lock(state_mu_);
    if (state_ != SS_STOPPED) return Fail(SE_ILLEGAL_STATE);
    if (stop_thread_.joinable()) stop_thread_.join();
    EnSocketError err = net::CheckCommonSettings(workers_, max_connections_, reuse_policy_, send_policy_);
    if (err == SE_OK && (max_datagram_ < 1 || max_datagram_ > 65536)) err = SE_INVALID_PARAM;
    if (err == SE_OK && detect_interval_ != 0 && detect_interval_ < 1000) err = SE_INVALID_PARAM;
    if (err != SE_OK) return Fail(err);
    state_ = SS_STARTING;
    fd_ = net::OpenBoundSocket(SOCK_DGRAM, address, port, reuse_policy_, err);
    if (fd_ < 0) return StartFailed(err);
    lock.unlock();
    EnHandleResult prepared = listener_->OnPrepareListen(this, fd_);
    lock.lock();
    if (prepared == HR_ERROR) return StartFailed(SE_SOCKET_PREPARE);

    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    task_fd_ = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
    quit_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_fd_ < 0 || task_fd_ < 0 || quit_fd_ < 0) return StartFailed(SE_EPOLL_CREATE);
    // Level-triggered: the task count wakes one worker per task; quit is never
    // consumed, so every worker sees it.
    if (!Register(task_fd_, EPOLLIN, kTaskTag) || !Register(quit_fd_, EPOLLIN, kQuitTag))
      return StartFailed(SE_EPOLL_CREATE);
    if (!PrepareTable()) return StartFailed(SE_INVALID_PARAM);
    pool_.SetCapacity(max_datagram_);
    run_max_datagram_.store(max_datagram_, std::memory_order_relaxed);
    socket_open_.store(true, std::memory_order_release);
    try {
      busy_ = std::make_unique<std::atomic<std::uint64_t>[]>(workers_);
      busy_count_ = workers_;
      for (std::uint32_t i = 0; i < workers_; ++i) worker_threads_.emplace_back([this, i] { WorkerLoop(i); });
    } catch (...) {
      StopWorkers();
      return StartFailed(SE_WORKER_THREAD_CREATE);
    }
    {
      std::lock_guard<std::mutex> wl(waiters_mu_);
      out_armed_ = false;
      if (!Register(fd_, EPOLLIN | EPOLLET, kSocketTag)) {
        StopWorkers();
        return StartFailed(SE_EPOLL_CREATE);
      }
    }
    state_ = SS_STARTED;
    last_error_.store(SE_OK);
    return true;
  }

  bool Stop() override {
    {
      std::lock_guard<std::mutex> lock(state_mu_);
      if (state_ != SS_STARTED) return Fail(SE_ILLEGAL_STATE);
      state_ = SS_STOPPING;
      if (t_udp_worker != nullptr && t_udp_worker->owner == this) {
        // A worker cannot join itself: the stop continues on a helper thread.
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
    if (data == nullptr || offset < 0 || length < 1 ||
        static_cast<std::uint32_t>(length) > run_max_datagram_.load(std::memory_order_relaxed)) {
      errno = EINVAL;
      return false;
    }
    Conn* c = Lookup(id);
    if (c == nullptr) return NoConnection();
    Buf* b = pool_.Get();
    std::memcpy(b->data(), data + offset, static_cast<std::size_t>(length));
    b->len = length;
    bool schedule;
    {
      std::lock_guard<std::mutex> lock(c->mu);
      if (c->id.load() != id || !c->connected.load()) {
        b->next = nullptr;
        pool_.Put(b);
        return NoConnection();
      }
      c->to_send.push_back(b);
      c->pending_bytes += static_cast<std::size_t>(length);
      schedule = !c->send_scheduled;
      c->send_scheduled = true;
    }
    if (schedule) Schedule(Task{Task::SendTurn, c, id, {}});
    return true;
  }

  bool Disconnect(CONNID id, bool) override {
    Conn* c = Lookup(id);
    if (c == nullptr) return NoConnection();
    {
      std::lock_guard<std::mutex> lock(c->mu);
      if (c->id.load() != id || !c->connected.load()) return NoConnection();
      // Closing from here on: a second Disconnect or a Send fails.
      c->connected.store(false);
    }
    Schedule(Task{Task::Close, c, id, {SO_OP_CLOSE, 0, true, false}});
    return true;
  }

  bool IsConnected(CONNID id) override {
    Conn* c = Lookup(id);
    if (c == nullptr) return false;
    std::lock_guard<std::mutex> lock(c->mu);
    return c->id.load() == id && c->connected.load();
  }

  bool SetConnectionExtra(CONNID id, void* extra) override {
    Conn* c = Lookup(id);
    if (c == nullptr) return NoConnection();
    std::lock_guard<std::mutex> lock(c->mu);
    if (c->id.load() != id) return NoConnection();
    c->extra = extra;
    return true;
  }

  bool GetConnectionExtra(CONNID id, void** extra) override {
    Conn* c = Lookup(id);
    if (c == nullptr || extra == nullptr) return NoConnection();
    std::lock_guard<std::mutex> lock(c->mu);
    if (c->id.load() != id) return NoConnection();
    *extra = c->extra;
    return true;
  }

  bool GetRemoteAddress(CONNID id, char* address, int& length, USHORT& port) override {
    Conn* c = Lookup(id);
    if (c == nullptr) return NoConnection();
    sockaddr_in remote;
    {
      std::lock_guard<std::mutex> lock(c->mu);
      if (c->id.load() != id) return NoConnection();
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

  std::uint32_t GetConnectionCount() override { return used_.load(std::memory_order_acquire); }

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

  // ---- settings: checked and taken by the next Start --------------------

  void SetDetectAttempts(std::uint32_t v) override { detect_attempts_ = v; }
  void SetDetectInterval(std::uint32_t v) override { detect_interval_ = v; }
  void SetMarkSilence(bool v) override { mark_silence_ = v; }
  void SetMaxConnectionCount(std::uint32_t v) override { max_connections_ = v; }
  void SetReuseAddressPolicy(std::uint32_t v) override { reuse_policy_ = v; }
  void SetSendPolicy(std::uint32_t v) override { send_policy_ = v; }
  void SetWorkerThreadCount(std::uint32_t v) override { workers_ = v; }
  void SetMaxDatagramSize(std::uint32_t v) override { max_datagram_ = v; }

  std::uint32_t GetDetectAttempts() override { return detect_attempts_; }
  std::uint32_t GetDetectInterval() override { return detect_interval_; }
  bool IsMarkSilence() override { return mark_silence_; }
  std::uint32_t GetMaxConnectionCount() override { return max_connections_; }
  std::uint32_t GetReuseAddressPolicy() override { return reuse_policy_; }
  std::uint32_t GetSendPolicy() override { return send_policy_; }
  std::uint32_t GetWorkerThreadCount() override { return workers_; }
  std::uint32_t GetMaxDatagramSize() override { return max_datagram_; }

 private:
  // ---- state helpers ---------------------------------------------------

  bool Fail(EnSocketError err) {
    last_error_.store(err);
    return false;
  }

  static bool NoConnection() {
    errno = EBADSLT;
    return false;
  }

  static void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }

  // state_mu_ held.
  bool StartFailed(EnSocketError err) {
    int saved = errno;
    socket_open_.store(false);
    CloseFd(epoll_fd_);
    CloseFd(task_fd_);
    CloseFd(quit_fd_);
    CloseFd(fd_);
    state_ = SS_STOPPED;
    errno = saved;
    return Fail(err);
  }

  bool Register(int fd, std::uint32_t events, std::uint64_t tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  // waiters_mu_ held. Re-arming an edge-triggered descriptor reports it again
  // if it is still ready, which is how a bounded reader hands on the rest.
  void RearmSocketLocked() {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET | (out_armed_ ? EPOLLOUT : 0u);
    ev.data.u64 = kSocketTag;
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd_, &ev);
  }

  void StopWorkers() {
    std::uint64_t one = 1;
    (void)!write(quit_fd_, &one, sizeof(one));
    for (auto& t : worker_threads_) t.join();
    worker_threads_.clear();
  }

  void FinishStop() {
    // 1: every valid connection hears of the stop once.
    for (std::uint32_t i = 0; i < limit_; ++i) {
      Conn* c = slots_[i].load(std::memory_order_acquire);
      if (c == nullptr) continue;
      sockaddr_in to;
      {
        std::lock_guard<std::mutex> lock(c->mu);
        if (c->id.load() == 0 || !c->valid.load()) continue;
        to = c->remote;
      }
      SendControl(to, s_szUdpCloseNotify, sizeof(s_szUdpCloseNotify));
    }
    std::this_thread::sleep_for(kStopNotifyWait);
    // 2: no more reading, accepting or sending.
    {
      std::lock_guard<std::mutex> lock(accept_mu_);
      accepting_ = false;
      socket_open_.store(false, std::memory_order_release);
    }
    {
      std::lock_guard<std::mutex> lock(waiters_mu_);
      epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd_, nullptr);
    }
    std::this_thread::sleep_for(kStopSocketWait);
    // 3: close what is left; an accept that was under way shows up in a later round.
    for (;;) {
      for (std::uint32_t i = 0; i < limit_; ++i) {
        Conn* c = slots_[i].load(std::memory_order_acquire);
        if (c == nullptr) continue;
        CONNID id;
        {
          std::lock_guard<std::mutex> lock(c->mu);
          id = c->id.load();
          if (id == 0 || c->stop_close_queued) continue;
          c->stop_close_queued = true;
        }
        ScheduleShared(Task{Task::Close, c, id, {SO_OP_CLOSE, 0, false, false}});
      }
      if (used_.load(std::memory_order_acquire) == 0) break;
      std::this_thread::sleep_for(kStopPollInterval);
    }
    // 4
    StopWorkers();
    // 5
    listener_->OnShutdown(this);
    // 6
    CloseFd(fd_);
    CloseFd(epoll_fd_);
    CloseFd(task_fd_);
    CloseFd(quit_fd_);
    {
      std::unique_lock<std::shared_mutex> lock(map_mu_);
      addr_map_.clear();
    }
    {
      std::lock_guard<std::mutex> lock(tasks_mu_);
      tasks_.clear();
    }
    {
      std::lock_guard<std::mutex> lock(waiters_mu_);
      waiters_.clear();
      out_armed_ = false;
    }
    std::lock_guard<std::mutex> lock(state_mu_);
    state_ = SS_STOPPED;
    stopped_cv_.notify_all();
  }

  // ---- the connection table ----------------------------------------------

  // Before the workers exist, so without the accept lock: taking it under
  // state_mu_ would order the two locks against a callback that calls Stop.
  bool PrepareTable() {
    if (slots_ == nullptr || limit_ != max_connections_) {
      std::free(slots_);
      std::free(gens_);
      limit_ = 0;
      // calloc: pages of a large table are touched only as slots get used,
      // and all-zero bytes are null atomic pointers.
      slots_ = static_cast<std::atomic<Conn*>*>(std::calloc(max_connections_, sizeof(std::atomic<Conn*>)));
      gens_ = static_cast<std::uint8_t*>(std::calloc(max_connections_, 1));
      if (slots_ == nullptr || gens_ == nullptr) return false;
      limit_ = max_connections_;
    } else {
      std::memset(gens_, 0, limit_);
    }
    cursor_ = 0;
    used_.store(0);
    accepting_ = true;
    free_conns_ = all_conns_;
    return true;
  }

  Conn* Lookup(CONNID id) const {
    std::uint32_t limit = limit_;
    if (id == 0 || slots_ == nullptr || limit == 0) return nullptr;
    if ((id - 1) / limit >= kGenerations) return nullptr;
    return slots_[(id - 1) % limit].load(std::memory_order_acquire);
  }

  bool FindAddress(std::uint64_t key, Conn*& c, CONNID& id) {
    std::shared_lock<std::shared_mutex> lock(map_mu_);
    auto it = addr_map_.find(key);
    if (it == addr_map_.end()) return false;
    id = it->second.id;
    c = it->second.conn;
    return true;
  }

  // Accepting: under the accept lock up to the table entry, then the
  // callbacks with the delivery lock held. False: refused, the datagram is dropped.
  bool Accept(std::uint64_t key, const sockaddr_in& from, Conn*& c, CONNID& id) {
    Conn* nc;
    {
      std::unique_lock<std::mutex> lock(accept_mu_);
      if (!accepting_) return false;
      if (FindAddress(key, c, id)) return true;
      if (used_.load(std::memory_order_relaxed) >= limit_) {
        lock.unlock();
        SendControl(from, s_szUdpCloseNotify, sizeof(s_szUdpCloseNotify));
        return false;
      }
      std::uint32_t slot = cursor_;
      while (slots_[slot].load(std::memory_order_relaxed) != nullptr) slot = (slot + 1) % limit_;
      cursor_ = (slot + 1) % limit_;
      used_.fetch_add(1, std::memory_order_acq_rel);
      if (free_conns_.empty()) {
        all_conns_.push_back(new Conn());
        free_conns_.push_back(all_conns_.back());
      }
      nc = free_conns_.back();
      free_conns_.pop_back();
      id = static_cast<CONNID>(slot) + 1 + static_cast<CONNID>(gens_[slot]) * limit_;
      nc->deliver_lock.lock();
      {
        std::lock_guard<std::mutex> cl(nc->mu);
        nc->slot = slot;
        nc->key = key;
        nc->remote = sockaddr_in{};
        nc->remote.sin_family = AF_INET;
        nc->remote.sin_port = from.sin_port;
        nc->remote.sin_addr = from.sin_addr;
        nc->extra = nullptr;
        nc->pending_bytes = 0;
        nc->send_scheduled = false;
        nc->stop_close_queued = false;
        nc->accept_time = std::time(nullptr);
        nc->id.store(id);
        nc->connected.store(true);
        nc->valid.store(true);
      }
      slots_[slot].store(nc, std::memory_order_release);
      std::unique_lock<std::shared_mutex> ml(map_mu_);
      addr_map_[key] = MapEntry{id, nc};
    }
    sockaddr_in client = nc->remote;
    if (listener_->OnAccept(this, id, reinterpret_cast<UINT_PTR>(&client)) == HR_ERROR ||
        listener_->OnHandShake(this, id) == HR_ERROR) {
      CloseConn(nc, id, {SO_OP_ACCEPT, 0, true, true}, /*holding_deliver=*/true);
      return false;
    }
    nc->deliver_lock.unlock();
    c = nc;
    return true;
  }

  // The five steps of a close; whoever clears the valid flag does the rest.
  // holding_deliver: the caller holds the delivery lock for writing (accept),
  // which this releases.
  void CloseConn(Conn* c, CONNID id, CloseCause cause, bool holding_deliver = false) {
    {
      std::lock_guard<std::mutex> lock(c->mu);
      if (c->id.load() != id) {
        if (holding_deliver) c->deliver_lock.unlock();
        return;
      }
      c->connected.store(false);
    }
    if (!holding_deliver) c->deliver_lock.lock();
    c->send_lock.lock();
    bool mine = c->id.load() == id && c->valid.load();
    if (mine) c->valid.store(false);
    c->send_lock.unlock();
    c->deliver_lock.unlock();
    if (!mine) return;
    if (cause.notify && socket_open_.load(std::memory_order_acquire)) {
      sockaddr_in to;
      {
        std::lock_guard<std::mutex> lock(c->mu);
        to = c->remote;
      }
      SendControl(to, s_szUdpCloseNotify, sizeof(s_szUdpCloseNotify));
    }
    if (!cause.silent) listener_->OnClose(this, id, cause.op, cause.err);
    Remove(c, id);
  }

  void Remove(Conn* c, CONNID id) {
    std::uint64_t key;
    std::uint32_t slot;
    Buf* received;
    Buf* unsent;
    {
      std::lock_guard<std::mutex> lock(c->mu);
      key = c->key;
      slot = c->slot;
      received = c->received.take_all();
      unsent = c->to_send.take_all();
      c->pending_bytes = 0;
      c->send_scheduled = false;
      c->extra = nullptr;
      c->id.store(0);
    }
    pool_.PutChain(received);
    pool_.PutChain(unsent);
    {
      std::unique_lock<std::shared_mutex> lock(map_mu_);
      auto it = addr_map_.find(key);
      if (it != addr_map_.end() && it->second.id == id) addr_map_.erase(it);
    }
    std::lock_guard<std::mutex> lock(accept_mu_);
    slots_[slot].store(nullptr, std::memory_order_release);
    ++gens_[slot];  // wraps after 255: 8-bit generations
    free_conns_.push_back(c);
    used_.fetch_sub(1, std::memory_order_acq_rel);
  }

  // A probe answer or close notification, sent at once and not queued.
  void SendControl(const sockaddr_in& to, const BYTE* data, std::size_t len) {
    if (!socket_open_.load(std::memory_order_acquire)) return;
    ssize_t r;
    do {
      r = sendto(fd_, data, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    } while (r < 0 && errno == EINTR);
  }

  // ---- tasks ---------------------------------------------------------------

  void Schedule(const Task& t) {
    if (t_udp_worker != nullptr && t_udp_worker->owner == this) {
      t_udp_worker->local.push(t);
      return;
    }
    ScheduleShared(t);
  }

  void ScheduleShared(const Task& t) {
    {
      std::lock_guard<std::mutex> lock(tasks_mu_);
      tasks_.push(t);
    }
    std::uint64_t one = 1;
    (void)!write(task_fd_, &one, sizeof(one));
  }

  void RunTask(const Task& t) {
    switch (t.kind) {
      case Task::Deliver: DeliverTurn(t.conn, t.id); break;
      case Task::SendTurn: SendTurn(t.conn, t.id); break;
      case Task::Close: CloseConn(t.conn, t.id, t.cause); break;
    }
  }

  static void DrainLocal(WorkerCtx& ctx) {
    while (!ctx.local.empty()) ctx.owner->RunTask(ctx.local.pop());
  }

  // ---- the workers -------------------------------------------------------

  void WorkerLoop(std::size_t index) {
    WorkerCtx ctx{this, index, {}, nullptr, {}};
    t_udp_worker = &ctx;
    epoll_event events[kEventsPerWait];
    bool quit = false;
    while (!quit) {
      int n = epoll_wait(epoll_fd_, events, kEventsPerWait, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < n; ++i) {
        switch (events[i].data.u64) {
          case kSocketTag:
            if (events[i].events & EPOLLOUT) ResumeWaiters(ctx);
            if (events[i].events & (EPOLLIN | EPOLLERR)) ReadBatch(ctx);
            break;
          case kTaskTag: {
            std::uint64_t v;
            if (read(task_fd_, &v, sizeof(v)) == sizeof(v)) {
              Task t;
              {
                std::lock_guard<std::mutex> lock(tasks_mu_);
                t = tasks_.pop();  // every successful read is matched by a queued task
              }
              RunTask(t);
            }
            break;
          }
          case kQuitTag: quit = true; break;
        }
        DrainLocal(ctx);
      }
    }
    DrainLocal(ctx);
    if (ctx.read_buf != nullptr) pool_.Put(ctx.read_buf);
    t_udp_worker = nullptr;
  }

  void ReadBatch(WorkerCtx& ctx) {
    const std::uint32_t max = run_max_datagram_.load(std::memory_order_relaxed);
    for (int i = 0; i < kReadBatch; ++i) {
      if (!socket_open_.load(std::memory_order_acquire)) return;
      if (ctx.read_buf == nullptr) ctx.read_buf = pool_.Get();
      sockaddr_in from{};
      socklen_t from_len = sizeof(from);
      // Busy (odd) from before the read until the datagram is queued on its connection.
      Busy settle{&busy_[ctx.index]};
      // MSG_TRUNC: the result is the datagram's true length even when the buffer cut it.
      ssize_t n = recvfrom(fd_, ctx.read_buf->data(), max, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                           &from_len);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        continue;  // other read errors are ignored while the server runs
      }
      if (from.sin_family != AF_INET) continue;
      if (static_cast<std::size_t>(n) > max || IsUdpCloseNotify(ctx.read_buf->data(), static_cast<int>(n))) {
        settle.Done();  // nobody waits for a closing datagram, so two of them never wait for each other
        WaitForBusyWorkers(ctx.index);
      }
      HandleDatagram(ctx, from, static_cast<std::size_t>(n), max, settle);
      settle.Done();
      DrainLocal(ctx);
    }
    std::lock_guard<std::mutex> lock(waiters_mu_);
    RearmSocketLocked();
  }

  // A worker's busy count, odd while it reads or holds a datagram that has
  // not been queued on its connection yet (see the top of the file).
  struct Busy {
    std::atomic<std::uint64_t>* count;
    explicit Busy(std::atomic<std::uint64_t>* c) : count(c) { count->fetch_add(1); }
    void Done() {
      if (count != nullptr) count->fetch_add(1, std::memory_order_release);
      count = nullptr;
    }
    ~Busy() { Done(); }
  };

  // Returns once every other worker that was busy when called has moved on:
  // any datagram read before the caller's has then found its connection.
  // Busy workers never wait here, so this always ends.
  void WaitForBusyWorkers(std::size_t self) {
    for (std::size_t i = 0; i < busy_count_; ++i) {
      if (i == self) continue;
      const std::uint64_t seen = busy_[i].load();
      if ((seen & 1) == 0) continue;
      while (busy_[i].load(std::memory_order_acquire) == seen) std::this_thread::yield();
    }
  }

  // Steps 1 to 7 of reading one datagram of n bytes, now in ctx.read_buf.
  // `settle` is done once the datagram is queued on its connection.
  void HandleDatagram(WorkerCtx& ctx, const sockaddr_in& from, std::size_t n, std::uint32_t max, Busy& settle) {
    const std::uint64_t key = AddressKey(from);
    Conn* c = nullptr;
    CONNID id = 0;
    if (!FindAddress(key, c, id)) {
      if (n > max) return;
      if (!Accept(key, from, c, id)) return;
    }
    if (c->id.load() != id || !c->valid.load()) return;
    if (n == 0) {
      SendControl(from, nullptr, 0);
      return;
    }
    if (n > max) {
      CloseConn(c, id, {SO_OP_RECEIVE, EMSGSIZE, true, false});
      return;
    }
    if (IsUdpCloseNotify(ctx.read_buf->data(), static_cast<int>(n))) {
      CloseConn(c, id, {SO_OP_CLOSE, 0, false, false});
      return;
    }
    Buf* b = ctx.read_buf;
    ctx.read_buf = nullptr;
    b->len = static_cast<int>(n);
    // Queued and delivered under one hold of the delivery lock: the reading
    // worker runs the turn its datagram schedules.
    std::shared_lock<std::shared_mutex> turn(c->deliver_lock);
    {
      std::lock_guard<std::mutex> lock(c->mu);
      if (c->id.load() == id && c->valid.load()) {
        c->received.push_back(b);
        b = nullptr;
      }
    }
    if (b != nullptr) {
      ctx.read_buf = b;  // closed meanwhile: dropped, and the buffer reads the next one
      return;
    }
    settle.Done();
    DeliverLocked(c, id, turn);
  }

  void DeliverTurn(Conn* c, CONNID id) {
    std::shared_lock<std::shared_mutex> turn(c->deliver_lock);
    if (c->id.load() != id || !c->valid.load()) return;
    DeliverLocked(c, id, turn);
  }

  // The delivery lock is held for reading; it is released before a close.
  void DeliverLocked(Conn* c, CONNID id, std::shared_lock<std::shared_mutex>& turn) {
    for (int i = 0; i < kDeliverPerTurn; ++i) {
      Buf* b;
      {
        std::lock_guard<std::mutex> lock(c->mu);
        b = c->received.pop();
      }
      if (b == nullptr) return;
      errno = 0;
      EnHandleResult r = listener_->OnReceive(this, id, b->data(), b->len);
      int err = errno;
      pool_.Put(b);
      if (r == HR_ERROR) {
        turn.unlock();
        CloseConn(c, id, {SO_OP_RECEIVE, err != 0 ? err : ECANCELED, true, false});
        return;
      }
    }
    {
      std::lock_guard<std::mutex> lock(c->mu);
      if (c->received.empty()) return;
    }
    ScheduleShared(Task{Task::Deliver, c, id, {}});
  }

  void SendTurn(Conn* c, CONNID id) {
    std::shared_lock<std::shared_mutex> turn(c->send_lock);
    for (int i = 0; i < kSendPerTurn; ++i) {
      Buf* b;
      sockaddr_in to;
      {
        std::lock_guard<std::mutex> lock(c->mu);
        // A closing connection's queue is dropped by its close.
        if (c->id.load() != id || !c->valid.load()) return;
        b = c->to_send.pop();
        if (b == nullptr) {
          c->send_scheduled = false;
          return;
        }
        c->pending_bytes -= static_cast<std::size_t>(b->len);
        to = c->remote;
      }
      if (!socket_open_.load(std::memory_order_acquire)) {
        pool_.Put(b);
        return;
      }
      ssize_t r;
      do {
        r = sendto(fd_, b->data(), static_cast<std::size_t>(b->len), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&to), sizeof(to));
      } while (r < 0 && errno == EINTR);
      if (r < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
          {
            std::lock_guard<std::mutex> lock(c->mu);
            if (c->id.load() == id) {
              c->to_send.push_front(b);
              c->pending_bytes += static_cast<std::size_t>(b->len);
              b = nullptr;
            }
          }
          if (b != nullptr) pool_.Put(b);
          AddWaiter(c, id);  // send_scheduled stays set: the writable event resumes the turn
          return;
        }
        pool_.Put(b);
        turn.unlock();
        if (socket_open_.load(std::memory_order_acquire)) {
          CloseCause cause = err != 0 ? CloseCause{SO_OP_SEND, err, true, false}
                                      : CloseCause{SO_OP_CLOSE, 0, true, false};
          CloseConn(c, id, cause);
        }
        return;
      }
      listener_->OnSend(this, id, b->data(), b->len);
      pool_.Put(b);
    }
    {
      std::lock_guard<std::mutex> lock(c->mu);
      if (c->id.load() != id) return;
      if (c->to_send.empty()) {
        c->send_scheduled = false;
        return;
      }
    }
    ScheduleShared(Task{Task::SendTurn, c, id, {}});
  }

  void AddWaiter(Conn* c, CONNID id) {
    std::lock_guard<std::mutex> lock(waiters_mu_);
    waiters_.push_back(Task{Task::SendTurn, c, id, {}});
    if (!out_armed_) {
      out_armed_ = true;
      RearmSocketLocked();  // reports at once if the socket is writable again already
    }
  }

  void ResumeWaiters(WorkerCtx& ctx) {
    {
      std::lock_guard<std::mutex> lock(waiters_mu_);
      ctx.waiters.swap(waiters_);
      if (out_armed_) {
        // Writable events are wanted only while someone waits: UDP reports one per datagram sent.
        out_armed_ = false;
        RearmSocketLocked();
      }
    }
    for (const Task& t : ctx.waiters) ctx.local.push(t);
    ctx.waiters.clear();
  }

  struct MapEntry {
    CONNID id;
    Conn* conn;
  };

  IUdpServerListener* listener_;

  // Settings, as set.
  std::uint32_t detect_attempts_ = 3;
  std::uint32_t detect_interval_ = 60000;
  bool mark_silence_ = true;
  std::uint32_t max_connections_ = 10000;
  std::uint32_t reuse_policy_ = 0;
  std::uint32_t send_policy_ = 0;
  std::uint32_t workers_ = 4;
  std::uint32_t max_datagram_ = kUdpDefaultMaxDatagram;
  std::atomic<std::uint32_t> run_max_datagram_{kUdpDefaultMaxDatagram};

  std::mutex state_mu_;
  std::condition_variable stopped_cv_;
  EnServiceState state_ = SS_STOPPED;
  std::atomic<EnSocketError> last_error_{SE_OK};
  std::thread stop_thread_;

  int fd_ = -1;
  int epoll_fd_ = -1;
  int task_fd_ = -1;
  int quit_fd_ = -1;
  std::atomic<bool> socket_open_{false};  // reading and sending allowed
  std::vector<std::thread> worker_threads_;

  // The table: slots, their generations, the cursor and the records, under accept_mu_.
  std::mutex accept_mu_;
  bool accepting_ = false;
  std::atomic<Conn*>* slots_ = nullptr;
  std::uint8_t* gens_ = nullptr;
  std::uint32_t limit_ = 0;
  std::uint32_t cursor_ = 0;
  std::vector<Conn*> free_conns_;
  std::vector<Conn*> all_conns_;
  std::atomic<std::uint32_t> used_{0};

  std::shared_mutex map_mu_;
  std::unordered_map<std::uint64_t, MapEntry> addr_map_;

  std::mutex tasks_mu_;
  TaskRing tasks_;

  std::mutex waiters_mu_;  // the send turns waiting for a writable socket, and the socket's epoll mask
  std::vector<Task> waiters_;
  bool out_armed_ = false;

  BufPool pool_;

  // Per worker: odd while it reads or holds a datagram not yet queued on its connection.
  std::unique_ptr<std::atomic<std::uint64_t>[]> busy_;
  std::size_t busy_count_ = 0;
};

}  // namespace

IUdpServer* HP_Create_UdpServer(IUdpServerListener* listener) { return new CUdpServer(listener); }
void HP_Destroy_UdpServer(IUdpServer* server) { delete server; }
