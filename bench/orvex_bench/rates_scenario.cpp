// The rates scenarios: pairs send 1 KiB datagrams both ways at a paced rate,
// for each rate each way (direct, through the bench's minimal relay, through
// the service), and count what was lost, where the kernel dropped it, what
// came out of order per connection, and what each relayed datagram cost in
// CPU. "rates": one pair, the rate each way; "spread": P pairs, the rate in
// all, and the minimal relay also on several threads.
#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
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
  std::uint32_t direction;  // 2 x the pair's index, + 1 for to -> from
  std::uint64_t seq;
};

// Per direction of a pair: 2i is from -> to, 2i + 1 is to -> from.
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
  std::vector<Direction> dir;
  explicit Exchange(std::size_t pairs) : dir(2 * pairs) {}
  std::uint64_t Sent() const {
    std::uint64_t n = 0;
    for (const Direction& d : dir) n += d.sent;
    return n;
  }
  std::uint64_t Received() const {
    std::uint64_t n = 0;
    for (const Direction& d : dir) n += d.received;
    return n;
  }
  std::uint64_t Reordered() const {
    std::uint64_t n = 0;
    for (const Direction& d : dir) n += d.reorder;
    return n;
  }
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

// Every millisecond, sends each way of every pair what the rate (per way)
// makes due by then.
void PacedSend(const std::vector<Flow>& flows, double rate, double seconds, std::uint32_t run, Exchange& ex) {
  const auto start = Clock::now();
  const auto end = After(seconds);
  auto tick = start;
  while (Clock::now() < end) {
    const auto due = static_cast<std::uint64_t>(rate * SecondsSince(start));
    for (std::size_t i = 0; i < flows.size(); ++i) {
      SendDue(flows[i].from, run, static_cast<std::uint32_t>(2 * i), due, ex.dir[2 * i].sent);
      SendDue(flows[i].to, run, static_cast<std::uint32_t>(2 * i + 1), due, ex.dir[2 * i + 1].sent);
    }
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
      if (t.magic == kMagic && t.run == run && t.direction < ex.dir.size()) ex.dir[t.direction].Arrived(t.seq);
    }
    if (n < kReceiveBatch) return;
  }
}

// Receives on every socket until the sender is done and then everything sent
// has come, or half a second passed without it.
void ReceiveUntilDone(const std::vector<Flow>& flows, std::uint32_t run, const std::atomic<bool>& sender_done,
                      Exchange& ex) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (const Flow& p : flows) {
    for (int fd : {p.from, p.to}) {
      epoll_event ev{EPOLLIN, {.fd = fd}};
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
  }
  auto drain_end = Clock::time_point::max();
  std::vector<epoll_event> evs(2 * flows.size());
  while (Clock::now() < drain_end) {
    if (drain_end == Clock::time_point::max() && sender_done) drain_end = After(0.5);
    if (sender_done && ex.Received() >= ex.Sent()) break;
    const int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 10);
    for (int i = 0; i < n; ++i) ReceiveAll(evs[i].data.fd, run, ex);
  }
  close(ep);
}

void Drain(const std::vector<Flow>& flows) {
  char sink[2048];
  for (const Flow& p : flows)
    for (int fd : {p.from, p.to})
      for (int i = 0; i < 100000 && recv(fd, sink, sizeof(sink), MSG_DONTWAIT) >= 0; ++i) {
      }
}

Exchange Run(const std::vector<Flow>& flows, double rate, double seconds, std::uint32_t run) {
  for (const Flow& p : flows) {
    SetNonBlocking(p.from, true);
    SetNonBlocking(p.to, true);
  }
  Drain(flows);
  Exchange ex(flows.size());
  std::atomic<bool> sender_done{false};
  std::thread receiver([&] { ReceiveUntilDone(flows, run, sender_done, ex); });
  PacedSend(flows, rate, seconds, run, ex);
  sender_done = true;
  receiver.join();
  return ex;
}

// What /proc and the relay tell about one run, read before and after it.
struct Counters {
  std::uint64_t relay_drops = 0, own_drops = 0, rcvbuf_errors = 0, floor_datagrams = 0;
  BatchCounts batches;  // the relay's system calls, where known
  double cpu = 0;
};

// What the service's preloaded counter last wrote; zeros without one.
BatchCounts ServiceBatches(const Settings& s) {
  BatchCounts b;
  if (s.batch_count_file.empty()) return b;
  std::ifstream in(s.batch_count_file);
  unsigned long long v[4] = {0, 0, 0, 0};
  if (in >> v[0] >> v[1] >> v[2] >> v[3]) b = {v[0], v[1], v[2], v[3]};
  return b;
}

std::vector<std::uint16_t> RelayPorts(const Settings& s, const PairSet& pairs, Way w) {
  if (w == Way::kService) return {s.udp_port};
  if (w == Way::kFloor || w == Way::kFloorN) return pairs.FloorPorts(w);
  return {};
}

bool IsFloor(Way w) { return w == Way::kFloor || w == Way::kFloorN; }

Counters Read(const Settings& s, const PairSet& pairs, Way w) {
  std::vector<std::uint16_t> own;
  for (const Flow& p : pairs.Pairs(w)) own.insert(own.end(), {LocalPort(p.from), LocalPort(p.to)});
  Counters c;
  c.relay_drops = UdpSocketDrops(RelayPorts(s, pairs, w));
  c.own_drops = UdpSocketDrops(own);
  c.rcvbuf_errors = UdpRcvbufErrors();
  c.floor_datagrams = IsFloor(w) ? pairs.FloorDatagrams(w) : 0;
  if (IsFloor(w)) c.batches = pairs.FloorBatches(w);
  if (w == Way::kService) c.batches = ServiceBatches(s);
  c.cpu = w == Way::kService ? CpuSeconds(s.pid) : IsFloor(w) ? pairs.FloorCpuSeconds(w) : 0;
  return c;
}

// Datagrams per recvmmsg and per sendmmsg between two readings, where counted.
void SetPerCall(Result& out, const BatchCounts& a, const BatchCounts& b) {
  if (b.receive_calls > a.receive_calls)
    out.Set("dg_per_recv", static_cast<double>(b.received - a.received) / static_cast<double>(b.receive_calls - a.receive_calls));
  if (b.send_calls > a.send_calls)
    out.Set("dg_per_send", static_cast<double>(b.sent - a.sent) / static_cast<double>(b.send_calls - a.send_calls));
}

Result Figures(const Settings& s, const char* scenario, double rate, Way w, const Exchange& ex, const Counters& a,
               const Counters& b) {
  Result out;
  out.scenario = scenario;
  out.transport = "udp";
  out.Param("rate", rate);
  out.Param("way", static_cast<double>(w));
  out.Param("T", s.seconds);
  const double sent = static_cast<double>(ex.Sent()), received = static_cast<double>(ex.Received());
  const double own_drops = static_cast<double>(b.own_drops - a.own_drops);
  out.Set("sent", sent);
  out.Set("received", received);
  out.Set("lost_pct", sent > 0 ? 100.0 * (sent - std::min(sent, received)) / sent : 0);
  out.Set("reorder", static_cast<double>(ex.Reordered()));
  out.Set("relay_sock_drops", static_cast<double>(b.relay_drops - a.relay_drops));
  out.Set("own_sock_drops", own_drops);
  out.Set("rcvbuf_errors", static_cast<double>(b.rcvbuf_errors - a.rcvbuf_errors));
  // What the relay sent on: its own count, or for the service what reached our sockets.
  const double relayed = IsFloor(w) ? static_cast<double>(b.floor_datagrams - a.floor_datagrams) : received + own_drops;
  const bool measured = IsFloor(w) || (w == Way::kService && s.pid > 0);
  if (measured && relayed > 0) out.Set("cpu_us_per_dg", (b.cpu - a.cpu) * 1e6 / relayed);
  SetPerCall(out, a.batches, b.batches);
  return out;
}

double ParamOf(const Result& r, const std::string& name) {
  for (const auto& [k, v] : r.params)
    if (k == name) return v;
  return -1;
}

Result LossFree(const Settings& s, const char* scenario, Way w, const std::vector<Result>& rows) {
  Result out;
  out.scenario = scenario;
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

Result Failed(const char* scenario, const std::string& why) {
  Result r;
  r.scenario = scenario;
  r.transport = "udp";
  r.note = why;
  return r;
}

// Every rate, every way in turn; `per_way` turns the rate into each way's own.
std::vector<Result> Sweep(const Settings& s, const char* scenario, const PairSet& pairs, const std::vector<Way>& ways,
                          const std::vector<double>& rates, double per_way) {
  static std::uint32_t run = 0;
  std::vector<Result> rows;
  for (double rate : rates) {
    for (Way w : ways) {
      if (w == Way::kService) WaitQuiet(s.pid, std::chrono::seconds(5));
      const Counters before = Read(s, pairs, w);
      const Exchange ex = Run(pairs.Pairs(w), rate * per_way, s.seconds, ++run);
      rows.push_back(Figures(s, scenario, rate, w, ex, before, Read(s, pairs, w)));
      Progress("%s %s %.0f/s: %.0f sent, %.0f received", scenario, WayName(w), rate, rows.back().Get("sent"),
               rows.back().Get("received"));
    }
  }
  for (Way w : ways) rows.push_back(LossFree(s, scenario, w, rows));
  return rows;
}

}  // namespace

std::vector<Result> Rates(const Settings& s, const std::vector<double>& rates) {
  PairSet pairs;
  const std::string failed = pairs.Open(s, false, 1, 2000);
  if (!failed.empty()) return {Failed("rates", failed)};
  std::vector<Result> rows = Sweep(s, "rates", pairs, {Way::kDirect, Way::kFloor, Way::kService}, rates, 1.0);
  pairs.Close();
  WaitQuiet(s.pid, std::chrono::seconds(10));
  return rows;
}

std::vector<Result> Spread(const Settings& s, const std::vector<double>& rates) {
  PairSet pairs;
  const std::string failed = pairs.OpenSpread(s, s.relay_pairs, 2100, s.floor_threads);
  if (!failed.empty()) return {Failed("spread", failed)};
  const double per_way = 1.0 / (2.0 * static_cast<double>(s.relay_pairs));
  std::vector<Result> rows =
      Sweep(s, "spread", pairs, {Way::kDirect, Way::kFloor, Way::kFloorN, Way::kService}, rates, per_way);
  pairs.Close();
  WaitQuiet(s.pid, std::chrono::seconds(10));
  return rows;
}

namespace {
// A figure to 3 significant digits, or "-" where it was not measured.
std::string Figure(const Result& r, const char* name) {
  char text[32] = "-";
  if (r.Get(name) >= 0) std::snprintf(text, sizeof(text), "%.3g", r.Get(name));
  return text;
}
}  // namespace

std::string RatesTable(const std::vector<Result>& results, const std::string& scenario) {
  std::string out;
  char line[256];
  std::snprintf(line, sizeof(line), "%-8s %-10s %10s %10s %8s %8s %11s %10s %10s %10s %8s %8s\n", "rate/s", "way",
                "sent", "received", "lost%", "reorder", "relay_drops", "own_drops", "rcvbuf_err", "cpu_us/dg", "dg/recv",
                "dg/send");
  out += line;
  for (const Result& r : results) {
    if (r.scenario != scenario || ParamOf(r, "rate") < 0) continue;
    const std::string cpu = Figure(r, "cpu_us_per_dg"), per_recv = Figure(r, "dg_per_recv"),
                      per_send = Figure(r, "dg_per_send");
    std::snprintf(line, sizeof(line), "%-8.0f %-10s %10.0f %10.0f %8.3f %8.0f %11.0f %10.0f %10.0f %10s %8s %8s\n",
                  ParamOf(r, "rate"), WayName(static_cast<Way>(ParamOf(r, "way"))), r.Get("sent"), r.Get("received"),
                  r.Get("lost_pct"), r.Get("reorder"), r.Get("relay_sock_drops"), r.Get("own_sock_drops"),
                  r.Get("rcvbuf_errors"), cpu.c_str(), per_recv.c_str(), per_send.c_str());
    out += line;
  }
  for (const Result& r : results) {
    if (r.scenario != scenario || ParamOf(r, "rate") >= 0) continue;
    std::snprintf(line, sizeof(line), "highest rate with loss below %.1f %%, %s: %.0f/s\n", kLossFree,
                  WayName(static_cast<Way>(ParamOf(r, "way"))), r.Get("lossfree_rate"));
    out += line;
  }
  return out;
}

}  // namespace bench
