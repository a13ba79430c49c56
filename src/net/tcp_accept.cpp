// The listening socket and the accept turn: new connections get a slot, an
// id, their socket options and OnAccept/OnHandShake before they are armed.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

#include "net/tcp_server_impl.h"

namespace net {

// Binds and listens; OnPrepareListen runs without the state lock.
EnSocketError CTcpServer::OpenListener(const char* address, USHORT port, Lock& state_lock) {
  EnSocketError err;
  listen_fd_ = OpenBoundSocket(SOCK_STREAM, address, port, reuse_policy_, err);
  if (listen_fd_ < 0) return err;
  state_lock.unlock();
  EnHandleResult prepared = listener_->OnPrepareListen(this, listen_fd_);
  state_lock.lock();
  if (prepared == HR_ERROR) return SE_SOCKET_PREPARE;
  if (listen(listen_fd_, static_cast<int>(listen_queue_)) != 0) return SE_SOCKET_LISTEN;
  return SE_OK;
}

// No new connection from here on; an accept turn in progress ends first.
void CTcpServer::CloseListener() {
  std::lock_guard<std::mutex> lock(accept_mu_);
  listening_ = false;
  if (listen_fd_ >= 0) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
  CloseFd(listen_fd_);
}

void CTcpServer::AcceptTurn() {
  std::lock_guard<std::mutex> lock(accept_mu_);
  if (!listening_) return;
  for (std::uint32_t i = 0; i < kMaxAcceptPerTurn; ++i) {
    sockaddr_in remote{};
    socklen_t len = sizeof(remote);
    int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&remote), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if ((errno == EMFILE || errno == ENFILE) && spare_fd_ >= 0 && DropWithSpare()) continue;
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

// Out of descriptors: takes the connection with the spare one and drops it,
// instead of leaving it queued to wake us again at once. False once the
// queue is empty (accept4 fails this way before it looks at the queue).
bool CTcpServer::DropWithSpare() {
  CloseFd(spare_fd_);
  int dropped = accept(listen_fd_, nullptr, nullptr);
  if (dropped >= 0) close(dropped);
  spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  return dropped >= 0;
}

void CTcpServer::AcceptOne(int fd, const sockaddr_in& remote) {
  Conn* c = TakeSlot();
  if (c == nullptr) {  // over the connection limit: closed at once, no callback
    close(fd);
    return;
  }
  ConfigureSocket(fd);
  CONNID id;
  {
    std::lock_guard<std::mutex> lock(c->mu);
    c->Open(id = NewId(c), fd, remote);
  }
  conn_count_.fetch_add(1, std::memory_order_acq_rel);
  auto client = reinterpret_cast<UINT_PTR>(&remote);
  Lock lock(c->mu, std::defer_lock);
  if (listener_->OnAccept(this, id, client) == HR_ERROR || listener_->OnHandShake(this, id) == HR_ERROR) {
    lock.lock();
    c->silent_close = true;
  } else {
    lock.lock();
    if (EndAcceptTurnLocked(c, lock) != TurnEnd::Close) return;
  }
  lock.unlock();
  CloseConn(c);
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

}  // namespace net
