// The UDP server on epoll, behind IUdpServer (udp_server.h). Its parts:
//   udp_server.cpp       Start, Stop, Wait, state and settings
//   udp_connections.cpp  the connection table and its ids: accept, removal,
//                        and the operations that look a connection up by id
//   udp_receive.cpp      the read path: read sessions, settling each datagram,
//                        delivery turns
//   udp_send.cpp         the write path: Send, send turns, waiting for the
//                        socket to be writable, probe answers and close notifications
//   udp_close.cpp        closing one connection, and the stop's sequence
//   udp_worker.cpp       the worker loop and the task queues
//
// One reader. A thread of its own owns the socket for the server's life: it
// blocks in recvmmsg (the socket is blocking for reads; every send says
// MSG_DONTWAIT) and, for each batch, first settles every datagram in the
// order read (address lookup, accept, probe answer, close, or queueing on its
// connection), then delivers what it queued and sends what that caused
// (sendmmsg). Since a batch is settled before the next is read, a datagram
// that ends its connection (close notification, oversized) always comes after
// every datagram read before it; the closer first delivers what its connection
// still has queued, so a device's last data is handled before its goodbye.
// Only the reader delivers, so one connection's datagrams reach OnReceive in
// the order they arrived and never two at once, and a datagram under load
// costs a share of one recvmmsg and one sendmmsg: no wake-up, no hand-off.
// The other workers wait on an epoll instance for tasks (queued closes, send
// turns asked for from other threads) and for the socket to be writable again.
// Work raised on a worker or the reader runs there once the current callback
// has returned; from any other thread it goes to the shared queue and a
// semaphore eventfd wakes one worker per task, except a send turn, which
// that thread runs itself when no close holds the connection (so what it
// sends leaves before it goes on).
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
// The socket descriptor is only closed once the workers are joined: a stop
// first only ends reading (shutdown wakes the reader) and sending, so the
// descriptor's number cannot be reused by another open while a worker might
// still use it.
//
// What runs per datagram (reading, settling, delivery, the send turn and the
// lookups they make) stays within one file or inline here: there is no
// link-time optimisation to inline across files. The members declared
// `inline` below are pieces of such a path, defined in and called only from
// their own file, so the compiler can fold them back into their callers;
// the two it would not fold by itself (settling a datagram, delivering a
// batch) are made to.
#pragma once

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "net/address_map.h"
#include "net/datagram_buffer.h"
#include "net/server_common.h"
#include "net/turn_watch.h"
#include "net/small_mutex.h"
#include "net/task_ring.h"
#include "net/turn_lock.h"
#include "net/udp_server.h"

namespace net::udp {

using Clock = std::chrono::steady_clock;

// What an epoll event stands for.
inline constexpr std::uint64_t kTaskTag = 2;
inline constexpr std::uint64_t kQuitTag = 3;
inline constexpr std::uint64_t kWritableTag = 4;
// Datagrams one recvmmsg reads.
inline constexpr int kReadBatch = 32;
inline constexpr std::uint32_t kGenerations = 256;  // generations are 8 bits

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
  TaskRing<Task> local;         // tasks raised on this worker, run after the current callback
  std::vector<Task> waiters;    // scratch for resuming blocked send turns
  std::vector<Touched> touched; // the reader's: connections the current batch queued datagrams on
};

// The worker context of the calling thread, null outside the workers.
extern thread_local constinit WorkerCtx* t_udp_worker;

struct SendBatch;  // udp_send.cpp

class CUdpServer final : public IUdpServer {
 public:
  explicit CUdpServer(IUdpServerListener* listener) : listener_(listener) {}
  ~CUdpServer() override;

  // ---- lifecycle (udp_server.cpp) ----------------------------------------
  bool Start(const char* address, USHORT port) override;
  bool Stop() override;
  bool Wait(std::uint32_t milliseconds) override { return state_.Wait(milliseconds); }

  // ---- operations on connections -------------------------------------------
  bool Send(CONNID id, const BYTE* data, int length, int offset) override;  // udp_send.cpp
  void BeginSendBurst() override;                                           // udp_send.cpp
  void EndSendBurst() override;                                             // udp_send.cpp
  bool Disconnect(CONNID id, bool force) override;                          // udp_close.cpp
  bool IsConnected(CONNID id) override;                                     // the rest: udp_connections.cpp
  bool SetConnectionExtra(CONNID id, void* extra) override;
  bool GetConnectionExtra(CONNID id, void** extra) override;
  bool GetRemoteAddress(CONNID id, char* address, int& length, USHORT& port) override;
  std::uint32_t GetConnectionCount() override { return used_.load(std::memory_order_acquire); }

  std::int64_t OldestTurnMs() override { return turns_.OldestMs(); }
  bool HasStarted() override { return state_.HasStarted(); }
  EnServiceState GetState() override { return state_.Get(); }
  EnSocketError GetLastError() override { return state_.LastError(); }
  const char* GetLastErrorDesc() override { return SocketErrorDesc(state_.LastError()); }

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
  // ---- lifecycle (udp_server.cpp) ------------------------------------------
  EnSocketError CheckSettings() const;
  bool OpenEventDescriptors();
  bool BlockForReading();
  bool StartFailed(EnSocketError err);  // the state lock held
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

  // ---- the connection table (udp_connections.cpp) --------------------------
  bool PrepareTable();
  void FreeTable();
  static std::size_t TableBytes(std::uint32_t places) { return static_cast<std::size_t>(places) * sizeof(Conn); }
  std::uint32_t PlacesTouched();
  bool Accept(std::uint64_t key, const sockaddr_in& from, Conn*& c, CONNID& id);
  Conn* TakePlace(const sockaddr_in& from, CONNID& id);
  bool MapAddress(std::uint64_t key, Conn* c);
  bool RunAcceptCallbacks(std::uint64_t key, Conn* c, CONNID id);
  void Remove(Conn* c);
  void FreePlace(Conn* c);

  // The record an id would live in (its id still needs checking), or null.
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
  static sockaddr_in RemoteOf(Conn* c) {
    std::lock_guard<SmallMutex> lock(c->mu);
    return AddressOf(c->key);
  }

  // ---- the read path (udp_receive.cpp) ---------------------------------------
  void ReaderLoop();
  inline int ReadBatch(std::uint32_t max);
  inline void SettleBatch(WorkerCtx& ctx, int count, std::uint32_t max);
  [[gnu::always_inline]] inline void Settle(WorkerCtx& ctx, int i, std::size_t n, std::uint32_t max);
  inline void SettleGoodbye(WorkerCtx& ctx, Conn* c, CONNID id, bool oversized);
  inline void QueueReceived(WorkerCtx& ctx, int i, std::size_t n, Conn* c, CONNID id);
  [[gnu::always_inline]] inline void DeliverBatch(WorkerCtx& ctx);
  inline void DeliverTouched(WorkerCtx& ctx);
  inline void DeliverAll(WorkerCtx& ctx, Conn* c, CONNID id);
  bool DeliverTurn(WorkerCtx& ctx, Conn* c, CONNID id, bool continue_later = true);
  inline bool DeliverOne(Conn* c, CONNID id, Buf* b);
  inline void ContinueDelivery(WorkerCtx& ctx, Conn* c, CONNID id);

  // ---- the write path (udp_send.cpp) -----------------------------------------
  void StartSendTurn(Conn* c, CONNID id);
  void SendTurn(Conn* c, CONNID id);
  void RunSendTurn(Conn* c, CONNID id, bool outside);
  inline bool TakeSendBatch(Conn* c, CONNID id, SendBatch& batch);
  inline void ReportSent(CONNID id, SendBatch& batch, int sent);
  inline void EndShortTurn(Conn* c, CONNID id, SendBatch& batch, int sent, int err, bool outside);
  inline void RequeueUnsent(Conn* c, CONNID id, SendBatch& batch, int sent);
  inline void PutBack(SendBatch& batch, int from);
  inline void ScheduleRestOfQueue(Conn* c, CONNID id);
  void AddWaiter(Conn* c, CONNID id);
  void ResumeWaiters(WorkerCtx& ctx);
  void SendControl(const sockaddr_in& to, const BYTE* data, std::size_t len);

  // ---- closing and stopping (udp_close.cpp) ----------------------------------
  void CloseConn(Conn* c, CONNID id, CloseCause cause, bool holding_turns = false);
  void FinishStop();
  void NotifyPeersOfStop();
  void EndTraffic();
  void CloseEveryConnection();
  void QueueStopCloses();
  void ReleaseRunResources();

  // ---- the workers and tasks (udp_worker.cpp) --------------------------------
  bool StartWorkers();
  void StopWorkers();
  void ShutDownReading();
  void WorkerLoop();
  inline bool HandleEvent(WorkerCtx& ctx, std::uint64_t tag);
  inline void RunSharedTask(WorkerCtx& ctx);
  void ScheduleShared(const Task& t);
  // On one of this server's workers the task runs there once the current
  // callback has returned; from any other thread a worker is woken for it.
  void Schedule(const Task& t) {
    if (t_udp_worker != nullptr && t_udp_worker->owner == this) {
      t_udp_worker->local.push(t);
      return;
    }
    ScheduleShared(t);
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

  ServiceState state_;

  int fd_ = -1;
  int out_fd_ = -1;  // the same socket, registered for writable events only
  int epoll_fd_ = -1;
  int task_fd_ = -1;
  int quit_fd_ = -1;
  std::atomic<bool> socket_open_{false};  // reading and sending allowed
  std::vector<std::thread> worker_threads_;
  TurnWatch turns_;  // how long each thread has been in its current turn
  std::thread reader_thread_;

  // The reader's alone.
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

  std::mutex epoll_mu_;  // the send turns waiting for the socket to be writable
  std::vector<Task> waiters_;
  bool out_armed_ = false;

  BufPool pool_{kUdpDefaultMaxDatagram};
};

}  // namespace net::udp
