/*
 * Takes a TCP listening socket from bind to close and hands each accepted socket to on_new_. Calls
 * go Bind, Listen, Arm; after that, events on the socket lead to AcceptTurn until Close. mu_ is
 * held for a whole turn, callback included, so on_new_ must not call Close.
 */
#include "net/tcp_acceptor.h"

#include <fcntl.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include "net/server_common.h"
#include "net/tcp_worker_pool.h"

namespace net {

namespace {
constexpr std::uint32_t kMaxAcceptPerTurn = 256;
constexpr std::uint32_t kListenEvents = EPOLLIN | EPOLLONESHOT;
}  // namespace

TcpAcceptor::~TcpAcceptor() {
  CloseFd(listen_fd_);
  CloseFd(spare_fd_);
}

EnSocketError TcpAcceptor::Bind(const char* address, std::uint16_t port, std::uint32_t reuse_policy) {
  EnSocketError err = SE_SOCKET_BIND;
  const bool bound = port_lock_.BindUnder("tcp", port, [&]() -> std::uint16_t {
    listen_fd_ = OpenBoundSocket(SOCK_STREAM, address, port, reuse_policy, err);
    return listen_fd_ < 0 ? 0 : BoundPort();
  });
  // Reached with SE_OK when the socket opened but BindUnder still failed; the caller must not take
  // that for success.
  if (!bound && err == SE_OK) err = SE_SOCKET_BIND;
  return err;
}

// Asks the kernel, which picks the port itself when 0 was requested; 0 here means failure.
std::uint16_t TcpAcceptor::BoundPort() const {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  if (getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

EnSocketError TcpAcceptor::Listen(std::uint32_t backlog) {
  return listen(listen_fd_, static_cast<int>(backlog)) == 0 ? SE_OK : SE_SOCKET_LISTEN;
}

bool TcpAcceptor::Arm(TcpWorkerPool& pool) {
  spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::lock_guard<std::mutex> lock(mu_);
  // Set under mu_: a turn started by an immediate event waits here, instead of seeing false and
  // returning without re-arming.
  listening_ = pool.Add(listen_fd_, kListenEvents, TcpWorkerPool::kListenTag);
  return listening_;
}

void TcpAcceptor::Close(TcpWorkerPool& pool) {
  std::lock_guard<std::mutex> lock(mu_);
  listening_ = false;
  if (listen_fd_ >= 0) pool.Remove(listen_fd_);
  CloseFd(listen_fd_);
  CloseFd(spare_fd_);
  port_lock_.Release();
}

void TcpAcceptor::AcceptTurn(TcpWorkerPool& pool) {
  std::lock_guard<std::mutex> lock(mu_);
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
    if (i == 1) pool.LendPoller();  // a burst of connections
    on_new_(fd, remote);
  }
  // The event is level-triggered: with 300 waiting, 256 are taken and the other 44 fire it again
  // at once.
  pool.Modify(listen_fd_, kListenEvents, TcpWorkerPool::kListenTag);
}

// False once the queue is empty (accept4 fails this way before it looks at the queue).
bool TcpAcceptor::DropWithSpare() {
  CloseFd(spare_fd_);
  int dropped = accept(listen_fd_, nullptr, nullptr);
  if (dropped >= 0) close(dropped);
  spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  return dropped >= 0;
}

}  // namespace net
