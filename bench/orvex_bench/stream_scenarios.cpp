// Scenarios of a few pairs: relay throughput and round-trip latency, each
// taken three ways in the same run: directly between two sockets on loopback,
// through the bench's own minimal relay, and through the service. When the
// service pair spans two servers, a fourth way is a local pair on the first.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#include "orvex_bench/engine_floor.h"
#include "orvex_bench/pairs.h"
#include "orvex_bench/scenarios.h"
#include "orvex_bench/sockets.h"

namespace bench {
namespace {

constexpr std::uint64_t kMagic = 0x4f52564558424e43ull;  // marks our datagrams among status frames

// ---- streaming ----------------------------------------------------------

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
    BigBuffers(f.to);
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

// Sends back what arrives on fd, from a thread of its own as a device would,
// until destroyed (which takes at most 100 ms). Of datagrams only ours: a
// status frame of the service is not sent back into the pair.
class Echo {
 public:
  Echo(int fd, bool stream) : fd_(fd), stream_(stream) {
    SetNonBlocking(fd, false);
    thread_ = std::thread([this] { Run(); });
  }
  ~Echo() {
    stop_ = true;
    thread_.join();
  }
  Echo(const Echo&) = delete;
  Echo& operator=(const Echo&) = delete;

 private:
  void Run() {
    Bytes buf(64 * 1024);
    while (!stop_) {
      if (!WaitIn(fd_, 100)) continue;
      ssize_t r = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (r < 0 || (r == 0 && stream_)) return;
      if (!stream_ && !Ours(buf.data(), static_cast<std::size_t>(r))) continue;
      if (!SendAll(buf.data(), static_cast<std::size_t>(r))) return;
    }
  }

  static bool Ours(const std::uint8_t* p, std::size_t n) {
    std::uint64_t magic = 0;
    if (n >= sizeof(magic)) std::memcpy(&magic, p, sizeof(magic));
    return magic == kMagic;
  }

  bool SendAll(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = send(fd_, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  const int fd_;
  const bool stream_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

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

// The reply to round `seq` on a datagram socket; an answer to an earlier,
// lost round may still arrive and is skipped. False after 200 ms of silence.
bool RecvReply(int fd, std::uint64_t seq, Bytes& in, std::size_t size) {
  for (;;) {
    if (!WaitIn(fd, 200)) return false;
    ssize_t r = recv(fd, in.data(), in.size(), 0);
    Tagged got;
    if (r != static_cast<ssize_t>(size)) continue;
    std::memcpy(&got, in.data(), sizeof(got));
    if (got.magic == kMagic && got.seq == seq) return true;
  }
}

// Round trips from -> to -> from of `size` bytes, in microseconds, while an
// Echo answers on `to`; the first 20 are warm-up.
std::vector<double> PingPong(Flow p, bool stream, std::size_t size, std::size_t count, double seconds,
                             std::size_t& lost) {
  SetNonBlocking(p.from, false);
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
    const bool sent = send(p.from, out.data(), size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
    const bool ok = sent && (stream ? RecvExact(p.from, in.data(), size) : RecvReply(p.from, i, in, size));
    if (!ok && stream) break;
    if (!ok) {
      ++lost;
      continue;
    }
    if (k >= 20) rtt.push_back(Us(Clock::now() - t0));
  }
  return rtt;
}

// ---- the ways -----------------------------------------------------------

constexpr int kWayCount = 4;

// In the order they run: the local way last, so the across way keeps the
// neighbours it has without it.
std::vector<Way> WaysOf(const PairSet& pairs) {
  std::vector<Way> ways{Way::kDirect, Way::kFloor, Way::kService};
  if (!pairs.Pairs(Way::kLocal).empty()) ways.push_back(Way::kLocal);
  return ways;
}

// CPU seconds spent by what relays a way: the (first) service process, the
// minimal relays' threads, nothing for a direct pair.
double RelayCpu(const Settings& s, const PairSet& pairs, Way w) {
  if (w == Way::kService || w == Way::kLocal) return CpuSeconds(s.pid);
  if (w == Way::kFloor) return pairs.FloorCpuSeconds();
  return 0;
}

struct WaySums {
  StreamResult stream[kWayCount];
  double cpu[kWayCount] = {0, 0, 0, 0};
  EngineFloor::Stream engine;
};

void Add(StreamResult& sum, const StreamResult& one) {
  sum.seconds += one.seconds;
  sum.sent += one.sent;
  sum.received += one.received;
  sum.sent_bytes += one.sent_bytes;
  sum.received_bytes += one.received_bytes;
}

// One slice of one way, and the CPU its relay spent. The local way follows
// the across one on the same server: what that one left queued is relayed
// first, so neither the local figures nor its CPU carry it.
void StreamSlice(const Settings& s, bool tcp, const PairSet& pairs, Way w, double slice, WaySums& sums) {
  if (w == Way::kLocal) WaitQuiet(s.pid, std::chrono::seconds(2));
  const int k = static_cast<int>(w);
  const double cpu0 = RelayCpu(s, pairs, w);
  Add(sums.stream[k], tcp ? StreamTcp(pairs.Pairs(w), 64 * 1024, slice)
                          : StreamUdp(pairs.Pairs(w), 1024, slice, s.udp_rate));
  sums.cpu[k] += RelayCpu(s, pairs, w) - cpu0;
}

// The ways (and the engine's floor, when asked for) alternate in slices of
// about a second, so that whatever else the machine does weighs on all alike.
WaySums StreamWays(const Settings& s, bool tcp, const PairSet& pairs, EngineFloor* engine) {
  const int slices = std::max(1, static_cast<int>(std::lround(s.seconds)));
  const double slice = s.seconds / slices;
  WaySums sums;
  for (int i = 0; i < slices; ++i) {
    for (Way w : WaysOf(pairs)) StreamSlice(s, tcp, pairs, w, slice, sums);
    if (engine != nullptr) {
      const EngineFloor::Stream one = engine->StreamFor(slice);
      sums.engine.seconds += one.seconds;
      sums.engine.received_bytes += one.received_bytes;
    }
  }
  return sums;
}

double Rate(double count, double seconds) { return seconds > 0 ? count / seconds : 0; }
double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

void TcpRelayFigures(Result& out, const Settings& s, const WaySums& w) {
  double mbps[3];
  for (int k = 0; k < 3; ++k) mbps[k] = Rate(static_cast<double>(w.stream[k].received_bytes), w.stream[k].seconds) / 1e6;
  out.Set("relay_MBps", mbps[2]);
  out.Set("floor_MBps", mbps[1]);
  out.Set("direct_MBps", mbps[0]);
  out.Set("ratio", Ratio(mbps[2], mbps[0]));
  out.Set("service_vs_floor", Ratio(mbps[2], mbps[1]));
  const double gb[3] = {0, static_cast<double>(w.stream[1].received_bytes) / 1e9,
                        static_cast<double>(w.stream[2].received_bytes) / 1e9};
  if (s.pid > 0 && gb[2] > 0) out.Set("service_cpu_s_per_GB", w.cpu[2] / gb[2]);
  if (gb[1] > 0) out.Set("floor_cpu_s_per_GB", w.cpu[1] / gb[1]);
  if (w.engine.seconds <= 0) return;
  const double engine = Rate(static_cast<double>(w.engine.received_bytes), w.engine.seconds) / 1e6;
  out.Set("engine_MBps", engine);
  out.Set("service_vs_engine", Ratio(mbps[2], engine));
}

// The local pair beside the across one, when it ran.
void TcpLocalFigures(Result& out, const Settings& s, const WaySums& w) {
  const StreamResult &r = w.stream[2], &l = w.stream[3];
  if (l.seconds <= 0) return;
  const double local = Rate(static_cast<double>(l.received_bytes), l.seconds) / 1e6;
  out.Set("local_MBps", local);
  out.Set("across_vs_local", Ratio(Rate(static_cast<double>(r.received_bytes), r.seconds) / 1e6, local));
  const double gb = static_cast<double>(l.received_bytes) / 1e9;
  if (s.pid > 0 && gb > 0) out.Set("local_cpu_s_per_GB", w.cpu[3] / gb);
}

double Lost(const StreamResult& r) { return static_cast<double>(r.sent - std::min(r.sent, r.received)); }
double LostPct(const StreamResult& r) { return r.sent > 0 ? 100.0 * Lost(r) / static_cast<double>(r.sent) : 0; }

void UdpRelayFigures(Result& out, const Settings& s, const WaySums& w) {
  double dgps[3];
  for (int k = 0; k < 3; ++k) dgps[k] = Rate(static_cast<double>(w.stream[k].received), w.stream[k].seconds);
  const StreamResult &d = w.stream[0], &f = w.stream[1], &r = w.stream[2];
  out.Set("relay_dgps", dgps[2]);
  out.Set("floor_dgps", dgps[1]);
  out.Set("direct_dgps", dgps[0]);
  out.Set("ratio", Ratio(dgps[2], dgps[0]));
  out.Set("service_vs_floor", Ratio(dgps[2], dgps[1]));
  out.Set("relay_sent", static_cast<double>(r.sent));
  out.Set("relay_lost", Lost(r));
  out.Set("relay_lost_pct", LostPct(r));
  out.Set("floor_lost_pct", LostPct(f));
  out.Set("direct_sent", static_cast<double>(d.sent));
  out.Set("direct_lost", Lost(d));
  if (s.pid > 0 && r.received > 0) out.Set("service_cpu_us_per_dg", w.cpu[2] * 1e6 / static_cast<double>(r.received));
  if (f.received > 0) out.Set("floor_cpu_us_per_dg", w.cpu[1] * 1e6 / static_cast<double>(f.received));
}

void UdpLocalFigures(Result& out, const Settings& s, const WaySums& w) {
  const StreamResult &r = w.stream[2], &l = w.stream[3];
  if (l.seconds <= 0) return;
  const double local = Rate(static_cast<double>(l.received), l.seconds);
  out.Set("local_dgps", local);
  out.Set("local_lost_pct", LostPct(l));
  out.Set("across_vs_local", Ratio(Rate(static_cast<double>(r.received), r.seconds), local));
  if (s.pid > 0 && l.received > 0) out.Set("local_cpu_us_per_dg", w.cpu[3] * 1e6 / static_cast<double>(l.received));
}

struct WayRtts {
  std::vector<double> rtt[kWayCount];
  std::size_t lost[kWayCount] = {0, 0, 0, 0};
  double cpu[kWayCount] = {0, 0, 0, 0};
  std::vector<double> engine;
};

// One block of n round trips of one way, within `end`; false when none came back.
bool PingPongBlock(const Settings& s, bool tcp, const PairSet& pairs, Way w, std::size_t n,
                   Clock::time_point end, WayRtts& out) {
  const int k = static_cast<int>(w);
  const double left = std::chrono::duration<double>(end - Clock::now()).count();
  const double cpu0 = RelayCpu(s, pairs, w);
  std::size_t lost = 0;
  auto one = PingPong(pairs.Pairs(w)[0], tcp, 64, n, std::max(left, 0.0) / 3, lost);
  out.cpu[k] += RelayCpu(s, pairs, w) - cpu0;
  out.lost[k] += lost;
  out.rtt[k].insert(out.rtt[k].end(), one.begin(), one.end());
  return !one.empty();
}

// Blocks of round trips alternate between the ways and the engine's floor.
WayRtts PingPongWays(const Settings& s, bool tcp, const PairSet& pairs, EngineFloor* engine) {
  WayRtts out;
  const std::vector<Way> ways = WaysOf(pairs);
  std::vector<std::unique_ptr<Echo>> echoes;
  for (Way w : ways) echoes.push_back(std::make_unique<Echo>(pairs.Pairs(w)[0].to, tcp));
  const std::size_t block = 1000;
  // A way beyond the three, and the engine's floor, get time of their own:
  // the service's count stays as without them.
  const double shares = static_cast<double>(ways.size()) + (engine != nullptr ? 1 : 0);
  const auto end = After(s.seconds * 4 * shares / 3);
  while (out.rtt[2].size() < s.latency_count && Clock::now() < end) {
    const std::size_t n = std::min(block, s.latency_count - out.rtt[2].size());
    for (Way w : ways)
      if (!PingPongBlock(s, tcp, pairs, w, n, end, out)) return out;
    if (engine != nullptr) {
      const double left = std::chrono::duration<double>(end - Clock::now()).count();
      auto one = engine->RoundTrips(64, n, std::max(left, 0.0) / 3);
      out.engine.insert(out.engine.end(), one.begin(), one.end());
      if (one.empty()) engine = nullptr;
    }
  }
  return out;
}

void LatencyFigures(Result& out, const Settings& s, bool tcp, const WayRtts& w) {
  const auto &d = w.rtt[0], &f = w.rtt[1], &r = w.rtt[2];
  out.Set("relay_p50_us", Percentile(r, 0.5));
  out.Set("relay_p99_us", Percentile(r, 0.99));
  out.Set("floor_p50_us", Percentile(f, 0.5));
  out.Set("floor_p99_us", Percentile(f, 0.99));
  out.Set("direct_p50_us", Percentile(d, 0.5));
  out.Set("direct_p99_us", Percentile(d, 0.99));
  out.Set("ratio_p50", Percentile(r, 0.5) / Percentile(d, 0.5));
  out.Set("service_vs_floor_p50", Percentile(r, 0.5) / Percentile(f, 0.5));
  out.Set("round_trips", static_cast<double>(r.size()));
  // What a round trip costs whatever the scheduler does: two relayed messages.
  if (s.pid > 0 && !r.empty()) out.Set("service_cpu_us_per_rt", w.cpu[2] * 1e6 / static_cast<double>(r.size()));
  if (!f.empty()) out.Set("floor_cpu_us_per_rt", w.cpu[1] * 1e6 / static_cast<double>(f.size()));
  if (!w.engine.empty()) {
    out.Set("engine_p50_us", Percentile(w.engine, 0.5));
    out.Set("engine_p99_us", Percentile(w.engine, 0.99));
    out.Set("service_minus_engine_p50_us", Percentile(r, 0.5) - Percentile(w.engine, 0.5));
  }
  if (!tcp) {
    out.Set("lost", static_cast<double>(w.lost[0] + w.lost[2]));
    out.Set("floor_lost", static_cast<double>(w.lost[1]));
  }
}

// The local pair beside the across one, when it ran.
void LocalLatencyFigures(Result& out, const Settings& s, bool tcp, const WayRtts& w) {
  const auto &r = w.rtt[2], &l = w.rtt[3];
  if (l.empty()) return;
  out.Set("local_p50_us", Percentile(l, 0.5));
  out.Set("local_p99_us", Percentile(l, 0.99));
  out.Set("across_vs_local_p50", Percentile(r, 0.5) / Percentile(l, 0.5));
  if (s.pid > 0) out.Set("local_cpu_us_per_rt", w.cpu[3] * 1e6 / static_cast<double>(l.size()));
  if (!tcp) out.Set("local_lost", static_cast<double>(w.lost[3]));
}

}  // namespace

Result Relay(const Settings& s, bool tcp) {
  Result out;
  out.scenario = "relay";
  out.transport = tcp ? "tcp" : "udp";
  out.Param("P", static_cast<double>(s.relay_pairs));
  out.Param("T", s.seconds);
  PairSet pairs;
  out.note = pairs.Open(s, tcp, s.relay_pairs, 0, s.partner_port != 0);
  if (out.note.empty()) {
    auto engine = tcp ? EngineFloor::For(s) : nullptr;
    WaitQuiet(s.pid, std::chrono::seconds(10));
    const WaySums sums = StreamWays(s, tcp, pairs, engine.get());
    tcp ? TcpRelayFigures(out, s, sums) : UdpRelayFigures(out, s, sums);
    tcp ? TcpLocalFigures(out, s, sums) : UdpLocalFigures(out, s, sums);
  }
  pairs.Close();
  WaitQuiet(s.pid, std::chrono::seconds(30));
  return out;
}

Result Latency(const Settings& s, bool tcp) {
  Result out;
  out.scenario = "latency";
  out.transport = tcp ? "tcp" : "udp";
  out.Param("N", static_cast<double>(s.latency_count));
  PairSet pairs;
  out.note = pairs.Open(s, tcp, 1, 1000, s.partner_port != 0);
  if (out.note.empty()) {
    auto engine = EngineFloor::For(s);
    WaitQuiet(s.pid, std::chrono::seconds(10));
    const WayRtts rtts = PingPongWays(s, tcp, pairs, engine.get());
    LatencyFigures(out, s, tcp, rtts);
    LocalLatencyFigures(out, s, tcp, rtts);
  }
  pairs.Close();
  WaitQuiet(s.pid, std::chrono::seconds(10));
  return out;
}

}  // namespace bench
