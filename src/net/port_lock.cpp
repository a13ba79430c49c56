/*
 * Reserves a protocol and port by keeping a bound datagram socket open; the descriptor is the
 * lock, so closing it gives the name up.
 */
#include "net/port_lock.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

namespace net {

bool PortLock::Acquire(const char* protocol, std::uint16_t port) {
  Release();
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  // Abstract: a leading NUL, then the text; the length given to bind ends the name.
  const int text = std::snprintf(name.sun_path + 1, sizeof(name.sun_path) - 1, "orvex-server-%s-%u", protocol,
                                 static_cast<unsigned>(port));
  // Every counted byte belongs to the name, so the terminator stays out: "udp" and 9000 give 21
  // characters, 22 with the leading NUL.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&name), length) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return false;
  }
  fd_ = fd;
  return true;
}

void PortLock::Release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace net
