// UdpCore: what the UDP server runs on: its readers (one socket and thread
// each), the connection table they share, the task workers, and the paths
// that settle, deliver and close. Its parts:
//   udp_core.cpp     the run's set-up and threads, tasks, buffers
//   udp_receive.cpp  the read path: settling each datagram, delivery turns
//   udp_close.cpp    closing one connection, and the stop's sequence
// The write path is UdpSender's (udp_sender.h).
//
// Readers. Each reader blocks in recvmmsg on its own socket of the port's
// SO_REUSEPORT group and, for each batch, first settles every datagram in the
// order read (address lookup, accept, probe answer, close, or queueing on its
// connection), then delivers what it queued and runs the send turns that
// caused, on its own socket. The kernel hashes a remote address to one socket
// of the group, so one reader reads all of a connection's datagrams: since a
// batch is settled before the next is read, a datagram that ends its
// connection (close notification, oversized) comes after every datagram read
// before it, and the closer first delivers what its connection still has
// queued. A connection has one delivery turn at a time (its `delivering`
// flag), so its datagrams reach OnReceive in the order they arrived and never
// two at once, even when a datagram reaches another reader (only while the
// group forms at start: the reader that finds its address in another's map
// delivers it on that connection).
//
// A connection's turn lock is held shared by delivery and send turns and
// exclusively by the accept callbacks and by the close, so OnClose follows
// every running OnReceive/OnSend and the valid flag is cleared exactly once.
// Records and datagram buffers are never freed while the server exists; every
// use re-checks the record's id, so a stale id or a record reused by a newer
// connection is never mistaken for the one asked for.
//
// Work raised on a reader or worker runs there once the current callback has
// returned; from any other thread it goes to the workers' queue, except a
// send turn, which that thread runs itself when no close holds the connection.
//
// The sockets are only closed once every thread is joined: a stop first only
// ends reading (shutdown wakes the readers) and sending, so no descriptor
// number can be reused by another open while a thread might still use it.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "net/datagram_buffer.h"
#include "net/server_listener.h"
#include "net/task_ring.h"
#include "net/turn_watch.h"
#include "net/udp_conn_table.h"
#include "net/udp_reader.h"
#include "net/udp_sender.h"
#include "net/udp_server.h"
#include "net/udp_workers.h"

namespace net::udp {

class UdpCore;

// A reader's or worker's own: where tasks it raises wait and what it sends on.
struct WorkerCtx {
  const UdpCore* owner;
  UdpReader* reader;            // null on a task worker
  int send_fd;                  // the socket this thread sends on
  std::uint32_t now;            // a reader's: coarse seconds of the current batch
  TaskRing<Task> local;         // tasks raised on this thread, run after the current callback
  std::vector<Task> waiters;    // scratch for resuming parked send turns
  std::vector<Touched> touched; // a reader's: connections the current batch queued datagrams on
};

// The context of the calling thread, null outside the server's threads.
extern thread_local constinit WorkerCtx* t_udp_worker;

// Coarse monotonic seconds: what a connection's activity is kept in.
std::uint32_t CoarseSeconds();

class UdpCore {
 public:
  UdpCore(IUdpServer* server, IUdpServerListener* listener) : server_(server), listener_(listener), sender_(*this) {}
  ~UdpCore() = default;
  UdpCore(const UdpCore&) = delete;
  UdpCore& operator=(const UdpCore&) = delete;

  // ---- a run (udp_core.cpp) ------------------------------------------------
  // `count` sockets of the port's group; after the first, the port is known.
  bool OpenSockets(sockaddr_in address, std::uint32_t count, std::uint32_t reuse_policy, EnSocketError& error);
  int first_socket() const { return first_fd_.load(std::memory_order_relaxed); }
  std::uint16_t BoundPort() const;
  // The other sockets take the first one's buffer sizes (set in OnPrepareListen).
  void ShareBufferSizes();
  bool Prepare(std::uint32_t slots, std::uint32_t max_datagram);
  bool StartThreads(std::uint32_t workers);
  void CloseRun();  // a failed start's end, or a stop's last step
  std::uint32_t readers() const { return static_cast<std::uint32_t>(readers_.size()); }

  // ---- operations --------------------------------------------------------------
  UdpConnTable& table() { return table_; }
  UdpSender& sender() { return sender_; }
  std::int64_t OldestTurnMs() const { return turns_.OldestMs(); }
  bool Disconnect(CONNID id);  // udp_close.cpp
  void FinishStop();           // udp_close.cpp

  // ---- what the paths share --------------------------------------------------
  IUdpServer* server() const { return server_; }
  IUdpServerListener* listener() const { return listener_; }
  UdpWorkers& workers() { return workers_; }
  bool open() const { return open_.load(std::memory_order_acquire); }
  std::uint32_t max_datagram() const { return max_datagram_.load(std::memory_order_relaxed); }
  bool OnOwnThread() const { return t_udp_worker != nullptr && t_udp_worker->owner == this; }
  // The socket the calling thread sends on: a reader's own, else the first.
  int SendSocket() const { return OnOwnThread() ? t_udp_worker->send_fd : first_socket(); }
  Buf* GetBuf();
  void PutBuf(Buf* b);
  // On one of the server's threads the task runs there once the current
  // callback has returned; from any other thread a worker is woken for it.
  void Schedule(const Task& t) {
    if (OnOwnThread()) {
      t_udp_worker->local.push(t);
      return;
    }
    workers_.Schedule(t);
  }
  // udp_close.cpp. holding_turns: the caller holds the turn lock exclusively (accept).
  void CloseConn(Conn* c, CONNID id, CloseCause cause, bool holding_turns = false);

 private:
  // ---- threads and tasks (udp_core.cpp) ------------------------------------
  void ReaderLoop(UdpReader& reader);
  void WorkerLoop();
  void HandleEvent(WorkerCtx& ctx, UdpWorkers::Event e);
  void RunTask(WorkerCtx& ctx, const Task& t);
  void DrainLocal(WorkerCtx& ctx) {
    if (ctx.reader != nullptr) return DrainReaderTasks(ctx);
    while (!ctx.local.empty()) RunTask(ctx, ctx.local.pop());
  }
  void DrainReaderTasks(WorkerCtx& ctx);
  void JoinThreads();

  // ---- the read path (udp_receive.cpp) ---------------------------------------
  inline void SettleBatch(WorkerCtx& ctx, UdpReader& r, int count);
  [[gnu::always_inline]] inline void Settle(WorkerCtx& ctx, UdpReader& r, int i, UdpReader::Found found);
  inline void SettleGoodbye(WorkerCtx& ctx, Conn* c, CONNID id, bool oversized);
  inline void QueueReceived(WorkerCtx& ctx, UdpReader& r, int i, Conn* c, CONNID id);
  Conn* Accept(WorkerCtx& ctx, UdpReader& r, int i, CONNID& id);
  UdpReader::Found FindElsewhere(std::uint64_t key);
  bool RunAcceptCallbacks(std::uint64_t key, Conn* c, CONNID id);
  [[gnu::always_inline]] inline void DeliverBatch(WorkerCtx& ctx);
  void DeliverAll(WorkerCtx& ctx, Conn* c, CONNID id);
  static bool HasTurnHere(const WorkerCtx& ctx, const Conn* c);
  bool DeliverTurn(WorkerCtx& ctx, Conn* c, CONNID id, bool continue_later = true);
  inline bool DeliverOne(WorkerCtx& ctx, Conn* c, CONNID id, Buf* b);

  // ---- closing and stopping (udp_close.cpp) ----------------------------------
  void Remove(Conn* c);
  void NotifyPeersOfStop();
  void EndTraffic();
  void CloseEveryConnection();
  void QueueStopCloses();

  IUdpServer* server_;
  IUdpServerListener* listener_;
  std::atomic<bool> open_{false};  // reading and sending allowed
  std::atomic<int> first_fd_{-1};  // what threads not the server's own send on
  std::atomic<std::uint32_t> max_datagram_{kUdpDefaultMaxDatagram};
  UdpConnTable table_;
  std::vector<std::unique_ptr<UdpReader>> readers_;
  UdpWorkers workers_;
  UdpSender sender_;
  TurnWatch turns_;  // how long each thread has been in its current turn
  BufPool pool_{kUdpDefaultMaxDatagram};
};

}  // namespace net::udp
