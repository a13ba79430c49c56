/*
 * Plain blocking sockets, with poll ahead of each read to bound the wait. A read call turns its
 * timeout into one fixed deadline, and every wait inside it gets only the time that is left, so
 * partial reads and signals can't stretch it. ReadFrame is built on two ReadExact calls, and
 * WaitUdpServing drives a short-lived UDP client. Both clients own their descriptor, with -1
 * meaning none.
 */
#include "support/device_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "net/udp_server.h"

namespace testsupport {

namespace {
// Clamped at 0 because poll takes a negative timeout as "wait forever". Part milliseconds are
// dropped: 0.4 ms left gives 0, a poll that only looks.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// True means that recv won't block, not that data came: poll also wakes for end of stream and for
// a socket error. After a signal it polls again with the time that remains.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, RemainingMs(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}
}  // namespace

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

TcpDeviceClient::~TcpDeviceClient() { Close(); }

TcpDeviceClient::TcpDeviceClient(TcpDeviceClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// Without the self check, Close would drop the very connection that is to be kept.
TcpDeviceClient& TcpDeviceClient::operator=(TcpDeviceClient&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Retries every 10 ms, so a test may call it before the listener is up. The deadline is checked
// after a failed try, so even a zero timeout gets one attempt.
bool TcpDeviceClient::Connect(std::uint16_t port, const char* host, std::chrono::milliseconds timeout) {
  Close();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A new socket for each try: after a failed connect the state of the old one is unspecified.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, host, &addr.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      fd_ = fd;
      return true;
    }
    close(fd);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool TcpDeviceClient::Send(const Bytes& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the test process.
    ssize_t w = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<std::size_t>(w);
  }
  return true;
}

bool TcpDeviceClient::ReadExact(std::size_t n, Bytes& out, std::chrono::milliseconds timeout) {
  out.clear();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Sized up front so that recv writes straight into it; each failure path cuts it back to what
  // arrived.
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    if (!WaitReadable(fd_, deadline)) {
      out.resize(got);
      return false;
    }
    ssize_t r = recv(fd_, out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      out.resize(got);
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Reads the 7 bytes that hold the length first, then the rest, both under one deadline. Bytes read
// before a failure are gone from the stream.
bool TcpDeviceClient::ReadFrame(Bytes& frame, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Bytes head;
  if (!ReadExact(7, head, std::chrono::milliseconds(RemainingMs(deadline)))) return false;
  if (!(head[0] == 'X' && head[1] == 'T' && head[2] == 'V' && head[3] == 'O')) return false;
  // Eleven bits: byte 4 is the low part, the top three bits of byte 6 the high part. With 0x05 and
  // 0x3F it is 5 + (1 << 8) = 261. It counts the three header bytes already read, so 261 - 3 + 4 =
  // 262 bytes follow, closing mark included.
  std::size_t length = head[4] | (static_cast<std::size_t>(head[6] >> 5) << 8);
  if (length < 3) return false;
  Bytes rest;
  if (!ReadExact(length - 3 + 4, rest, std::chrono::milliseconds(RemainingMs(deadline)))) return false;
  frame = head;
  frame.insert(frame.end(), rest.begin(), rest.end());
  std::size_t t = frame.size() - 4;
  return frame[t] == 'X' && frame[t + 1] == 'R' && frame[t + 2] == 'V' && frame[t + 3] == 'O';
}

// A close by the peer also makes the socket readable and so counts as noise. Data that did arrive
// stays unread for the next call.
bool TcpDeviceClient::ExpectSilence(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  return !WaitReadable(fd_, deadline);
}

// Reads and discards whatever still precedes the close, since end of stream shows only after the
// last byte.
bool TcpDeviceClient::WaitClosedByPeer(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint8_t sink[4096];
  for (;;) {
    if (!WaitReadable(fd_, deadline)) return false;
    ssize_t r = recv(fd_, sink, sizeof(sink), 0);
    if (r == 0) return true;
    if (r < 0 && errno != EINTR && errno != EAGAIN) return true;
  }
}

void TcpDeviceClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

UdpDeviceClient::~UdpDeviceClient() { Close(); }

bool UdpDeviceClient::Open(std::uint16_t port, const char* host) {
  Close();
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
  // Port 0 lets the kernel choose; getsockname then tells which port it was.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return false;
  socklen_t len = sizeof(local);
  getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
  local_port_ = ntohs(local.sin_port);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  inet_pton(AF_INET, host, &remote.sin_addr);
  // Connecting a UDP socket fixes its peer: send needs no address, datagrams from elsewhere are
  // filtered out, and a refused port can surface as an error on a later call.
  return connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) == 0;
}

bool UdpDeviceClient::Send(const Bytes& datagram) {
  return send(fd_, datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(datagram.size());
}

bool UdpDeviceClient::Receive(Bytes& datagram, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!WaitReadable(fd_, deadline)) return false;
  // Larger than any UDP payload over IPv4, so no datagram is cut. An empty one returns true with
  // an empty vector.
  datagram.resize(65536);
  ssize_t r = recv(fd_, datagram.data(), datagram.size(), 0);
  if (r < 0) return false;
  datagram.resize(static_cast<std::size_t>(r));
  return true;
}

void UdpDeviceClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

Bytes UdpCloseNotify() { return Bytes(s_szUdpCloseNotify, s_szUdpCloseNotify + sizeof(s_szUdpCloseNotify)); }

bool WaitUdpServing(std::uint16_t port, std::chrono::milliseconds timeout) {
  UdpDeviceClient probe;
  if (!probe.Open(port)) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Bytes reply;
  while (std::chrono::steady_clock::now() < deadline) {
    probe.Send(Bytes{});
    // Only an empty reply counts as the answer; a refusal, a time-out or other data leads to
    // another round.
    if (probe.Receive(reply, std::chrono::milliseconds(100)) && reply.empty()) return probe.Send(UdpCloseNotify());
    // Before the port is bound the refusal ends the wait at once: pace the tries.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace testsupport
