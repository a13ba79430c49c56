// The TCP server's listening socket and its accept turn. Out of descriptors,
// a spare one takes a waiting connection and drops it, instead of leaving it
// queued to wake the workers again at once. The port's lock is held while the
// socket is: with SO_REUSEPORT set, a second server of the same user on the
// port would otherwise share its connections silently.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <mutex>

#include "net/port_lock.h"
#include "net/socket_types.h"

namespace net {

class TcpWorkerPool;

class TcpAcceptor {
 public:
  // Told of every accepted socket, with its peer.
  using NewConnection = std::function<void(int fd, const sockaddr_in& remote)>;

  explicit TcpAcceptor(NewConnection on_new) : on_new_(std::move(on_new)) {}
  ~TcpAcceptor();

  EnSocketError Bind(const char* address, std::uint16_t port, std::uint32_t reuse_policy);
  EnSocketError Listen(std::uint32_t backlog);
  int fd() const { return listen_fd_; }
  // Accept turns begin with the pool's next event on the socket.
  bool Arm(TcpWorkerPool& pool);
  // No new connection from here on; an accept turn in progress ends first.
  void Close(TcpWorkerPool& pool);
  // Accepts what waits, at most kMaxAcceptPerTurn, and arms the socket again.
  void AcceptTurn(TcpWorkerPool& pool);

 private:
  bool DropWithSpare();
  std::uint16_t BoundPort() const;

  NewConnection on_new_;
  PortLock port_lock_;
  int listen_fd_ = -1;
  int spare_fd_ = -1;
  std::mutex mu_;  // the accept turn and the socket's close
  bool listening_ = false;
};

}  // namespace net
