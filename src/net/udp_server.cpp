// The UDP server on epoll: one socket, connections emulated per remote address.
//
// One reader at a time. The socket is registered one-shot: the worker whose
// wait returns it owns reading until it re-arms it. The owner reads batches
// with recvmmsg and, for each batch, first settles every datagram in the order
// read (address lookup, accept, probe answer, close, or queueing on its
// connection), then delivers what it queued and sends what that caused
// (sendmmsg). Since a batch is settled before the next is read, a datagram
// that ends its connection (close notification, oversized) always comes after
// every datagram read before it; the closer first delivers what its connection
// still has queued, so a device's last data is handled before its goodbye.
// While datagrams keep coming the owner keeps reading: no hand-off and no
// wake-up per datagram. A delivery that turns slow (a listener busy for a
// while) re-arms the socket at once so another worker reads meanwhile, and
// hands what is still queued to other workers.
// Work that must happen elsewhere (send turns, queued closes, delivery beyond
// a turn's 30 datagrams) is a task: on one of our workers it runs on that worker
// once the current callback has returned; from any other thread it goes to the
// shared queue and a semaphore eventfd wakes one worker per task.
//
// A connection's record is a few words in a table that has a place for every
// allowed connection (untouched places cost no memory). Its turn lock
// is held shared by delivery and send turns and exclusively by the accept
// callbacks and by the close, so OnClose follows every running
// OnReceive/OnSend and the valid flag is cleared exactly once. Records and
// datagram buffers are never freed while the server exists; every use
// re-checks the record's id, so a stale id or a record reused by a newer
// connection is never mistaken for the one asked for.
//
// The socket descriptor is only closed once the workers are joined: the Stop
// step that "closes the socket" ends reading and sending, and the number
// cannot be reused by another open while a worker might still use it.
#include "net/udp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "net/address_map.h"
#include "net/datagram_buffer.h"
#include "net/server_common.h"
#include "net/small_mutex.h"
#include "net/task_ring.h"
#include "net/turn_lock.h"

namespace {

using net::AddressMap;
using net::Buf;
using net::BufFifo;
using net::BufPool;
using net::SmallMutex;
using net::TaskRing;
using net::TurnLock;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kSocketTag = 1;
constexpr std::uint64_t kTaskTag = 2;
constexpr std::uint64_t kQuitTag = 3;
constexpr std::uint64_t kWritableTag = 4;
constexpr int kDeliverPerTurn = 30;
constexpr int kSendPerTurn = 50;
// Datagrams one recvmmsg reads.
constexpr int kReadBatch = 32;
// Batches one owner reads before it gives the socket back to the wait.
constexpr int kReadRounds = 256;
// A delivery phase longer than this gives reading and the rest of the queued
// datagrams to other workers.
constexpr auto kSlowDelivery = std::chrono::microseconds(500);
constexpr int kEventsPerWait = 16;
constexpr std::uint32_t kGenerations = 256;  // generations are 8 bits
constexpr auto kStopNotifyWait = std::chrono::milliseconds(30);
constexpr auto kStopSocketWait = std::chrono::milliseconds(70);
constexpr auto kStopPollInterval = std::chrono::milliseconds(50);

static_assert(net::kMaxConnections < AddressMap::kMaxPlaces);

// One place of the connection table. The table is fresh zero pages and never
// constructed: all-zero bytes are a free place (null id, empty queues, free
// locks, generation 0), and a place is reset at each accept.
struct Conn {
  std::atomic<CONNID> id;  // names the connection from accept until OnClose has returned; else 0
  std::uint64_t key;       // remote address: the first 8 bytes of its sockaddr_in; set at accept
  void* extra;             // under mu
  BufFifo received;        // under mu
  BufFifo to_send;         // under mu
  SmallMutex mu;
  TurnLock turns;
  std::atomic<bool> connected;  // cleared when the close begins
  std::atomic<bool> valid;      // cleared once, by the close that wins
  bool send_scheduled;          // under mu; one send turn at a time keeps call order
  bool stop_close_queued;       // under mu
  bool used;                    // place taken; under the accept lock
  std::uint8_t gen;             // under the accept lock
};
static_assert(sizeof(Conn) <= 56, "a connection record stays a few words");

std::uint64_t AddressKey(const sockaddr_in& a) {
  // Family, port and address: the first 8 bytes of the IPv4 socket address.
  std::uint64_t key;
  std::memcpy(&key, &a, sizeof(key));
  return key;
}

sockaddr_in AddressOf(std::uint64_t key) {
  sockaddr_in a{};
  std::memcpy(&a, &key, sizeof(key));
  return a;
}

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

class CUdpServer;

struct Touched {
  Conn* conn;
  CONNID id;
};

struct WorkerCtx {
  CUdpServer* owner;
  TaskRing<Task> local;               // tasks raised on this worker, run after the current callback
  std::vector<Task> waiters;    // scratch for resuming blocked send turns
  std::vector<Touched> touched; // connections the current batch queued datagrams on
  bool reading = false;         // this worker owns the socket
  bool delivering = false;      // ... and delivers a settled batch: it may hand reading on
  Clock::time_point delivery_start;
};

thread_local WorkerCtx* t_udp_worker = nullptr;

class CUdpServer final : public IUdpServer {
 public:
  explicit CUdpServer(IUdpServerListener* listener) : listener_(listener) {}

  ~CUdpServer() override {
    if (GetState() == SS_STARTED) Stop();
    if (stop_thread_.joinable()) stop_thread_.join();
    FreeTable();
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
    // The socket once more, so that waiting for it to be writable never re-arms reading.
    out_fd_ = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (epoll_fd_ < 0 || task_fd_ < 0 || quit_fd_ < 0 || out_fd_ < 0) return StartFailed(SE_EPOLL_CREATE);
    // Level-triggered: the task count wakes one worker per task; quit is never
    // consumed, so every worker sees it.
    if (!Register(task_fd_, EPOLLIN, kTaskTag) || !Register(quit_fd_, EPOLLIN, kQuitTag) ||
        !Register(out_fd_, EPOLLONESHOT, kWritableTag)) {
      return StartFailed(SE_EPOLL_CREATE);
    }
    if (!PrepareTable()) return StartFailed(SE_INVALID_PARAM);
    pool_.SetCapacity(max_datagram_);
    run_max_datagram_.store(max_datagram_, std::memory_order_relaxed);
    socket_open_.store(true, std::memory_order_release);
    reading_.store(false, std::memory_order_relaxed);
    try {
      for (std::uint32_t i = 0; i < workers_; ++i) worker_threads_.emplace_back([this] { WorkerLoop(); });
    } catch (...) {
      StopWorkers();
      return StartFailed(SE_WORKER_THREAD_CREATE);
    }
    {
      std::lock_guard<std::mutex> el(epoll_mu_);
      out_armed_ = false;
      if (!Register(fd_, EPOLLIN | EPOLLONESHOT, kSocketTag)) {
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
      std::lock_guard<SmallMutex> lock(c->mu);
      if (c->id.load(std::memory_order_relaxed) != id || !c->connected.load(std::memory_order_relaxed)) {
        b->next = nullptr;
        pool_.Put(b);
        return NoConnection();
      }
      c->to_send.push_back(b);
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
      std::lock_guard<SmallMutex> lock(c->mu);
      if (c->id.load(std::memory_order_relaxed) != id || !c->connected.load(std::memory_order_relaxed)) {
        return NoConnection();
      }
      // Closing from here on: a second Disconnect or a Send fails.
      c->connected.store(false);
    }
    Schedule(Task{Task::Close, c, id, {SO_OP_CLOSE, 0, true, false}});
    return true;
  }

  bool IsConnected(CONNID id) override {
    Conn* c = Lookup(id);
    if (c == nullptr) return false;
    std::lock_guard<SmallMutex> lock(c->mu);
    return c->id.load(std::memory_order_relaxed) == id && c->connected.load(std::memory_order_relaxed);
  }

  bool SetConnectionExtra(CONNID id, void* extra) override {
    Conn* c = Lookup(id);
    if (c == nullptr) return NoConnection();
    std::lock_guard<SmallMutex> lock(c->mu);
    if (c->id.load(std::memory_order_relaxed) != id) return NoConnection();
    c->extra = extra;
    return true;
  }

  bool GetConnectionExtra(CONNID id, void** extra) override {
    Conn* c = Lookup(id);
    if (c == nullptr || extra == nullptr) return NoConnection();
    std::lock_guard<SmallMutex> lock(c->mu);
    if (c->id.load(std::memory_order_relaxed) != id) return NoConnection();
    *extra = c->extra;
    return true;
  }

  bool GetRemoteAddress(CONNID id, char* address, int& length, USHORT& port) override {
    Conn* c = Lookup(id);
    if (c == nullptr) return NoConnection();
    sockaddr_in remote;
    {
      std::lock_guard<SmallMutex> lock(c->mu);
      if (c->id.load(std::memory_order_relaxed) != id) return NoConnection();
      remote = AddressOf(c->key);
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
    CloseFd(out_fd_);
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

  void Rearm(int fd, std::uint32_t events, std::uint64_t tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
  }

  void StopWorkers() {
    std::uint64_t one = 1;
    (void)!write(quit_fd_, &one, sizeof(one));
    for (auto& t : worker_threads_) t.join();
    worker_threads_.clear();
  }

  std::uint32_t PlacesTouched() {
    std::lock_guard<std::mutex> lock(accept_mu_);
    return touched_;
  }

  void FinishStop() {
    // 1: every valid connection hears of the stop once.
    const std::uint32_t places = PlacesTouched();
    for (std::uint32_t i = 0; i < places; ++i) {
      Conn* c = &conns_[i];
      sockaddr_in to;
      {
        std::lock_guard<SmallMutex> lock(c->mu);
        if (c->id.load(std::memory_order_relaxed) == 0 || !c->valid.load()) continue;
        to = AddressOf(c->key);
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
      std::lock_guard<std::mutex> lock(epoll_mu_);
      epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd_, nullptr);
      epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, out_fd_, nullptr);
    }
    std::this_thread::sleep_for(kStopSocketWait);
    // 3: close what is left; an accept that was under way shows up in a later round.
    for (;;) {
      const std::uint32_t now_places = PlacesTouched();
      for (std::uint32_t i = 0; i < now_places; ++i) {
        Conn* c = &conns_[i];
        CONNID id;
        {
          std::lock_guard<SmallMutex> lock(c->mu);
          id = c->id.load(std::memory_order_relaxed);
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
    CloseFd(out_fd_);
    CloseFd(epoll_fd_);
    CloseFd(task_fd_);
    CloseFd(quit_fd_);
    {
      std::unique_lock<std::shared_mutex> lock(map_mu_);
      addr_map_.Clear();
    }
    {
      std::lock_guard<std::mutex> lock(tasks_mu_);
      tasks_.clear();
    }
    {
      std::lock_guard<std::mutex> lock(epoll_mu_);
      waiters_.clear();
      out_armed_ = false;
    }
    for (Buf*& b : read_bufs_) {
      if (b != nullptr) pool_.Put(b);
      b = nullptr;
    }
    std::lock_guard<std::mutex> lock(state_mu_);
    state_ = SS_STOPPED;
    stopped_cv_.notify_all();
  }

  // ---- the connection table ----------------------------------------------

  // Before the workers exist, so without the accept lock: taking it under
  // state_mu_ would order the two locks against a callback that calls Stop.
  bool PrepareTable() {
    if (conns_ == nullptr || limit_ != max_connections_) {
      FreeTable();
      // Straight from the kernel: its pages are zero, which is a free place,
      // and cost memory only once a place is used (an allocator's calloc may
      // write every page of a table this size).
      void* table = mmap(nullptr, TableBytes(max_connections_), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (table == MAP_FAILED) return false;
      conns_ = static_cast<Conn*>(table);
      limit_ = max_connections_;
    } else {
      // Every place is free after a stop; generations start again at 0.
      for (std::uint32_t i = 0; i < touched_; ++i) conns_[i].gen = 0;
    }
    cursor_ = 0;
    used_.store(0);
    accepting_ = true;
    return true;
  }

  static std::size_t TableBytes(std::uint32_t places) { return static_cast<std::size_t>(places) * sizeof(Conn); }

  void FreeTable() {
    if (conns_ != nullptr) munmap(conns_, TableBytes(limit_));
    conns_ = nullptr;
    limit_ = 0;
    touched_ = 0;
  }

  Conn* Lookup(CONNID id) const {
    std::uint32_t limit = limit_;
    if (id == 0 || conns_ == nullptr || limit == 0) return nullptr;
    if ((id - 1) / limit >= kGenerations) return nullptr;
    return &conns_[(id - 1) % limit];
  }

  auto KeyOfPlace() const {
    return [table = conns_](std::uint32_t place) { return table[place].key; };
  }

  Conn* FindAddress(std::uint64_t key) {
    std::shared_lock<std::shared_mutex> lock(map_mu_);
    std::int64_t place = addr_map_.Find(key, KeyOfPlace());
    return place < 0 ? nullptr : &conns_[place];
  }

  // Accepting: under the accept lock up to the table entry, then the
  // callbacks with the turn lock held. False: refused, the datagram is dropped.
  bool Accept(std::uint64_t key, const sockaddr_in& from, Conn*& c, CONNID& id) {
    Conn* nc;
    {
      std::unique_lock<std::mutex> lock(accept_mu_);
      if (!accepting_) return false;
      if ((c = FindAddress(key)) != nullptr) {
        id = c->id.load();
        return true;
      }
      if (used_.load(std::memory_order_relaxed) >= limit_) {
        lock.unlock();
        SendControl(from, s_szUdpCloseNotify, sizeof(s_szUdpCloseNotify));
        return false;
      }
      std::uint32_t slot = cursor_;
      while (conns_[slot].used) slot = (slot + 1) % limit_;
      cursor_ = (slot + 1) % limit_;
      touched_ = std::max(touched_, slot + 1);
      nc = &conns_[slot];
      id = static_cast<CONNID>(slot) + 1 + static_cast<CONNID>(nc->gen) * limit_;
      nc->used = true;
      nc->turns.lock();
      {
        std::lock_guard<SmallMutex> cl(nc->mu);
        nc->key = AddressKey(from);
        nc->extra = nullptr;
        nc->send_scheduled = false;
        nc->stop_close_queued = false;
        nc->id.store(id);
        nc->connected.store(true);
        nc->valid.store(true);
      }
      {
        std::unique_lock<std::shared_mutex> ml(map_mu_);
        if (!addr_map_.Insert(key, slot, KeyOfPlace())) {
          // No memory for the map: as if never accepted.
          std::lock_guard<SmallMutex> cl(nc->mu);
          nc->id.store(0);
          nc->connected.store(false);
          nc->valid.store(false);
          nc->used = false;
          nc->turns.unlock();
          return false;
        }
      }
      used_.fetch_add(1, std::memory_order_acq_rel);
    }
    sockaddr_in client = AddressOf(key);
    if (listener_->OnAccept(this, id, reinterpret_cast<UINT_PTR>(&client)) == HR_ERROR ||
        listener_->OnHandShake(this, id) == HR_ERROR) {
      CloseConn(nc, id, {SO_OP_ACCEPT, 0, true, true}, /*holding_turns=*/true);
      return false;
    }
    nc->turns.unlock();
    c = nc;
    return true;
  }

  // The five steps of a close; whoever clears the valid flag does the rest.
  // holding_turns: the caller holds the turn lock exclusively (accept), which
  // this releases.
  void CloseConn(Conn* c, CONNID id, CloseCause cause, bool holding_turns = false) {
    {
      std::lock_guard<SmallMutex> lock(c->mu);
      if (c->id.load(std::memory_order_relaxed) != id) {
        if (holding_turns) c->turns.unlock();
        return;
      }
      c->connected.store(false);
    }
    if (!holding_turns) c->turns.lock();
    bool mine = c->id.load() == id && c->valid.load();
    if (mine) c->valid.store(false);
    c->turns.unlock();
    if (!mine) return;
    if (cause.notify && socket_open_.load(std::memory_order_acquire)) {
      sockaddr_in to;
      {
        std::lock_guard<SmallMutex> lock(c->mu);
        to = AddressOf(c->key);
      }
      SendControl(to, s_szUdpCloseNotify, sizeof(s_szUdpCloseNotify));
    }
    if (!cause.silent) listener_->OnClose(this, id, cause.op, cause.err);
    Remove(c);
  }

  void Remove(Conn* c) {
    std::uint64_t key;
    Buf* received;
    Buf* unsent;
    {
      std::lock_guard<SmallMutex> lock(c->mu);
      key = c->key;
      received = c->received.take_all();
      unsent = c->to_send.take_all();
      c->send_scheduled = false;
      c->extra = nullptr;
      c->id.store(0);
    }
    pool_.PutChain(received);
    pool_.PutChain(unsent);
    const auto slot = static_cast<std::uint32_t>(c - conns_);
    {
      std::unique_lock<std::shared_mutex> lock(map_mu_);
      addr_map_.Erase(key, slot, KeyOfPlace());
    }
    std::lock_guard<std::mutex> lock(accept_mu_);
    c->used = false;
    ++c->gen;  // wraps after 255: 8-bit generations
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

  void RunTask(WorkerCtx& ctx, const Task& t) {
    switch (t.kind) {
      case Task::Deliver: DeliverTurn(ctx, t.conn, t.id); break;
      case Task::SendTurn: SendTurn(t.conn, t.id); break;
      case Task::Close: CloseConn(t.conn, t.id, t.cause); break;
    }
  }

  void DrainLocal(WorkerCtx& ctx) {
    while (!ctx.local.empty()) RunTask(ctx, ctx.local.pop());
  }

  // ---- the workers -------------------------------------------------------

  void WorkerLoop() {
    WorkerCtx ctx{this, {}, {}, {}, false, false, {}};
    ctx.touched.reserve(kReadBatch);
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
          case kSocketTag: ReadSession(ctx); break;
          case kWritableTag: ResumeWaiters(ctx); break;
          case kTaskTag: {
            std::uint64_t v;
            if (read(task_fd_, &v, sizeof(v)) == sizeof(v)) {
              Task t;
              {
                std::lock_guard<std::mutex> lock(tasks_mu_);
                t = tasks_.pop();  // every successful read is matched by a queued task
              }
              RunTask(ctx, t);
            }
            break;
          }
          case kQuitTag: quit = true; break;
        }
        DrainLocal(ctx);
      }
    }
    DrainLocal(ctx);
    t_udp_worker = nullptr;
  }

  // This worker's one-shot event gave it the socket: it reads, settles and
  // delivers batch after batch until the socket would block, then re-arms it.
  void ReadSession(WorkerCtx& ctx) {
    // The event is one-shot, so this never finds another owner; the flag
    // also orders the shared read buffers between successive owners.
    if (reading_.exchange(true, std::memory_order_acquire)) return;
    ctx.reading = true;
    const std::uint32_t max = run_max_datagram_.load(std::memory_order_relaxed);
    for (int round = 0; ctx.reading && round < kReadRounds; ++round) {
      if (!socket_open_.load(std::memory_order_acquire)) {
        // Stopping: reading ends here and the socket stays unarmed.
        ctx.reading = false;
        reading_.store(false, std::memory_order_release);
        return;
      }
      for (int i = 0; i < kReadBatch; ++i) {
        if (read_bufs_[i] == nullptr) read_bufs_[i] = pool_.Get();
        read_iov_[i] = {read_bufs_[i]->data(), max};
        read_msgs_[i] = {};
        read_msgs_[i].msg_hdr.msg_name = &read_from_[i];
        read_msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        read_msgs_[i].msg_hdr.msg_iov = &read_iov_[i];
        read_msgs_[i].msg_hdr.msg_iovlen = 1;
      }
      // MSG_TRUNC: each length is the datagram's true length even when the buffer cut it.
      int n = recvmmsg(fd_, read_msgs_, kReadBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        continue;  // other read errors are ignored while the server runs
      }
      for (int i = 0; i < n; ++i) {
        if (read_msgs_[i].msg_hdr.msg_namelen < sizeof(sockaddr_in) || read_from_[i].sin_family != AF_INET) continue;
        Settle(ctx, i, read_msgs_[i].msg_len, max);
      }
      ctx.delivering = true;
      ctx.delivery_start = Clock::now();
      DeliverTouched(ctx);
      DrainLocal(ctx);
      ctx.delivering = false;
    }
    if (ctx.reading) ReleaseSocket(ctx);
  }

  // Gives reading back: the next readable event goes to whichever worker waits.
  void ReleaseSocket(WorkerCtx& ctx) {
    ctx.reading = false;
    reading_.store(false, std::memory_order_release);
    std::lock_guard<std::mutex> lock(epoll_mu_);
    if (socket_open_.load(std::memory_order_acquire)) Rearm(fd_, EPOLLIN | EPOLLONESHOT, kSocketTag);
  }

  // Steps 1 to 7 of reading datagram i of the batch, n bytes long: everything
  // but the delivery, which follows once the whole batch is settled.
  void Settle(WorkerCtx& ctx, int i, std::size_t n, std::uint32_t max) {
    const std::uint64_t key = AddressKey(read_from_[i]);
    CONNID id = 0;
    Conn* c = FindAddress(key);
    if (c != nullptr) {
      id = c->id.load();
    } else {
      if (n > max) return;
      if (!Accept(key, read_from_[i], c, id)) return;
    }
    if (id == 0 || c->id.load() != id || !c->valid.load()) return;
    if (n == 0) {
      SendControl(read_from_[i], nullptr, 0);
      return;
    }
    const bool oversized = n > max;
    if (oversized || IsUdpCloseNotify(read_bufs_[i]->data(), static_cast<int>(n))) {
      // The peer's earlier datagrams are handled before its goodbye.
      DeliverAll(ctx, c, id);
      if (oversized) {
        CloseConn(c, id, {SO_OP_RECEIVE, EMSGSIZE, true, false});
      } else {
        CloseConn(c, id, {SO_OP_CLOSE, 0, false, false});
      }
      return;
    }
    Buf* b = read_bufs_[i];
    b->len = static_cast<int>(n);
    bool first;
    {
      std::lock_guard<SmallMutex> lock(c->mu);
      if (c->id.load(std::memory_order_relaxed) != id || !c->valid.load()) return;  // closed meanwhile: dropped
      first = c->received.empty();
      c->received.push_back(b);
    }
    read_bufs_[i] = nullptr;
    // A queue that was not empty has a turn coming already.
    if (first) ctx.touched.push_back({c, id});
  }

  void DeliverTouched(WorkerCtx& ctx) {
    for (std::size_t k = 0; k < ctx.touched.size(); ++k) {
      const Touched t = ctx.touched[k];
      if (ctx.reading) {
        DeliverTurn(ctx, t.conn, t.id);
      } else {
        ScheduleShared(Task{Task::Deliver, t.conn, t.id, {}});  // gone slow: other workers take the rest
      }
    }
    ctx.touched.clear();
  }

  // Delivers whatever the connection has queued (before its close).
  void DeliverAll(WorkerCtx& ctx, Conn* c, CONNID id) {
    for (;;) {
      {
        std::lock_guard<SmallMutex> lock(c->mu);
        if (c->id.load(std::memory_order_relaxed) != id || c->received.empty()) return;
      }
      if (!DeliverTurn(ctx, c, id, /*continue_later=*/false)) return;
    }
  }

  // One delivery turn. False when the connection is gone or closing.
  bool DeliverTurn(WorkerCtx& ctx, Conn* c, CONNID id, bool continue_later = true) {
    c->turns.lock_shared();
    if (c->id.load() != id || !c->valid.load()) {
      c->turns.unlock_shared();
      return false;
    }
    for (int i = 0; i < kDeliverPerTurn; ++i) {
      Buf* b;
      {
        std::lock_guard<SmallMutex> lock(c->mu);
        b = c->received.pop();
      }
      if (b == nullptr) {
        c->turns.unlock_shared();
        return true;
      }
      errno = 0;
      EnHandleResult r = listener_->OnReceive(this, id, b->data(), b->len);
      int err = errno;
      pool_.Put(b);
      if (r == HR_ERROR) {
        c->turns.unlock_shared();
        CloseConn(c, id, {SO_OP_RECEIVE, err != 0 ? err : ECANCELED, true, false});
        return false;
      }
      if (ctx.reading && ctx.delivering && Clock::now() - ctx.delivery_start > kSlowDelivery) {
        // The listener is slow: another worker reads meanwhile, and one more
        // delivers the rest of this queue beside this turn.
        ReleaseSocket(ctx);
        if (continue_later) ScheduleShared(Task{Task::Deliver, c, id, {}});
      }
    }
    c->turns.unlock_shared();
    if (continue_later) {
      {
        std::lock_guard<SmallMutex> lock(c->mu);
        if (c->received.empty()) return true;
      }
      if (ctx.reading) {
        ctx.local.push(Task{Task::Deliver, c, id, {}});
      } else {
        ScheduleShared(Task{Task::Deliver, c, id, {}});
      }
    }
    return true;
  }

  void SendTurn(Conn* c, CONNID id) {
    c->turns.lock_shared();
    Buf* batch[kSendPerTurn];
    mmsghdr msgs[kSendPerTurn];
    iovec iov[kSendPerTurn];
    int count = 0;
    sockaddr_in to;
    {
      std::lock_guard<SmallMutex> lock(c->mu);
      // A closing connection's queue is dropped by its close.
      if (c->id.load(std::memory_order_relaxed) != id || !c->valid.load()) {
        c->turns.unlock_shared();
        return;
      }
      while (count < kSendPerTurn && (batch[count] = c->to_send.pop()) != nullptr) ++count;
      if (count == 0) {
        c->send_scheduled = false;
        c->turns.unlock_shared();
        return;
      }
      to = AddressOf(c->key);
    }
    if (!socket_open_.load(std::memory_order_acquire)) {
      for (int i = 0; i < count; ++i) pool_.Put(batch[i]);
      c->turns.unlock_shared();
      return;
    }
    for (int i = 0; i < count; ++i) {
      iov[i] = {batch[i]->data(), static_cast<std::size_t>(batch[i]->len)};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &to;
      msgs[i].msg_hdr.msg_namelen = sizeof(to);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int sent = 0;
    int err = 0;
    while (sent < count) {
      int r = sendmmsg(fd_, msgs + sent, static_cast<unsigned>(count - sent), MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      sent += r;
    }
    for (int i = 0; i < sent; ++i) {
      listener_->OnSend(this, id, batch[i]->data(), batch[i]->len);
      pool_.Put(batch[i]);
    }
    if (sent < count) {
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // Back to the head of the queue, in order; the writable event resumes the turn
        // (send_scheduled stays set meanwhile).
        {
          std::lock_guard<SmallMutex> lock(c->mu);
          if (c->id.load(std::memory_order_relaxed) == id) {
            for (int i = count - 1; i >= sent; --i) c->to_send.push_front(batch[i]);
            sent = count;
          }
        }
        for (int i = sent; i < count; ++i) pool_.Put(batch[i]);
        c->turns.unlock_shared();
        AddWaiter(c, id);
        return;
      }
      for (int i = sent; i < count; ++i) pool_.Put(batch[i]);
      c->turns.unlock_shared();
      if (socket_open_.load(std::memory_order_acquire)) {
        CloseCause cause = err != 0 ? CloseCause{SO_OP_SEND, err, true, false} : CloseCause{SO_OP_CLOSE, 0, true, false};
        CloseConn(c, id, cause);
      }
      return;
    }
    c->turns.unlock_shared();
    {
      std::lock_guard<SmallMutex> lock(c->mu);
      if (c->id.load(std::memory_order_relaxed) != id) return;
      if (c->to_send.empty()) {
        c->send_scheduled = false;
        return;
      }
    }
    Schedule(Task{Task::SendTurn, c, id, {}});
  }

  void AddWaiter(Conn* c, CONNID id) {
    std::lock_guard<std::mutex> lock(epoll_mu_);
    waiters_.push_back(Task{Task::SendTurn, c, id, {}});
    if (!out_armed_ && socket_open_.load(std::memory_order_acquire)) {
      out_armed_ = true;
      Rearm(out_fd_, EPOLLOUT | EPOLLONESHOT, kWritableTag);  // reports at once if writable again already
    }
  }

  void ResumeWaiters(WorkerCtx& ctx) {
    {
      std::lock_guard<std::mutex> lock(epoll_mu_);
      ctx.waiters.swap(waiters_);
      out_armed_ = false;  // one-shot: disarmed by the event
    }
    for (const Task& t : ctx.waiters) ctx.local.push(t);
    ctx.waiters.clear();
  }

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
  int out_fd_ = -1;  // the same socket, registered for writable events only
  int epoll_fd_ = -1;
  int task_fd_ = -1;
  int quit_fd_ = -1;
  std::atomic<bool> socket_open_{false};  // reading and sending allowed
  std::vector<std::thread> worker_threads_;

  // Reading: owned by the worker whose one-shot event fired, until it re-arms.
  std::atomic<bool> reading_{false};
  Buf* read_bufs_[kReadBatch] = {};
  mmsghdr read_msgs_[kReadBatch] = {};
  iovec read_iov_[kReadBatch] = {};
  sockaddr_in read_from_[kReadBatch] = {};

  // The table: places, the cursor and the count, under accept_mu_.
  std::mutex accept_mu_;
  bool accepting_ = false;
  Conn* conns_ = nullptr;
  std::uint32_t limit_ = 0;
  std::uint32_t cursor_ = 0;
  std::uint32_t touched_ = 0;  // places below this have been used since the table was made
  std::atomic<std::uint32_t> used_{0};

  std::shared_mutex map_mu_;
  AddressMap addr_map_;

  std::mutex tasks_mu_;
  TaskRing<Task> tasks_;

  std::mutex epoll_mu_;  // re-arming the socket, and the send turns waiting for it to be writable
  std::vector<Task> waiters_;
  bool out_armed_ = false;

  BufPool pool_{kUdpDefaultMaxDatagram};
};

}  // namespace

IUdpServer* HP_Create_UdpServer(IUdpServerListener* listener) { return new CUdpServer(listener); }
void HP_Destroy_UdpServer(IUdpServer* server) { delete server; }
