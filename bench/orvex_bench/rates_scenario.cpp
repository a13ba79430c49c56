// The rates scenario: one pair sends 1 KiB datagrams both ways at a paced
// rate, for each rate three ways (direct, through the bench's minimal relay,
// through the service), and counts what was lost, where the kernel dropped
// it, what came out of order, and what each relayed datagram cost in CPU.
#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "orvex_bench/pairs.h"
#include "orvex_bench/scenarios.h"
#include "orvex_bench/sockets.h"
#include "orvex_bench/udp_counters.h"

namespace bench {
namespace {

constexpr std::size_t kDatagram = 1024;
constexpr int kSendBatch = 32;
constexpr int kReceiveBatch = 64;
constexpr std::uint64_t kMagic = 0x4f52564552415445ull;
constexpr double kLossFree = 0.1;  // per cent: below this a rate counts as loss-free

struct Tag {
  std::uint64_t magic;
  std::uint32_t run;  // a datagram of an earlier run is not counted
  std::uint32_t direction;
  std::uint64_t seq;
};

// Per direction: 0 is from -> to, 1 is to -> from.
struct Direction {
  std::uint64_t sent = 0, received = 0, reorder = 0, highest = 0;

  void Arrived(std::uint64_t seq) {
    if (received++ > 0 && seq < highest) {
      ++reorder;
      return;
    }
    highest = seq;
  }
};

struct Exchange {
  Direction dir[2];
  std::uint64_t Sent() const { return dir[0].sent + dir[1].sent; }
  std::uint64_t Received() const { return dir[0].received + dir[1].received; }
};

// Sends what is due on fd, in batches; stops early when the socket is full.
void SendDue(int fd, std::uint32_t run, std::uint32_t direction, std::uint64_t due, std::uint64_t& sent) {
  static thread_local std::vector<std::uint8_t> data(kSendBatch * kDatagram, 0x44);
  mmsghdr msgs[kSendBatch];
  iovec iovs[kSendBatch];
  while (sent < due) {
    const int n = static_cast<int>(std::min<std::uint64_t>(kSendBatch, due - sent));
    for (int i = 0; i < n; ++i) {
      const Tag t{kMagic, run, direction, sent + static_cast<std::uint64_t>(i)};
      std::memcpy(data.data() + i * kDatagram, &t, sizeof(t));
      iovs[i] = {data.data() + i * kDatagram, kDatagram};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int r = sendmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r <= 0) return;
    sent += static_cast<std::uint64_t>(r);
  }
}

// Every millisecond, sends both ways what the rate makes due by then.
void PacedSend(Flow p, double rate, double seconds, std::uint32_t run, Exchange& ex) {
  const auto start = Clock::now();
  const auto end = After(seconds);
  auto tick = start;
  while (Clock::now() < end) {
    const auto due = static_cast<std::uint64_t>(rate * SecondsSince(start));
    SendDue(p.from, run, 0, due, ex.dir[0].sent);
    SendDue(p.to, run, 1, due, ex.dir[1].sent);
    tick += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(tick);
  }
}

// Counts the datagrams of `run` waiting on fd.
void ReceiveAll(int fd, std::uint32_t run, Exchange& ex) {
  static thread_local std::vector<std::uint8_t> data(kReceiveBatch * 2048);
  mmsghdr msgs[kReceiveBatch];
  iovec iovs[kReceiveBatch];
  for (int rounds = 0; rounds < 16; ++rounds) {
    for (int i = 0; i < kReceiveBatch; ++i) {
      iovs[i] = {data.data() + i * 2048, 2048};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = recvmmsg(fd, msgs, kReceiveBatch, MSG_DONTWAIT, nullptr);
    for (int i = 0; i < n; ++i) {
      Tag t;
      if (msgs[i].msg_len != kDatagram) continue;
      std::memcpy(&t, data.data() + i * 2048, sizeof(t));
      if (t.magic == kMagic && t.run == run && t.direction < 2) ex.dir[t.direction].Arrived(t.seq);
    }
    if (n < kReceiveBatch) return;
  }
}

// Receives on both sockets until the sender is done and then everything sent
// has come, or half a second passed without it.
void ReceiveUntilDone(Flow p, std::uint32_t run, const std::atomic<bool>& sender_done, Exchange& ex) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (int fd : {p.from, p.to}) {
    epoll_event ev{EPOLLIN, {.fd = fd}};
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  auto drain_end = Clock::time_point::max();
  while (Clock::now() < drain_end) {
    if (drain_end == Clock::time_point::max() && sender_done) drain_end = After(0.5);
    if (sender_done && ex.Received() >= ex.Sent()) break;
    epoll_event evs[2];
    const int n = epoll_wait(ep, evs, 2, 10);
    for (int i = 0; i < n; ++i) ReceiveAll(evs[i].data.fd, run, ex);
  }
  close(ep);
}

void Drain(Flow p) {
  char sink[2048];
  for (int fd : {p.from, p.to})
    for (int i = 0; i < 100000 && recv(fd, sink, sizeof(sink), MSG_DONTWAIT) >= 0; ++i) {
    }
}

Exchange Run(Flow p, double rate, double seconds, std::uint32_t run) {
  SetNonBlocking(p.from, true);
  SetNonBlocking(p.to, true);
  Drain(p);
  Exchange ex;
  std::atomic<bool> sender_done{false};
  std::thread receiver([&] { ReceiveUntilDone(p, run, sender_done, ex); });
  PacedSend(p, rate, seconds, run, ex);
  sender_done = true;
  receiver.join();
  return ex;
}

// What /proc and the relay tell about one run, read before and after it.
struct Counters {
  std::uint64_t relay_drops = 0, own_drops = 0, rcvbuf_errors = 0, floor_datagrams = 0;
  double cpu = 0;
};

std::vector<std::uint16_t> RelayPorts(const Settings& s, const PairSet& pairs, Way w) {
  if (w == Way::kService) return {s.udp_port};
  if (w == Way::kFloor) return pairs.FloorPorts();
  return {};
}

Counters Read(const Settings& s, const PairSet& pairs, Way w) {
  const Flow p = pairs.Pairs(w)[0];
  Counters c;
  c.relay_drops = UdpSocketDrops(RelayPorts(s, pairs, w));
  c.own_drops = UdpSocketDrops({LocalPort(p.from), LocalPort(p.to)});
  c.rcvbuf_errors = UdpRcvbufErrors();
  c.floor_datagrams = pairs.FloorDatagrams();
  c.cpu = w == Way::kService ? CpuSeconds(s.pid) : w == Way::kFloor ? pairs.FloorCpuSeconds() : 0;
  return c;
}

Result Figures(const Settings& s, double rate, Way w, const Exchange& ex, const Counters& a, const Counters& b) {
  Result out;
  out.scenario = "rates";
  out.transport = "udp";
  out.Param("rate", rate);
  out.Param("way", static_cast<double>(w));
  out.Param("T", s.seconds);
  const double sent = static_cast<double>(ex.Sent()), received = static_cast<double>(ex.Received());
  const double own_drops = static_cast<double>(b.own_drops - a.own_drops);
  out.Set("sent", sent);
  out.Set("received", received);
  out.Set("lost_pct", sent > 0 ? 100.0 * (sent - std::min(sent, received)) / sent : 0);
  out.Set("reorder", static_cast<double>(ex.dir[0].reorder + ex.dir[1].reorder));
  out.Set("relay_sock_drops", static_cast<double>(b.relay_drops - a.relay_drops));
  out.Set("own_sock_drops", own_drops);
  out.Set("rcvbuf_errors", static_cast<double>(b.rcvbuf_errors - a.rcvbuf_errors));
  // What the relay sent on: its own count, or for the service what reached our sockets.
  const double relayed = w == Way::kFloor ? static_cast<double>(b.floor_datagrams - a.floor_datagrams)
                                          : received + own_drops;
  const bool measured = w == Way::kFloor || (w == Way::kService && s.pid > 0);
  if (measured && relayed > 0) out.Set("cpu_us_per_dg", (b.cpu - a.cpu) * 1e6 / relayed);
  return out;
}

double ParamOf(const Result& r, const std::string& name) {
  for (const auto& [k, v] : r.params)
    if (k == name) return v;
  return -1;
}

Result LossFree(const Settings& s, Way w, const std::vector<Result>& rows) {
  Result out;
  out.scenario = "rates";
  out.transport = "udp";
  out.Param("way", static_cast<double>(w));
  out.Param("T", s.seconds);
  double best = 0;
  for (const Result& r : rows) {
    if (ParamOf(r, "way") != static_cast<double>(w) || r.Get("sent") <= 0) continue;
    if (r.Get("lost_pct") < kLossFree) best = std::max(best, ParamOf(r, "rate"));
  }
  out.Set("lossfree_rate", best);
  return out;
}

}  // namespace

std::vector<Result> Rates(const Settings& s, const std::vector<double>& rates) {
  static std::uint32_t run = 0;
  std::vector<Result> rows;
  PairSet pairs;
  const std::string failed = pairs.Open(s, false, 1, 2000);
  if (!failed.empty()) {
    Result r;
    r.scenario = "rates";
    r.transport = "udp";
    r.note = failed;
    return {r};
  }
  for (double rate : rates) {
    for (Way w : {Way::kDirect, Way::kFloor, Way::kService}) {
      if (w == Way::kService) WaitQuiet(s.pid, std::chrono::seconds(5));
      const Counters before = Read(s, pairs, w);
      const Exchange ex = Run(pairs.Pairs(w)[0], rate, s.seconds, ++run);
      rows.push_back(Figures(s, rate, w, ex, before, Read(s, pairs, w)));
      Progress("rates %s %.0f/s: %.0f sent, %.0f received", WayName(w), rate, rows.back().Get("sent"),
               rows.back().Get("received"));
    }
  }
  for (Way w : {Way::kDirect, Way::kFloor, Way::kService}) rows.push_back(LossFree(s, w, rows));
  pairs.Close();
  WaitQuiet(s.pid, std::chrono::seconds(10));
  return rows;
}

std::string RatesTable(const std::vector<Result>& results) {
  std::string out;
  char line[256];
  std::snprintf(line, sizeof(line), "%-8s %-8s %10s %10s %8s %8s %11s %10s %10s %10s\n", "rate/s", "way", "sent",
                "received", "lost%", "reorder", "relay_drops", "own_drops", "rcvbuf_err", "cpu_us/dg");
  out += line;
  for (const Result& r : results) {
    if (r.scenario != "rates" || ParamOf(r, "rate") < 0) continue;
    char cpu[32] = "-";
    if (r.Get("cpu_us_per_dg") >= 0) std::snprintf(cpu, sizeof(cpu), "%.3g", r.Get("cpu_us_per_dg"));
    std::snprintf(line, sizeof(line), "%-8.0f %-8s %10.0f %10.0f %8.3f %8.0f %11.0f %10.0f %10.0f %10s\n",
                  ParamOf(r, "rate"), WayName(static_cast<Way>(ParamOf(r, "way"))), r.Get("sent"), r.Get("received"),
                  r.Get("lost_pct"), r.Get("reorder"), r.Get("relay_sock_drops"), r.Get("own_sock_drops"),
                  r.Get("rcvbuf_errors"), cpu);
    out += line;
  }
  for (const Result& r : results) {
    if (r.scenario != "rates" || ParamOf(r, "rate") >= 0) continue;
    std::snprintf(line, sizeof(line), "highest rate with loss below %.1f %%, %s: %.0f/s\n", kLossFree,
                  WayName(static_cast<Way>(ParamOf(r, "way"))), r.Get("lossfree_rate"));
    out += line;
  }
  return out;
}

}  // namespace bench
