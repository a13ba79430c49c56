#include "orvex_bench/floor_relay.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "orvex_bench/sockets.h"

namespace bench {
namespace {

constexpr int kBatch = 32;
constexpr std::size_t kMaxDatagram = 2048;
constexpr std::size_t kSpliceBuffer = 64 * 1024;

double ThreadCpu(const std::thread& t, pthread_t handle, double at_exit) {
  clockid_t clock;
  timespec ts{};
  // A thread that has ended keeps its id until joined, but no longer its clock.
  if (!t.joinable() || pthread_getcpuclockid(handle, &clock) != 0 || clock_gettime(clock, &ts) != 0)
    return at_exit;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double OwnCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool Same(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// The two peers, learnt from the first two distinct sources.
struct Peers {
  sockaddr_in addr[2]{};
  int known = 0;

  // The other peer's address for a datagram from `from`; null for a stranger
  // or for the datagram that made its sender known.
  const sockaddr_in* Destination(const sockaddr_in& from) {
    for (int i = 0; i < known; ++i)
      if (Same(addr[i], from)) return known == 2 ? &addr[1 - i] : nullptr;
    if (known < 2) addr[known++] = from;
    return nullptr;
  }
};

struct Batch {
  std::vector<std::uint8_t> data = std::vector<std::uint8_t>(kBatch * kMaxDatagram);
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  sockaddr_in from[kBatch];

  void PrepareReceive() {
    for (int i = 0; i < kBatch; ++i) {
      iovs[i] = {data.data() + i * kMaxDatagram, kMaxDatagram};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
    }
  }
};

// Sends msgs[0, n); a message the kernel refuses is dropped. Returns how many went.
std::uint64_t SendAll(int fd, mmsghdr* msgs, int n) {
  std::uint64_t sent = 0;
  for (int at = 0; at < n;) {
    int r = sendmmsg(fd, msgs + at, static_cast<unsigned>(n - at), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ++at;
      continue;
    }
    at += r;
    sent += static_cast<std::uint64_t>(r);
  }
  return sent;
}

}  // namespace

// ---- UDP -------------------------------------------------------------------

bool UdpFloorRelay::Start(int receive_buffer) {
  fd_ = BoundUdpSocket();
  if (fd_ < 0) return false;
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer, sizeof(receive_buffer)) != 0)
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  // The time-out bounds how long Stop waits should shutdown not wake the receive.
  timeval tv{0, 200 * 1000};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  port_ = LocalPort(fd_);
  thread_ = std::thread([this] { Run(); });
  handle_ = thread_.native_handle();
  return port_ != 0;
}

void UdpFloorRelay::Stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  shutdown(fd_, SHUT_RD);
  thread_.join();
  close(fd_);
  fd_ = -1;
}

double UdpFloorRelay::CpuSeconds() const {
  return ThreadCpu(thread_, handle_, cpu_at_exit_.load());
}

void UdpFloorRelay::Run() {
  Batch in;
  mmsghdr out[kBatch];
  Peers peers;
  while (!stop_) {
    in.PrepareReceive();
    int n = recvmmsg(fd_, in.msgs, kBatch, MSG_WAITFORONE, nullptr);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;  // shut down
    int m = 0;
    for (int i = 0; i < n; ++i) {
      const sockaddr_in* to = peers.Destination(in.from[i]);
      if (to == nullptr) continue;
      in.iovs[i].iov_len = in.msgs[i].msg_len;
      out[m] = {};
      out[m].msg_hdr.msg_iov = &in.iovs[i];
      out[m].msg_hdr.msg_iovlen = 1;
      out[m].msg_hdr.msg_name = const_cast<sockaddr_in*>(to);
      out[m].msg_hdr.msg_namelen = sizeof(*to);
      ++m;
    }
    peers_ = peers.known;
    if (m > 0) relayed_ += SendAll(fd_, out, m);
  }
  cpu_at_exit_ = OwnCpu();
}

// ---- TCP -------------------------------------------------------------------

namespace {

// Bytes read from `from` and not yet written to `to`.
struct Direction {
  int from, to;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kSpliceBuffer);
  std::size_t head = 0, tail = 0;
  bool done = false;

  bool Pending() const { return head < tail; }

  // Reads and writes until the source is empty or the sink would block (then
  // the rest waits for EPOLLOUT). A few rounds at most, so neither side starves.
  std::uint64_t Pump() {
    std::uint64_t moved = 0;
    for (int round = 0; round < 4 && !done; ++round) {
      if (!Pending() && !Fill()) break;
      ssize_t w = send(to, buf.data() + head, tail - head, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w < 0) {
        if (errno != EAGAIN && errno != EINTR) done = true;
        break;
      }
      head += static_cast<std::size_t>(w);
      moved += static_cast<std::uint64_t>(w);
      // A short read emptied the socket: epoll tells when more comes, which
      // spares a receive that would only say EAGAIN.
      if (Pending() || tail < buf.size()) break;
    }
    return moved;
  }

  bool Fill() {
    ssize_t r = recv(from, buf.data(), buf.size(), MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
      done = true;
      shutdown(to, SHUT_WR);
    }
    if (r <= 0) return false;
    head = 0;
    tail = static_cast<std::size_t>(r);
    return true;
  }
};

std::uint32_t Interest(const Direction& reading, const Direction& writing) {
  std::uint32_t ev = 0;
  if (!reading.Pending() && !reading.done) ev |= EPOLLIN;
  if (writing.Pending() && !writing.done) ev |= EPOLLOUT;
  return ev;
}

// Accepts two connections, waiting in slices of 100 ms while `stop` is unset.
bool AcceptTwo(int listen_fd, int ep, const std::atomic<bool>& stop, int conn[2]) {
  epoll_event ev{EPOLLIN, {.fd = listen_fd}};
  epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd, &ev);
  int got = 0;
  while (got < 2 && !stop) {
    epoll_event e;
    if (epoll_wait(ep, &e, 1, 100) <= 0) continue;
    int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) continue;
    NoDelay(c);
    conn[got++] = c;
  }
  epoll_ctl(ep, EPOLL_CTL_DEL, listen_fd, nullptr);
  return got == 2;
}

}  // namespace

bool TcpFloorRelay::Start() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) return false;
  sockaddr_in a = Loopback(0);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listen_fd_, 4) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  port_ = LocalPort(listen_fd_);
  thread_ = std::thread([this] { Run(); });
  handle_ = thread_.native_handle();
  return port_ != 0;
}

void TcpFloorRelay::Stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  thread_.join();
  close(listen_fd_);
  listen_fd_ = -1;
}

double TcpFloorRelay::CpuSeconds() const {
  return ThreadCpu(thread_, handle_, cpu_at_exit_.load());
}

namespace {

// Copies both ways until both directions ended or `stop` is set.
void Splice(int ep, const int conn[2], const std::atomic<bool>& stop, std::atomic<std::uint64_t>& relayed) {
  Direction dir[2] = {{conn[0], conn[1]}, {conn[1], conn[0]}};
  std::uint32_t mask[2] = {EPOLLIN, EPOLLIN};
  for (std::uint32_t k = 0; k < 2; ++k) {
    epoll_event ev{mask[k], {.u32 = k}};
    epoll_ctl(ep, EPOLL_CTL_ADD, conn[k], &ev);
  }
  while (!stop && !(dir[0].done && dir[1].done)) {
    epoll_event evs[2];
    int n = epoll_wait(ep, evs, 2, 100);
    for (int i = 0; i < n; ++i) {
      const std::uint32_t k = evs[i].data.u32;
      if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) relayed += dir[k].Pump();
      if (evs[i].events & EPOLLOUT) relayed += dir[1 - k].Pump();
      // A hung-up socket neither reads nor writes any more: end both ways.
      if (evs[i].events & (EPOLLHUP | EPOLLERR)) dir[0].done = dir[1].done = true;
    }
    for (std::uint32_t k = 0; k < 2; ++k) {
      const std::uint32_t want = Interest(dir[k], dir[1 - k]);
      if (want == mask[k]) continue;
      mask[k] = want;
      epoll_event ev{want, {.u32 = k}};
      epoll_ctl(ep, EPOLL_CTL_MOD, conn[k], &ev);
    }
  }
}

}  // namespace

void TcpFloorRelay::Run() {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  int conn[2] = {-1, -1};
  if (AcceptTwo(listen_fd_, ep, stop_, conn)) Splice(ep, conn, stop_, relayed_bytes_);
  for (int c : conn)
    if (c >= 0) close(c);
  close(ep);
  cpu_at_exit_ = OwnCpu();
}

}  // namespace bench
