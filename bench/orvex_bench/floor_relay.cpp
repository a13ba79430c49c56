#include "orvex_bench/floor_relay.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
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

std::uint64_t KeyOf(const sockaddr_in& a) {
  return (static_cast<std::uint64_t>(a.sin_addr.s_addr) << 16) | a.sin_port;
}

// A socket of the relay's group bound to 127.0.0.1:port (0: the kernel picks).
int GroupSocket(std::uint16_t port, int receive_buffer) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
  BigBuffers(fd);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer, sizeof(receive_buffer)) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  // The time-out bounds how long Stop waits should shutdown not wake the receive.
  timeval tv{0, 200 * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in a = Loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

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

// Sends msgs[0, n); a message the kernel refuses is dropped. Returns how
// many went; `calls` counts the sendmmsg calls.
std::uint64_t SendAll(int fd, mmsghdr* msgs, int n, std::atomic<std::uint64_t>& calls) {
  std::uint64_t sent = 0;
  for (int at = 0; at < n;) {
    calls.fetch_add(1, std::memory_order_relaxed);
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

struct UdpFloorRelay::Reader {
  int fd = -1;
  std::thread thread;
  pthread_t handle{};
  std::atomic<std::uint64_t> relayed{0};
  SyscallBatches batches;
  std::atomic<double> cpu_at_exit{0};
};

// Who goes to whom; learnt while the pairs are introduced, then only read
// (under a shared lock, once per batch).
struct UdpFloorRelay::PeerTable {
  std::shared_mutex mu;
  std::unordered_map<std::uint64_t, sockaddr_in> partner;
  bool waiting = false;  // a known peer without a partner yet
  sockaddr_in first{};
  std::atomic<int> known{0};

  // A new source: paired with the one waiting, or left waiting.
  void Learn(const sockaddr_in& from) {
    std::unique_lock<std::shared_mutex> lock(mu);
    if (partner.count(KeyOf(from)) != 0 || (waiting && KeyOf(first) == KeyOf(from))) return;
    if (!waiting) {
      first = from;
      waiting = true;
    } else {
      partner[KeyOf(first)] = from;
      partner[KeyOf(from)] = first;
      waiting = false;
    }
    ++known;
  }
};

UdpFloorRelay::UdpFloorRelay() : peers_(std::make_unique<PeerTable>()) {}
UdpFloorRelay::~UdpFloorRelay() { Stop(); }

bool UdpFloorRelay::Start(int receive_buffer, int threads) {
  for (int i = 0; i < std::max(1, threads); ++i) {
    auto r = std::make_unique<Reader>();
    r->fd = GroupSocket(port_, receive_buffer);
    if (r->fd < 0) return false;
    port_ = LocalPort(r->fd);
    readers_.push_back(std::move(r));
  }
  // Every socket of the group is bound before any thread reads.
  for (auto& r : readers_) {
    Reader* reader = r.get();
    r->thread = std::thread([this, reader] { Run(*reader); });
    r->handle = r->thread.native_handle();
  }
  return port_ != 0;
}

void UdpFloorRelay::Stop() {
  stop_ = true;
  for (auto& r : readers_)
    if (r->fd >= 0) shutdown(r->fd, SHUT_RD);
  for (auto& r : readers_) {
    if (r->thread.joinable()) r->thread.join();
    if (r->fd >= 0) close(r->fd);
    r->fd = -1;
  }
}

int UdpFloorRelay::threads() const { return static_cast<int>(readers_.size()); }
int UdpFloorRelay::peers() const { return peers_->known.load(); }

BatchCounts UdpFloorRelay::batches() const {
  BatchCounts sum;
  for (const auto& r : readers_) sum += r->batches.Read();
  return sum;
}

std::uint64_t UdpFloorRelay::relayed() const {
  std::uint64_t sum = 0;
  for (const auto& r : readers_) sum += r->relayed.load();
  return sum;
}

double UdpFloorRelay::CpuSeconds() const {
  double sum = 0;
  for (const auto& r : readers_) sum += ThreadCpu(r->thread, r->handle, r->cpu_at_exit.load());
  return sum;
}

void UdpFloorRelay::Run(Reader& r) {
  Batch in;
  mmsghdr out[kBatch];
  sockaddr_in to[kBatch];
  while (!stop_) {
    in.PrepareReceive();
    int n = recvmmsg(r.fd, in.msgs, kBatch, MSG_WAITFORONE, nullptr);
    r.batches.receive_calls.fetch_add(1, std::memory_order_relaxed);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;  // shut down
    r.batches.received.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    int m = 0;
    {
      std::shared_lock<std::shared_mutex> lock(peers_->mu);
      for (int i = 0; i < n; ++i) {
        auto it = peers_->partner.find(KeyOf(in.from[i]));
        if (it == peers_->partner.end()) continue;
        to[m] = it->second;
        in.iovs[i].iov_len = in.msgs[i].msg_len;
        out[m] = {};
        out[m].msg_hdr.msg_iov = &in.iovs[i];
        out[m].msg_hdr.msg_iovlen = 1;
        out[m].msg_hdr.msg_name = &to[m];
        out[m].msg_hdr.msg_namelen = sizeof(to[m]);
        ++m;
      }
    }
    if (m < n) {
      for (int i = 0; i < n; ++i) peers_->Learn(in.from[i]);
    }
    if (m > 0) {
      const std::uint64_t sent = SendAll(r.fd, out, m, r.batches.send_calls);
      r.relayed += sent;
      r.batches.sent.fetch_add(sent, std::memory_order_relaxed);
    }
  }
  r.cpu_at_exit = OwnCpu();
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
