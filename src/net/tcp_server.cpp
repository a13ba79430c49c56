// The TCP server: its lifecycle, the opening of accepted connections, and
// the operations by id. See tcp_server_impl.h for the parts.
#include "net/tcp_server.h"

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>

#include "net/tcp_server_impl.h"

namespace net {

namespace {
// One recv reads up to this much; OnReceive gets slices of the buffer-size
// setting. Large reads keep the syscall count low when a relay streams.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::uint32_t kMaxEventsPerWait = 4096;
constexpr std::uint32_t kMaxBufferSize = 64 * 1024 * 1024;
constexpr int kKeepAliveProbes = 5;
}  // namespace

CTcpServer::CTcpServer(ITcpServerListener* listener)
    : acceptor_([this](int fd, const sockaddr_in& remote) { AcceptOne(fd, remote); }) {
  ctx_.server = this;
  ctx_.listener = listener;
  ctx_.pool = &pool_;
  ctx_.table = &table_;
  ctx_.closes = &closes_;
}

CTcpServer::~CTcpServer() {
  if (HasStarted()) Stop();
  state_.JoinStopThread();
}

bool CTcpServer::Start(const char* address, USHORT port) {
  Lock lock;
  if (!state_.BeginStart(lock)) return false;
  EnSocketError err = CheckSettings();
  if (err != SE_OK) return state_.Fail(err);
  state_.SetLocked(SS_STARTING);
  err = OpenListener(address, port, lock);
  if (err == SE_OK && !(pool_.Open() && acceptor_.Arm(pool_))) err = SE_EPOLL_CREATE;
  if (err == SE_OK && !table_.Prepare(max_connections_, ctx_)) err = SE_INVALID_PARAM;
  if (err != SE_OK) return StartFailed(err);
  TakeRunSettings();
  const std::size_t buffer_len = std::max(kReadChunk, ctx_.slice);
  if (!pool_.Start(worker_count_, run_events_, buffer_len, ctx_, *this)) return StartFailed(SE_WORKER_THREAD_CREATE);
  return state_.StartedLocked();
}

bool CTcpServer::Stop() {
  return state_.Stop(t_worker_of == ctx_.server, [this] { FinishStop(); });
}

EnSocketError CTcpServer::CheckSettings() const {
  EnSocketError err = CheckCommonSettings();
  if (err == SE_OK && (accept_count_ < 1 || buffer_size_ < 1 || buffer_size_ > kMaxBufferSize ||
                       listen_queue_ < 1 || listen_queue_ > 0x7fffffffu || low_mark_ >= high_mark_))
    err = SE_INVALID_PARAM;
  return err;
}

// Binds and listens; OnPrepareListen runs without the state lock.
EnSocketError CTcpServer::OpenListener(const char* address, USHORT port, Lock& state_lock) {
  EnSocketError err = acceptor_.Bind(address, port, reuse_policy_);
  if (err != SE_OK) return err;
  state_lock.unlock();
  EnHandleResult prepared = ctx_.listener->OnPrepareListen(this, acceptor_.fd());
  state_lock.lock();
  if (prepared == HR_ERROR) return SE_SOCKET_PREPARE;
  return acceptor_.Listen(listen_queue_);
}

// Settings are copied for the workers: a setter called while running changes nothing.
void CTcpServer::TakeRunSettings() {
  ctx_.slice = buffer_size_;
  ctx_.high_mark = high_mark_;
  ctx_.low_mark = low_mark_;
  run_events_ = std::min(accept_count_, kMaxEventsPerWait);
  run_no_delay_ = no_delay_;
  run_keepalive_time_ = keepalive_time_;
  run_keepalive_interval_ = keepalive_interval_;
}

bool CTcpServer::StartFailed(EnSocketError err) {
  int saved = errno;
  acceptor_.Close(pool_);
  pool_.CloseDescriptors();
  state_.SetLocked(SS_STOPPED);
  errno = saved;
  return state_.Fail(err);
}

// A new connection gets a slot, an id, its socket options and
// OnAccept/OnHandShake before it is armed.
void CTcpServer::AcceptOne(int fd, const sockaddr_in& remote) {
  TcpConnection* c = table_.Take();
  if (c == nullptr) {  // over the connection limit: closed at once, no callback
    close(fd);
    return;
  }
  ConfigureSocket(fd);
  CONNID id;
  {
    std::lock_guard<std::mutex> lock(c->mu);
    c->OpenLocked(id = table_.NewId(c), fd, remote);
  }
  auto client = reinterpret_cast<UINT_PTR>(&remote);
  if (ctx_.listener->OnAccept(this, id, client) == HR_ERROR || ctx_.listener->OnHandShake(this, id) == HR_ERROR) {
    std::lock_guard<std::mutex> lock(c->mu);
    c->silent_close = true;
  } else if (!EndAcceptTurn(c)) {
    return;
  }
  c->Close();
}

// The accepting worker's turn ends as every other; true when the connection is to close.
bool CTcpServer::EndAcceptTurn(TcpConnection* c) {
  Lock lock(c->mu);
  return c->EndTurnLocked(lock) == TurnEnd::Close;
}

void CTcpServer::ConfigureSocket(int fd) const {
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

void CTcpServer::OnConnectionEvent(CONNID id, std::uint32_t events, TcpWorkerTurn& turn) {
  if (TcpConnection* c = table_.Lookup(id)) turn.Run(c, id, events);
}

// The closes asked of connections that nobody owned; one in a turn is closed
// by its worker on the way out.
void CTcpServer::OnWake() {
  pool_.TakeWake();
  std::vector<CONNID> ids;
  closes_.TakeAll(ids);
  if (ids.size() > 1) pool_.LendPoller();
  for (CONNID id : ids) {
    TcpConnection* c = table_.Lookup(id);
    if (c == nullptr) continue;
    {
      std::lock_guard<std::mutex> lock(c->mu);
      if (!c->TakeForCloseLocked(id)) continue;
    }
    c->Close();
  }
}

void CTcpServer::FinishStop() {
  acceptor_.Close(pool_);
  CloseAllConnections();
  pool_.Stop();
  ctx_.listener->OnShutdown(this);
  pool_.CloseDescriptors();
  closes_.Clear();
  state_.Stopped();
}

// Asks every open connection to close and waits until all are closed.
void CTcpServer::CloseAllConnections() {
  table_.ForEach([](TcpConnection* c) {
    std::lock_guard<std::mutex> lock(c->mu);
    if (c->IsOpenLocked(c->id())) c->RequestCloseLocked(SO_OP_CLOSE, 0);
  });
  table_.WaitUntilEmpty();
}

// ---- operations by id ---------------------------------------------------------

bool CTcpServer::Send(CONNID id, const BYTE* data, int length, int offset) {
  if (data == nullptr || length < 0 || offset < 0) {
    errno = EINVAL;
    return false;
  }
  Lock lock;
  TcpConnection* c = table_.LockOpen(id, lock);
  if (c == nullptr) return NoConnection();
  if (length == 0) return true;
  const bool sent = c->SendLocked(lock, data + offset, static_cast<std::size_t>(length), OwnTurn());
  if (!c->MarkHighLocked()) return sent;
  lock.unlock();
  ctx_.listener->OnSendQueueHigh(this, id);
  return sent;
}

bool CTcpServer::Disconnect(CONNID id, bool) {
  Lock lock;
  TcpConnection* c = table_.LockOpen(id, lock);
  if (c == nullptr) return NoConnection();
  c->RequestCloseLocked(SO_OP_CLOSE, 0);
  return true;
}

bool CTcpServer::IsConnected(CONNID id) {
  Lock lock;
  return table_.LockOpen(id, lock) != nullptr;
}

bool CTcpServer::SetConnectionExtra(CONNID id, void* extra) {
  Lock lock;
  TcpConnection* c = table_.LockKnown(id, lock);
  if (c == nullptr) return NoConnection();
  c->extra = extra;
  return true;
}

bool CTcpServer::GetConnectionExtra(CONNID id, void** extra) {
  Lock lock;
  TcpConnection* c = extra != nullptr ? table_.LockKnown(id, lock) : nullptr;
  if (c == nullptr) return NoConnection();
  *extra = c->extra;
  return true;
}

bool CTcpServer::GetRemoteAddress(CONNID id, char* address, int& length, USHORT& port) {
  sockaddr_in remote;
  {
    Lock lock;
    TcpConnection* c = table_.LockKnown(id, lock);
    if (c == nullptr) return NoConnection();
    remote = c->remote;
  }
  return FormatRemoteAddress(remote, address, length, port);
}

bool CTcpServer::PauseReceive(CONNID id, bool pause) {
  Lock lock;
  TcpConnection* c = table_.LockOpen(id, lock);
  if (c == nullptr) return NoConnection();
  c->PauseReadingLocked(pause);
  return true;
}

// Only the queue: bytes being written now, or held until a delivery turn's
// slices are delivered, count as written, as a direct write did. A drop of
// this figure is always followed by OnSend: the queue is only emptied by the
// owner's flush.
bool CTcpServer::GetPendingDataLength(CONNID id, int& length) {
  Lock lock;
  TcpConnection* c = table_.LockKnown(id, lock);
  if (c == nullptr) return NoConnection();
  length = static_cast<int>(std::min<std::size_t>(c->PendingLocked(), INT_MAX));
  return true;
}

bool CTcpServer::IsSendQueueHigh(CONNID id) {
  Lock lock;
  TcpConnection* c = table_.LockOpen(id, lock);
  return c != nullptr && c->IsSendQueueHighLocked();
}

}  // namespace net

ITcpServer* HP_Create_TcpServer(ITcpServerListener* listener) { return new net::CTcpServer(listener); }
void HP_Destroy_TcpServer(ITcpServer* server) { delete server; }
