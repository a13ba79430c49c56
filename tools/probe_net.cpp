/*
 * Turns the target text of the command line into an IPv4 address and ports, and provides the
 * sockets used to reach it. ParseTarget has to come first, then ResolveTarget, because the
 * connecting code works on the numeric address and does no name lookup. Waits go through PollFor,
 * which holds them to one deadline. Failures come back as sentences for the user or as Wait
 * values, and no exceptions are thrown on purpose.
 */
#include "probe_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/udp_server.h"

namespace probe {
namespace {

// The digit and length tests come first so that std::stoul can neither throw nor accept a sign or
// a space. "99999" gets through them and fails the range test; `port` is written only on success.
bool ParsePort(const std::string& text, std::uint16_t& port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long value = std::stoul(text);
  if (value < 1 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// Expects dotted IPv4 text, as ResolveTarget stores it; inet_pton does not look up host names.
sockaddr_in SocketAddress(const std::string& address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

int PollFor(int fd, short events, Millis timeout) {
  pollfd p{fd, events, 0};
  // The deadline is fixed once, so signals cannot stretch the wait: interrupted after 1000 of 3000
  // ms, the next poll gets about 2000. Once the time is up, poll still looks once without waiting.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    const int r = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

bool ParseTarget(const std::string& text, Target& target, std::string& error) {
  const std::size_t colon = text.rfind(':');
  target.host = colon == std::string::npos ? text : text.substr(0, colon);
  // Without a colon both ports keep their previous values, which is how defaults survive. With
  // one, the port applies to TCP and UDP alike.
  if (colon != std::string::npos) {
    std::uint16_t port = 0;
    if (!ParsePort(text.substr(colon + 1), port)) {
      error = "\"" + text + "\" does not end with a port 1..65535; write HOST or HOST:PORT, e.g. 203.0.113.1:3336";
      return false;
    }
    target.tcp_port = port;
    target.udp_port = port;
  }
  if (target.host.empty()) {
    error = "no host given; write HOST or HOST:PORT, e.g. 203.0.113.1:3336";
    return false;
  }
  return true;
}

bool ResolveTarget(Target& target, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_INET;  // the service listens on IPv4 only
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(target.host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    error = "cannot resolve \"" + target.host + "\" to an IPv4 address (" + gai_strerror(rc) +
            "); give the service's IPv4 address or a host name that resolves";
    return false;
  }
  char text[INET_ADDRSTRLEN] = {};
  // Uses the first address found and copies it as text before the list is freed.
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof(text));
  freeaddrinfo(found);
  target.address = text;
  return true;
}

std::string CheckTcpReachable(const Target& target, Millis timeout) {
  const std::string where = target.Shown(false);
  // Non-blocking, so that connect() returns at once and the time-out is ours instead of the
  // system's, which can be much longer.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("cannot open a TCP socket (") + std::strerror(errno) + ")";
  const sockaddr_in to = SocketAddress(target.address, target.tcp_port);
  int error = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      if (PollFor(fd, POLLOUT, timeout) <= 0) {
        close(fd);
        return "no answer to a TCP connection to " + where + " within " + std::to_string(timeout.count()) +
               " ms: the host is down or a firewall drops the port; check the address, the service and the firewall";
      }
      // Becoming writable only says that the attempt has ended. SO_ERROR tells how, with 0 for a
      // connection that was made.
      socklen_t len = sizeof(error);
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
    }
  }
  close(fd);
  if (error == 0) return {};
  if (error == ECONNREFUSED) {
    return "connection refused by " + where + ": nothing listens there over TCP; start orvex_server or check "
           "its port (-p)";
  }
  return "cannot connect to " + where + " over TCP (" + std::strerror(error) +
         "); check the address and the route to it";
}

UdpSocket::~UdpSocket() { Close(); }

bool UdpSocket::Open(const std::string& address, std::uint16_t port, std::string& error) {
  Close();
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in to = SocketAddress(address, port);
  // Connected: the kernel then reports "port unreachable" back to this socket.
  if (fd_ < 0 || connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
    // The text is built before Close(), which could overwrite errno.
    error = std::string("cannot open a UDP socket towards ") + address + ":" + std::to_string(port) + " (" +
            std::strerror(errno) + ")";
    Close();
    return false;
  }
  return true;
}

bool UdpSocket::Send(const Bytes& datagram) {
  return fd_ >= 0 && send(fd_, datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(datagram.size());
}

Wait UdpSocket::Receive(Bytes& datagram, Millis timeout) {
  datagram.clear();
  if (fd_ < 0) return Wait::kError;
  const int r = PollFor(fd_, POLLIN, timeout);
  if (r == 0) return Wait::kTimeout;
  if (r < 0) return Wait::kError;
  // Larger than any UDP datagram over IPv4, so nothing is cut off; the buffer is shrunk to the
  // received size afterwards.
  datagram.resize(65536);
  const ssize_t n = recv(fd_, datagram.data(), datagram.size(), 0);
  if (n < 0) {
    datagram.clear();
    // On a connected socket this error reports that an earlier datagram met a closed port.
    return errno == ECONNREFUSED ? Wait::kRefused : Wait::kError;
  }
  datagram.resize(static_cast<std::size_t>(n));
  return Wait::kOk;
}

void UdpSocket::SendCloseNotification() {
  if (fd_ >= 0) (void)send(fd_, s_szUdpCloseNotify, sizeof(s_szUdpCloseNotify), 0);
}

void UdpSocket::Close() {
  if (fd_ >= 0) close(fd_);
  // Marks the socket as closed, so a second Close() or the destructor does not close a descriptor
  // number that may since belong to something else.
  fd_ = -1;
}

double ElapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace probe
