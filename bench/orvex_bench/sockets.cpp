/*
 * Thin wrappers over the socket calls for IPv4 loopback; failures come back as return values, or
 * are ignored where only an option is being set.
 */
#include "orvex_bench/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

void SetNonBlocking(int fd, bool on) {
  // The flags are read first so that only O_NONBLOCK changes.
  int fl = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
}

void BigBuffers(int fd) {
  int big = 8 << 20;
  // The FORCE variant needs CAP_NET_ADMIN; the plain option that follows a refusal is capped at
  // the system maximum.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big)) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof(big)) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
}

void NoDelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

std::uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

int BoundUdpSocket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Port 0 lets the kernel choose; LocalPort then tells which.
  sockaddr_in a = Loopback(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  BigBuffers(fd);
  return fd;
}

bool ConnectTo(int fd, std::uint16_t port) {
  sockaddr_in a = Loopback(port);
  // On a UDP socket this only fixes the peer, so plain send and recv work.
  return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
}

bool WaitIn(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // Also true on an error or hang-up, which the next recv reports.
  return poll(&p, 1, ms) > 0;
}

}  // namespace bench
