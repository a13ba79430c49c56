// The TCP server on epoll, behind ITcpServer (tcp_server.h): a composition of
//   TcpAcceptor         the listening socket and the accept turn
//   TcpWorkerPool       the workers around one epoll instance, one of them
//                       waiting in it at a time
//   TcpWorkerTurn       a worker's turn on a connection: read, deliver, the
//                       sends held meanwhile, re-arm
//   TcpConnection       one connection: its socket, queue, turn state, sends,
//                       pause, close
//   TcpConnectionTable  slots and ids
//   TaskQueue<CONNID>   closes asked of connections nobody owned
// The server itself does the lifecycle (Start, Stop, Wait), opens accepted
// connections and answers the operations by id.
//
// A connection is handed to one worker at a time by its one-shot event; that
// worker owns it for its turn and re-arms it at the end. Other threads (Send,
// Disconnect, PauseReceive from any callback) only touch it under its mutex
// and, when nobody owns it, re-arm it or hand its close to a worker through
// the wake-up descriptor. A re-arm from another thread can race with an
// event just taken by a worker, so a worker first claims the connection: if
// another worker already holds the turn, the events are left for it and it
// runs one more round.
#pragma once

#include <mutex>

#include "net/server_common.h"
#include "net/tcp_acceptor.h"
#include "net/task_queue.h"
#include "net/tcp_connection_table.h"
#include "net/tcp_context.h"
#include "net/tcp_server_settings.h"
#include "net/tcp_worker_pool.h"
#include "net/tcp_worker_turn.h"

namespace net {

class CTcpServer final : public TcpServerSettings, private TcpEventSink {
 public:
  using Lock = std::unique_lock<std::mutex>;

  explicit CTcpServer(ITcpServerListener* listener);
  ~CTcpServer() override;

  // ---- lifecycle ----------------------------------------------------------
  bool Start(const char* address, USHORT port) override;
  bool Stop() override;
  std::int64_t OldestTurnMs() override { return pool_.OldestTurnMs(); }

  // ---- operations on connections, by id -------------------------------------
  bool Send(CONNID id, const BYTE* data, int length, int offset) override;
  bool Disconnect(CONNID id, bool force) override;
  bool IsConnected(CONNID id) override;
  bool SetConnectionExtra(CONNID id, void* extra) override;
  bool GetConnectionExtra(CONNID id, void** extra) override;
  bool GetRemoteAddress(CONNID id, char* address, int& length, USHORT& port) override;
  std::uint32_t GetConnectionCount() override { return table_.Count(); }
  bool PauseReceive(CONNID id, bool pause) override;
  bool GetPendingDataLength(CONNID id, int& length) override;
  bool IsSendQueueHigh(CONNID id) override;

 private:
  // ---- the workers' events (TcpEventSink) -----------------------------------
  void OnWake() override;
  void OnListenReady() override { acceptor_.AcceptTurn(pool_); }
  void OnConnectionEvent(CONNID id, std::uint32_t events, TcpWorkerTurn& turn) override;

  EnSocketError CheckSettings() const;
  EnSocketError OpenListener(const char* address, USHORT port, Lock& state_lock);
  void TakeRunSettings();
  bool StartFailed(EnSocketError err);  // state lock held
  void AcceptOne(int fd, const sockaddr_in& remote);
  bool EndAcceptTurn(TcpConnection* c);
  void ConfigureSocket(int fd) const;
  void FinishStop();
  void CloseAllConnections();
  // The calling thread's turn when it is one of this server's workers.
  TcpWorkerTurn* OwnTurn() const { return t_turn != nullptr && t_turn->IsOf(ctx_) ? t_turn : nullptr; }

  TcpContext ctx_;
  TcpAcceptor acceptor_;
  TcpWorkerPool pool_;
  TcpConnectionTable table_;
  TaskQueue<CONNID> closes_;  // closes asked of connections nobody owned
  // Settings as the running server uses them, beside the context's.
  std::uint32_t run_events_ = 300;
  bool run_no_delay_ = false;
  std::uint32_t run_keepalive_time_ = 0;
  std::uint32_t run_keepalive_interval_ = 0;
};

}  // namespace net
