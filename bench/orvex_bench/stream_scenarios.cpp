// Scenarios of a few bridged pairs: relay throughput and round-trip latency,
// each through the service and, in the same run, directly between the same
// kind of sockets on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include "orvex_bench/scenarios.h"
#include "support/device_client.h"
#include "support/device_frames.h"

namespace bench {
namespace {

using testsupport::TcpDeviceClient;
using testsupport::UdpDeviceClient;

enum Role : std::uint8_t { kRelayFirst = 6, kRelaySecond = 7 };
constexpr std::uint64_t kMagic = 0x4f52564558424e43ull;  // marks our datagrams among status frames

Clock::time_point After(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void SetNonBlocking(int fd, bool on) {
  int fl = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
}

void BigReceiveBuffer(int fd) {
  int big = 8 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big)) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
}

// ---- setting up a bridged pair through the service ----------------------

bool TcpExpect(TcpDeviceClient& c, int status) {
  auto deadline = After(5);
  Bytes frame;
  while (Clock::now() < deadline) {
    if (!c.ReadFrame(frame, std::chrono::seconds(5))) return false;
    if (testsupport::ParseStatusFrame(frame) == status) return true;
  }
  return false;
}

bool TcpBridgedPair(const Settings& s, std::uint32_t i, TcpDeviceClient& x, TcpDeviceClient& y) {
  if (!x.Connect(s.tcp_port, s.host.c_str()) || !y.Connect(s.tcp_port, s.host.c_str())) return false;
  const Mac mx = DeviceMac(kRelayFirst, i), my = DeviceMac(kRelaySecond, i);
  return x.Send(testsupport::ConfigFrame(mx, my, false, "", s.frame_key)) && TcpExpect(x, 0) &&
         y.Send(testsupport::ConfigFrame(my, mx, false, "", s.frame_key)) && TcpExpect(y, 1) && TcpExpect(x, 1) &&
         x.Send(testsupport::BridgeTag()) && TcpExpect(x, 2) && TcpExpect(y, 2);
}

bool UdpExpect(UdpDeviceClient& c, int status, std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  Bytes d;
  while (Clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!c.Receive(d, std::max(left, std::chrono::milliseconds(1)))) return false;
    if (testsupport::ParseStatusFrame(d) == status) return true;
  }
  return false;
}

// Datagrams may be dropped by a small socket buffer: ask again.
bool UdpAsk(UdpDeviceClient& c, const Bytes& req, int status) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (c.Send(req) && UdpExpect(c, status, std::chrono::milliseconds(300))) return true;
  }
  return false;
}

bool UdpBridgedPair(const Settings& s, std::uint32_t i, UdpDeviceClient& x, UdpDeviceClient& y) {
  if (!x.Open(s.udp_port, s.host.c_str()) || !y.Open(s.udp_port, s.host.c_str())) return false;
  const Mac mx = DeviceMac(kRelayFirst, i), my = DeviceMac(kRelaySecond, i);
  return UdpAsk(x, testsupport::ConfigFrame(mx, my, false, "", s.frame_key), 0) &&
         UdpAsk(y, testsupport::ConfigFrame(my, mx, false, "", s.frame_key), 1) &&
         UdpExpect(x, 1, std::chrono::seconds(3)) && UdpAsk(x, testsupport::BridgeTag(), 2) &&
         UdpExpect(y, 2, std::chrono::seconds(3));
}

// ---- direct pairs -------------------------------------------------------

bool TcpDirectPair(int& x, int& y) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(l, 4) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(l);
    return false;
  }
  x = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(x, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(l);
    close(x);
    return false;
  }
  y = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  close(l);
  int on = 1;
  setsockopt(x, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  setsockopt(y, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return y >= 0;
}

bool UdpDirectPair(int& x, int& y) {
  x = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  y = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{}, b{};
  a.sin_family = b.sin_family = AF_INET;
  a.sin_addr.s_addr = b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t la = sizeof(a), lb = sizeof(b);
  bind(x, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  bind(y, reinterpret_cast<sockaddr*>(&b), sizeof(b));
  getsockname(x, reinterpret_cast<sockaddr*>(&a), &la);
  getsockname(y, reinterpret_cast<sockaddr*>(&b), &lb);
  return connect(x, reinterpret_cast<sockaddr*>(&b), sizeof(b)) == 0 &&
         connect(y, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
}

// ---- streaming ----------------------------------------------------------

struct Flow {
  int from, to;
};

struct StreamResult {
  double seconds = 0;
  std::uint64_t sent_bytes = 0, received_bytes = 0;
  std::uint64_t sent = 0, received = 0;  // datagrams
};

// One writer thread and one reader thread over all flows: `chunk`-byte writes
// for `seconds`; only bytes received within that time count.
StreamResult StreamTcp(const std::vector<Flow>& flows, std::size_t chunk, double seconds) {
  StreamResult r;
  for (const Flow& f : flows) {
    SetNonBlocking(f.from, true);
    SetNonBlocking(f.to, true);
  }
  const auto start = Clock::now();
  const auto end = After(seconds);
  std::atomic<std::uint64_t> sent{0};
  std::thread writer([&] {
    Bytes data(chunk, 0x5a);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (const Flow& f : flows) {
      epoll_event ev{EPOLLOUT, {.fd = f.from}};
      epoll_ctl(ep, EPOLL_CTL_ADD, f.from, &ev);
    }
    std::uint64_t total = 0;
    epoll_event evs[64];
    while (Clock::now() < end) {
      int n = epoll_wait(ep, evs, 64, 10);
      for (int i = 0; i < n; ++i) {
        ssize_t w = send(evs[i].data.fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) total += static_cast<std::uint64_t>(w);
      }
    }
    close(ep);
    sent = total;
  });
  std::uint64_t received = 0;
  {
    Bytes buf(64 * 1024);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (const Flow& f : flows) {
      epoll_event ev{EPOLLIN, {.fd = f.to}};
      epoll_ctl(ep, EPOLL_CTL_ADD, f.to, &ev);
    }
    epoll_event evs[64];
    while (Clock::now() < end) {
      int n = epoll_wait(ep, evs, 64, 10);
      for (int i = 0; i < n; ++i) {
        for (int k = 0; k < 16; ++k) {
          ssize_t got = recv(evs[i].data.fd, buf.data(), buf.size(), MSG_DONTWAIT);
          if (got <= 0) break;
          received += static_cast<std::uint64_t>(got);
        }
      }
    }
    close(ep);
  }
  writer.join();
  r.seconds = std::chrono::duration<double>(end - start).count();
  r.sent_bytes = sent;
  r.received_bytes = received;
  return r;
}

struct Tagged {
  std::uint64_t magic;
  std::uint64_t seq;
};

// One writer (sendmmsg) and one reader (recvmmsg) thread; the reader keeps
// reading for a moment after the writer stops, so "lost" is what never came.
StreamResult StreamUdp(const std::vector<Flow>& flows, std::size_t size, double seconds, double rate_per_flow) {
  StreamResult r;
  for (const Flow& f : flows) {
    SetNonBlocking(f.from, true);
    SetNonBlocking(f.to, true);
    BigReceiveBuffer(f.to);
  }
  // Whatever was queued before (status frames) is not part of the stream.
  {
    char sink[2048];
    for (const Flow& f : flows)
      while (recv(f.to, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
      }
  }
  const auto start = Clock::now();
  const auto end = After(seconds);
  std::atomic<bool> writer_done{false};
  std::atomic<std::uint64_t> sent{0};
  std::thread writer([&] {
    constexpr int kBatch = 32;
    std::vector<Bytes> bufs(kBatch, Bytes(size, 0x33));
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    std::uint64_t seq = 0, total = 0;
    while (Clock::now() < end) {
      for (const Flow& f : flows) {
        int want = kBatch;
        if (rate_per_flow > 0) {
          double allowed = rate_per_flow * SecondsSince(start) * static_cast<double>(flows.size());
          if (static_cast<double>(total) >= allowed) {
            want = 0;
          } else {
            want = static_cast<int>(std::min<double>(kBatch, allowed - static_cast<double>(total)));
          }
        }
        if (want == 0) continue;
        for (int i = 0; i < want; ++i) {
          Tagged t{kMagic, seq + static_cast<std::uint64_t>(i)};
          std::memcpy(bufs[i].data(), &t, sizeof(t));
          iovs[i] = {bufs[i].data(), size};
          msgs[i] = {};
          msgs[i].msg_hdr.msg_iov = &iovs[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int n = sendmmsg(f.from, msgs, static_cast<unsigned>(want), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          seq += static_cast<std::uint64_t>(n);
          total += static_cast<std::uint64_t>(n);
        }
      }
      if (rate_per_flow > 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    sent = total;
    writer_done = true;
  });
  std::uint64_t received = 0;
  {
    constexpr int kBatch = 64;
    std::vector<std::uint8_t> buf(kBatch * 2048);
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (const Flow& f : flows) {
      epoll_event ev{EPOLLIN, {.fd = f.to}};
      epoll_ctl(ep, EPOLL_CTL_ADD, f.to, &ev);
    }
    epoll_event evs[64];
    Clock::time_point drain_end = Clock::time_point::max();
    while (Clock::now() < drain_end) {
      if (drain_end == Clock::time_point::max() && writer_done) drain_end = After(0.5);
      int n = epoll_wait(ep, evs, 64, 10);
      for (int i = 0; i < n; ++i) {
        for (int k = 0; k < 8; ++k) {
          for (int j = 0; j < kBatch; ++j) {
            iovs[j] = {buf.data() + j * 2048, 2048};
            msgs[j] = {};
            msgs[j].msg_hdr.msg_iov = &iovs[j];
            msgs[j].msg_hdr.msg_iovlen = 1;
          }
          int got = recvmmsg(evs[i].data.fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
          if (got <= 0) break;
          for (int j = 0; j < got; ++j) {
            std::uint64_t magic;
            if (msgs[j].msg_len != size) continue;
            std::memcpy(&magic, buf.data() + j * 2048, sizeof(magic));
            if (magic == kMagic) ++received;
          }
          if (got < kBatch) break;
        }
      }
    }
    close(ep);
  }
  writer.join();
  r.seconds = std::chrono::duration<double>(end - start).count();
  r.sent = sent;
  r.received = received;
  r.sent_bytes = sent * size;
  r.received_bytes = received * size;
  return r;
}

// ---- ping-pong ------------------------------------------------------------

bool WaitIn(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

bool RecvExact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    if (!WaitIn(fd, 2000)) return false;
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Round trips x -> y -> x of `size` bytes, in microseconds; the first 20 are warm-up.
std::vector<double> PingPong(int x, int y, bool stream, std::size_t size, std::size_t count, double seconds,
                             std::size_t& lost) {
  SetNonBlocking(x, false);
  SetNonBlocking(y, false);
  std::vector<double> rtt;
  rtt.reserve(count);
  Bytes out(size, 0x77), in(2048);
  const auto end = After(seconds);
  lost = 0;
  // Sequence numbers go on across calls: a late datagram of an earlier call never matches.
  static std::uint64_t next_seq = 0;
  for (std::size_t k = 0; k < count + 20 && Clock::now() < end; ++k) {
    const std::uint64_t i = next_seq++;
    Tagged t{kMagic, i};
    std::memcpy(out.data(), &t, sizeof(t));
    const auto t0 = Clock::now();
    bool ok;
    if (stream) {
      ok = send(x, out.data(), size, MSG_NOSIGNAL) == static_cast<ssize_t>(size) && RecvExact(y, in.data(), size) &&
           send(y, in.data(), size, MSG_NOSIGNAL) == static_cast<ssize_t>(size) && RecvExact(x, in.data(), size);
      if (!ok) break;
    } else {
      // A datagram of an earlier, lost round may still arrive: match the sequence number.
      auto expect = [&](int fd) {
        for (;;) {
          if (!WaitIn(fd, 200)) return false;
          ssize_t r = recv(fd, in.data(), in.size(), 0);
          Tagged got;
          if (r != static_cast<ssize_t>(size)) continue;
          std::memcpy(&got, in.data(), sizeof(got));
          if (got.magic == kMagic && got.seq == i) return true;
        }
      };
      ok = send(x, out.data(), size, 0) == static_cast<ssize_t>(size) && expect(y) &&
           send(y, out.data(), size, 0) == static_cast<ssize_t>(size) && expect(x);
      if (!ok) {
        ++lost;
        continue;
      }
    }
    if (k >= 20) rtt.push_back(Us(Clock::now() - t0));
  }
  return rtt;
}

}  // namespace

Result Relay(const Settings& s, bool tcp) {
  Result out;
  out.scenario = "relay";
  out.transport = tcp ? "tcp" : "udp";
  out.Param("P", static_cast<double>(s.relay_pairs));
  out.Param("T", s.seconds);
  std::vector<Flow> direct, relayed;
  std::vector<int> direct_fds;
  std::vector<TcpDeviceClient> tcp_clients(2 * s.relay_pairs);
  std::vector<std::unique_ptr<UdpDeviceClient>> udp_clients;
  for (std::size_t i = 0; i < s.relay_pairs; ++i) {
    int dx = -1, dy = -1;
    bool ok = tcp ? TcpDirectPair(dx, dy) : UdpDirectPair(dx, dy);
    if (!ok) {
      out.note = "could not open a direct pair";
      return out;
    }
    direct.push_back({dx, dy});
    direct_fds.insert(direct_fds.end(), {dx, dy});
    if (tcp) {
      if (!TcpBridgedPair(s, static_cast<std::uint32_t>(i), tcp_clients[2 * i], tcp_clients[2 * i + 1])) {
        out.note = "could not bridge a pair through the service";
        break;
      }
      relayed.push_back({tcp_clients[2 * i].fd(), tcp_clients[2 * i + 1].fd()});
    } else {
      udp_clients.push_back(std::make_unique<UdpDeviceClient>());
      udp_clients.push_back(std::make_unique<UdpDeviceClient>());
      if (!UdpBridgedPair(s, static_cast<std::uint32_t>(i), *udp_clients[2 * i], *udp_clients[2 * i + 1])) {
        out.note = "could not bridge a pair through the service";
        break;
      }
      relayed.push_back({udp_clients[2 * i]->fd(), udp_clients[2 * i + 1]->fd()});
    }
  }
  if (relayed.size() == s.relay_pairs) {
    WaitQuiet(s.pid, std::chrono::seconds(10));
    // Direct and relayed traffic alternate in short slices, so that whatever
    // else the machine does weighs on both alike.
    const int slices = std::max(1, static_cast<int>(std::lround(s.seconds)));
    const double slice = s.seconds / slices;
    StreamResult d, r;
    double cpu = 0;
    for (int i = 0; i < slices; ++i) {
      auto one_d = tcp ? StreamTcp(direct, 64 * 1024, slice) : StreamUdp(direct, 1024, slice, s.udp_rate);
      const double cpu0 = CpuSeconds(s.pid);
      auto one_r = tcp ? StreamTcp(relayed, 64 * 1024, slice) : StreamUdp(relayed, 1024, slice, s.udp_rate);
      cpu += CpuSeconds(s.pid) - cpu0;
      for (auto [sum, one] : {std::pair{&d, &one_d}, std::pair{&r, &one_r}}) {
        sum->seconds += one->seconds;
        sum->sent += one->sent;
        sum->received += one->received;
        sum->sent_bytes += one->sent_bytes;
        sum->received_bytes += one->received_bytes;
      }
    }
    if (tcp) {
      const double dr = static_cast<double>(d.received_bytes) / d.seconds;
      const double rr = static_cast<double>(r.received_bytes) / r.seconds;
      out.Set("relay_MBps", rr / 1e6);
      out.Set("direct_MBps", dr / 1e6);
      out.Set("ratio", dr > 0 ? rr / dr : 0);
      if (s.pid > 0 && r.received_bytes > 0)
        out.Set("service_cpu_s_per_GB", cpu / (static_cast<double>(r.received_bytes) / 1e9));
    } else {
      const double dr = static_cast<double>(d.received) / d.seconds;
      const double rr = static_cast<double>(r.received) / r.seconds;
      out.Set("relay_dgps", rr);
      out.Set("direct_dgps", dr);
      out.Set("ratio", dr > 0 ? rr / dr : 0);
      out.Set("relay_sent", static_cast<double>(r.sent));
      out.Set("relay_lost", static_cast<double>(r.sent - std::min(r.sent, r.received)));
      out.Set("relay_lost_pct",
              r.sent > 0 ? 100.0 * static_cast<double>(r.sent - std::min(r.sent, r.received)) / r.sent : 0);
      out.Set("direct_sent", static_cast<double>(d.sent));
      out.Set("direct_lost", static_cast<double>(d.sent - std::min(d.sent, d.received)));
      if (s.pid > 0 && r.received > 0) out.Set("service_cpu_us_per_dg", cpu * 1e6 / r.received);
    }
  }
  for (int fd : direct_fds) close(fd);
  tcp_clients.clear();
  for (auto& c : udp_clients) {
    c->Send(Bytes{0xBE, 0xB6, 0x1F, 0xEB, 0xDA, 0x52, 0x46, 0xBA, 0x92, 0x33, 0x59, 0xDB, 0xBF, 0xE6, 0xC8, 0xE4});
  }
  udp_clients.clear();
  WaitQuiet(s.pid, std::chrono::seconds(30));
  return out;
}

Result Latency(const Settings& s, bool tcp) {
  Result out;
  out.scenario = "latency";
  out.transport = tcp ? "tcp" : "udp";
  out.Param("N", static_cast<double>(s.latency_count));
  int dx = -1, dy = -1;
  TcpDeviceClient tx, ty;
  UdpDeviceClient ux, uy;
  bool ok = tcp ? TcpDirectPair(dx, dy) : UdpDirectPair(dx, dy);
  bool bridged = ok && (tcp ? TcpBridgedPair(s, 1000, tx, ty) : UdpBridgedPair(s, 1000, ux, uy));
  if (!bridged) {
    out.note = "could not set up the pairs";
  } else {
    WaitQuiet(s.pid, std::chrono::seconds(10));
    // Blocks of round trips alternate between direct and relayed.
    std::vector<double> d, r;
    std::size_t lost_d = 0, lost_r = 0;
    double cpu = 0;
    const std::size_t block = 1000;
    const auto end = After(s.seconds * 4);
    while (r.size() < s.latency_count && Clock::now() < end) {
      const std::size_t n = std::min(block, s.latency_count - r.size());
      const double left = std::chrono::duration<double>(end - Clock::now()).count();
      std::size_t lost = 0;
      auto one_d = PingPong(dx, dy, tcp, 64, n, left / 2, lost);
      lost_d += lost;
      const double cpu0 = CpuSeconds(s.pid);
      auto one_r = tcp ? PingPong(tx.fd(), ty.fd(), true, 64, n, left / 2, lost)
                       : PingPong(ux.fd(), uy.fd(), false, 64, n, left / 2, lost);
      cpu += CpuSeconds(s.pid) - cpu0;
      lost_r += lost;
      d.insert(d.end(), one_d.begin(), one_d.end());
      r.insert(r.end(), one_r.begin(), one_r.end());
      if (one_r.empty()) break;
    }
    out.Set("relay_p50_us", Percentile(r, 0.5));
    out.Set("relay_p99_us", Percentile(r, 0.99));
    out.Set("direct_p50_us", Percentile(d, 0.5));
    out.Set("direct_p99_us", Percentile(d, 0.99));
    out.Set("ratio_p50", Percentile(r, 0.5) / Percentile(d, 0.5));
    out.Set("round_trips", static_cast<double>(r.size()));
    // What a round trip costs the service whatever the scheduler does: two relayed messages.
    if (s.pid > 0 && !r.empty()) out.Set("service_cpu_us_per_rt", cpu * 1e6 / static_cast<double>(r.size()));
    if (!tcp) out.Set("lost", static_cast<double>(lost_r + lost_d));
  }
  if (dx >= 0) close(dx);
  if (dy >= 0) close(dy);
  if (!tcp && ux.fd() >= 0) {
    const Bytes notify{0xBE, 0xB6, 0x1F, 0xEB, 0xDA, 0x52, 0x46, 0xBA, 0x92, 0x33, 0x59, 0xDB, 0xBF, 0xE6, 0xC8, 0xE4};
    ux.Send(notify);
    uy.Send(notify);
  }
  WaitQuiet(s.pid, std::chrono::seconds(10));
  return out;
}

}  // namespace bench
