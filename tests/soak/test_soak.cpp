// Soak: many devices over TCP and UDP at once, each pair doing what devices
// do (announce, configure, pair, exchange addresses, report delays, bridge,
// relay) and leaving at a random point (mid-frame, during pairing, after the
// address exchange, mid-relay), while bad peers send random bytes, oversized
// datagrams, close notifications and probes.
//
// Every frame and relayed byte a pair receives is checked up to the point it
// leaves. Afterwards the service must be back where it started: no
// connection left on either transport, as many descriptors as when idle, and
// a new pair served as the first ones were.
//
// Sizes: ORVEX_SOAK_TCP_DEVICES and ORVEX_SOAK_UDP_DEVICES online at once
// (500 each), ORVEX_SOAK_BAD_PEERS (20), ORVEX_SOAK_ROUNDS (5: every device
// place is taken by a new device that many times). ORVEX_SOAK_SEED picks the
// fates and payloads; timing varies regardless.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

#include "net/udp_server.h"
#include "support/device_client.h"
#include "support/device_frames.h"
#include "support/support.h"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

// ---- sizes -------------------------------------------------------------------

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return end != v && n >= 0 ? static_cast<int>(n) : fallback;
}

struct SoakSize {
  int tcp_devices;
  int udp_devices;
  int bad_peers;
  int rounds;  // each device place is taken by a new device this many times
  unsigned seed;
};

SoakSize SizeFromEnvironment() {
  return {EnvInt("ORVEX_SOAK_TCP_DEVICES", 500), EnvInt("ORVEX_SOAK_UDP_DEVICES", 500),
          EnvInt("ORVEX_SOAK_BAD_PEERS", 20), std::max(1, EnvInt("ORVEX_SOAK_ROUNDS", 5)),
          static_cast<unsigned>(EnvInt("ORVEX_SOAK_SEED", 20240611))};
}

constexpr int kDriversPerTransport = 8;
// Pairs start until then; the test's own time-out is the hard bound.
constexpr auto kPairPhaseLimit = 100s;
// Bad peers act every kBadPace to 2 x kBadPace milliseconds: a steady nuisance
// that a sanitizer build of the service can still keep up with.
constexpr int kBadPace = 8;
constexpr auto kTcpWait = 30s;  // TCP loses nothing: a frame this late is a fault
constexpr auto kUdpWait = 10s;  // past this a datagram counts as lost
const Bytes kCloseNotify(s_szUdpCloseNotify, s_szUdpCloseNotify + sizeof(s_szUdpCloseNotify));
const char* const kServerIps[5] = {"203.0.113.1", "203.0.113.2", "203.0.113.3", "203.0.113.4", "203.0.113.5"};

constexpr int kDisconnected = 0, kConnect = 1, kRelay = 2;

// ---- what happened ---------------------------------------------------------

enum class Fate { Complete, MidFrame, DuringPairing, AfterExchange, MidRelay };
constexpr int kFates = 5;
const char* FateName(Fate f) {
  static const char* const names[kFates] = {"complete", "mid-frame", "during pairing", "after exchange", "mid-relay"};
  return names[static_cast<int>(f)];
}

struct Tally {
  std::atomic<int> pairs_run[2] = {};                   // [0] TCP, [1] UDP
  std::atomic<int> by_fate[2][kFates] = {};             // pairs checked to their planned end
  std::atomic<int> udp_lost{0};                         // UDP pairs cut short by a datagram the kernel dropped
  std::atomic<long long> relayed{0};                    // bytes checked on arrival
  std::atomic<int> failures{0};
  std::atomic<int> probes_sent{0}, probes_answered{0};  // bad UDP peers

  void Fail(const std::string& what) {
    if (++failures <= 25) ADD_FAILURE() << what;
  }
};

Bytes RandomPayload(std::mt19937& rng, std::size_t n) {
  // Top bit set: no frame mark ("XTVO") can appear, so a relayed stream and a
  // status frame after it are told apart by the first 'X'.
  Bytes b(n);
  for (auto& v : b) v = static_cast<std::uint8_t>(rng() | 0x80);
  return b;
}

Mac PairMac(int transport, int pair, int side) {
  return {static_cast<std::uint8_t>(0x70 + transport), static_cast<std::uint8_t>(pair >> 16),
          static_cast<std::uint8_t>(pair >> 8), static_cast<std::uint8_t>(pair & 0xFF), static_cast<std::uint8_t>(side),
          0xC3};
}

std::vector<DelayEntry> DelayReport(std::mt19937& rng, std::vector<std::uint32_t>& delays) {
  std::vector<DelayEntry> report;
  delays.clear();
  for (const char* ip : kServerIps) {
    delays.push_back(1 + rng() % 500);
    report.push_back({delays.back(), ip});
  }
  return report;
}

// The server with the smallest combined delay, the first one on a tie.
DelayEntry BestServer(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < a.size(); ++i)
    if (a[i] + b[i] < a[best] + b[best]) best = i;
  return {a[best] + b[best], kServerIps[best]};
}

// ---- one device, either transport --------------------------------------------

// A device's link: frames in, bytes out, with the wait of its transport.
class Link {
 public:
  virtual ~Link() = default;
  virtual bool Send(const Bytes& bytes) = 0;
  // The next whole frame (TCP) or datagram (UDP); false when none came in time.
  virtual bool Next(Bytes& frame) = 0;
  // `n` relayed bytes (TCP); the next datagram, whatever its size (UDP).
  virtual bool Relayed(std::size_t n, Bytes& out) = 0;
  virtual bool Quiet() = 0;  // nothing waiting to be read
  virtual void Leave(bool abrupt) = 0;
  virtual std::uint16_t local_port() const = 0;
};

class TcpLink : public Link {
 public:
  bool Open(std::uint16_t port) {
    if (!c_.Connect(port, "127.0.0.1", 30s)) return false;
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(c_.fd(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    return true;
  }
  bool Send(const Bytes& bytes) override { return c_.Send(bytes); }
  bool Next(Bytes& frame) override { return c_.ReadFrame(frame, kTcpWait); }
  bool Relayed(std::size_t n, Bytes& out) override { return c_.ReadExact(n, out, kTcpWait); }
  bool Quiet() override { return c_.connected() && c_.ExpectSilence(0ms); }
  void Leave(bool abrupt) override {
    if (abrupt && c_.connected()) {
      linger lg{1, 0};
      setsockopt(c_.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    }
    c_.Close();
  }
  std::uint16_t local_port() const override { return port_; }
  TcpDeviceClient& client() { return c_; }

 private:
  TcpDeviceClient c_;
  std::uint16_t port_ = 0;
};

// The socket outlives the device's leaving, so that its goodbye can be said
// again if the kernel dropped it (see the end of the soak).
class UdpLink : public Link {
 public:
  // Known to the service once a probe (its hello) is answered; hellos are
  // repeated when one is lost, and the extra answers are skipped later.
  bool Join(std::uint16_t port) {
    if (!c_.Open(port)) return false;
    for (int i = 0; i < 5; ++i) {
      Bytes got;
      if (c_.Send(Bytes{}) && c_.Receive(got, 2s) && got.empty()) return true;
    }
    return false;
  }
  bool Send(const Bytes& bytes) override { return c_.Send(bytes); }
  bool Next(Bytes& frame) override {
    auto deadline = std::chrono::steady_clock::now() + kUdpWait;
    while (c_.Receive(frame, std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - std::chrono::steady_clock::now()))) {
      if (!frame.empty()) return true;  // an empty one answers a repeated hello
    }
    return false;
  }
  bool Relayed(std::size_t, Bytes& out) override { return Next(out); }
  bool Quiet() override {
    Bytes b;
    while (c_.Receive(b, 0ms))
      if (!b.empty()) return false;
    return true;
  }
  void Leave(bool) override {
    if (!left_ && c_.fd() >= 0) c_.Send(kCloseNotify);
    left_ = true;
  }
  void Goodbye() { c_.Send(kCloseNotify); }
  std::uint16_t local_port() const override { return c_.local_port(); }

 private:
  UdpDeviceClient c_;
  bool left_ = false;
};

// ---- one pair's life ---------------------------------------------------------

struct Packets {
  Bytes ping, list;
};

struct Device {
  std::unique_ptr<Link> link;
  Mac mac{}, wants{};
  std::string lan_ip;
  std::uint16_t lan_port = 0;
};

// Runs one pair to its fate. False when it stopped at a check that failed
// (reported) or at a lost datagram (counted).
class PairRun {
 public:
  PairRun(int transport, int index, Fate fate, Device& x, Device& y, const Packets& packets, Tally& tally,
          std::mt19937& rng, std::uint16_t udp_port)
      : udp_(transport == 1), fate_(fate), x_(x), y_(y), packets_(packets), tally_(tally), rng_(rng),
        udp_port_(udp_port) {
    name_ = std::string(udp_ ? "udp" : "tcp") + " pair " + std::to_string(index) + " (" + FateName(fate) + ")";
  }

  bool Run() {
    const bool abrupt = rng_() % 2 == 0;  // TCP: reset instead of close
    if (fate_ == Fate::MidFrame) {
      // X leaves in the middle of its configuration frame: Y finds nobody.
      Bytes config = ConfigFrame(x_.mac, x_.wants);
      config.resize(1 + rng_() % (config.size() - 1));
      if (!Check(x_.link->Send(config), "X sends half a frame")) return false;
      x_.link->Leave(abrupt);
      if (!Configure(y_, kDisconnected)) return false;
      if (!Ask(y_, IpListTag(), packets_.list, "list")) return false;
      return Done(y_);
    }
    if (!Ask(x_, LanippFrame(x_.lan_ip, x_.lan_port), packets_.ping, "X's LAN address answered")) return false;
    if (!Ask(y_, LanippFrame(y_.lan_ip, y_.lan_port), packets_.ping, "Y's LAN address answered")) return false;
    if (!Configure(x_, kDisconnected)) return false;
    if (fate_ == Fate::DuringPairing) return LeaveDuringPairing(abrupt);
    if (!Configure(y_, kConnect) || !Status(x_, kConnect, "X told of the pair")) return false;
    if (!ExchangeAddresses()) return false;
    if (fate_ == Fate::AfterExchange) {
      Device& leaver = rng_() % 2 ? x_ : y_;
      Device& stays = &leaver == &x_ ? y_ : x_;
      leaver.link->Leave(abrupt);
      if (!Status(stays, kDisconnected, "partner left after the exchange")) return false;
      if (!Ask(stays, IpPingTag(), packets_.ping, "scanned again")) return false;
      return Done(stays);
    }
    if (!ChooseServer() || !Bridge()) return false;
    const int rounds = 1 + static_cast<int>(rng_() % 4);
    const int cut_round = fate_ == Fate::MidRelay ? static_cast<int>(rng_() % rounds) : -1;
    for (int r = 0; r < rounds; ++r) {
      Device& from = rng_() % 2 ? x_ : y_;
      Device& to = &from == &x_ ? y_ : x_;
      if (r == cut_round) return LeaveMidRelay(from, to, abrupt);
      if (!Relay(from, to)) return false;
    }
    if (!Check(x_.link->Quiet() && y_.link->Quiet(), "nothing more arrives")) return false;
    x_.link->Leave(false);
    y_.link->Leave(false);
    tally_.by_fate[udp_][static_cast<int>(fate_)]++;
    return true;
  }

 private:
  bool Check(bool ok, const std::string& what) {
    if (!ok) tally_.Fail(name_ + ": " + what);
    return ok;
  }
  // A UDP reply that did not come: the kernel dropped a datagram (then the
  // pair ends, counted), or the service lost it (a fault).
  bool Missing(Device& d, const std::string& what) {
    if (udp_ && (UdpDrops(udp_port_) > 0 || UdpDrops(d.link->local_port()) > 0)) {
      tally_.udp_lost++;
      return false;
    }
    return Check(false, what + ": nothing arrived");
  }
  bool Expect(Device& d, const Bytes& want, const std::string& what) {
    Bytes got;
    if (!d.link->Next(got)) return Missing(d, what);
    return Check(got == want, what + ": got " + std::to_string(got.size()) + " bytes");
  }
  bool Ask(Device& d, const Bytes& request, const Bytes& answer, const std::string& what) {
    return Check(d.link->Send(request), what + ": send") && Expect(d, answer, what);
  }
  bool Status(Device& d, int status, const std::string& what) {
    Bytes got;
    if (!d.link->Next(got)) return Missing(d, what);
    auto s = ParseStatusFrame(got);
    return Check(s && *s == status, what + ": status " + (s ? std::to_string(*s) : "none") + ", want " +
                                        std::to_string(status));
  }
  bool Configure(Device& d, int status) {
    return Check(d.link->Send(ConfigFrame(d.mac, d.wants)), "config send") && Status(d, status, "configured");
  }
  bool Done(Device& stays) {
    stays.link->Leave(false);
    tally_.by_fate[udp_][static_cast<int>(fate_)]++;
    return true;
  }

  // Y configures and leaves at once. Its frame is handled before its end
  // (TCP: read before the close; UDP: a goodbye is handled after every
  // datagram read before it), so X is paired and then told. A TCP reset may
  // discard the frame unread, and then X hears nothing.
  bool LeaveDuringPairing(bool abrupt) {
    if (!Check(y_.link->Send(ConfigFrame(y_.mac, y_.wants)), "Y config send")) return false;
    y_.link->Leave(abrupt);
    if (udp_ || !abrupt) {
      if (!Status(x_, kConnect, "X paired with the leaver") || !Status(x_, kDisconnected, "leaver gone")) return false;
      if (!Ask(x_, IpPingTag(), packets_.ping, "scanned again")) return false;
      return Done(x_);
    }
    // After a reset: either nothing or both statuses, before or after the ping's answer.
    if (!Check(x_.link->Send(IpPingTag()), "ping send")) return false;
    std::vector<int> statuses;
    bool pinged = false;
    Bytes got;
    while (x_.link->Next(got)) {
      if (got == packets_.ping) {
        pinged = true;
        break;
      }
      auto s = ParseStatusFrame(got);
      if (!Check(s.has_value(), "a status frame or the ping")) return false;
      statuses.push_back(*s);
    }
    if (!pinged) return Missing(x_, "ping after the leaver");
    if (statuses.size() == 1 && statuses[0] == kConnect) {
      if (!Status(x_, kDisconnected, "leaver gone")) return false;
      statuses.push_back(kDisconnected);
    }
    return Check(statuses.empty() || statuses == std::vector<int>{kConnect, kDisconnected},
                 "statuses around the leaver") &&
           Done(x_);
  }

  bool ExchangeAddresses() {
    Device& asker = rng_() % 2 ? x_ : y_;
    Device& other = &asker == &x_ ? y_ : x_;
    if (!Check(asker.link->Send(IpPortTag()), "ipport send")) return false;
    Bytes fa, fo;
    if (!asker.link->Next(fa)) return Missing(asker, "pair address to the asker");
    if (!other.link->Next(fo)) return Missing(other, "pair address to the other");
    if (!Check(fa == fo, "both get the same pair-address frame")) return false;
    auto parsed = ParsePairAddressFrame(fa);
    if (!Check(parsed.has_value(), "pair-address frame parses")) return false;
    return Check(parsed->a.lan_ip == asker.lan_ip && parsed->a.lan_port == asker.lan_port &&
                     parsed->b.lan_ip == other.lan_ip && parsed->b.lan_port == other.lan_port,
                 "LAN addresses, asker first") &&
           Check(parsed->a.public_ip == "127.0.0.1" && parsed->a.public_port == asker.link->local_port() &&
                     parsed->b.public_port == other.link->local_port(),
                 "public addresses are the devices' own");
  }

  bool ChooseServer() {
    std::vector<std::uint32_t> dx, dy;
    const auto rx = DelayReport(rng_, dx), ry = DelayReport(rng_, dy);
    // X's report finds no partner report and is not answered; the ping
    // behind it (same write, same datagram) shows it was handled before Y's
    // arrives, which then is answered once, to both.
    if (!Ask(x_, Concat({IpTimeFrame(rx), IpPingTag()}), packets_.ping, "X's delays handled")) return false;
    if (!Check(y_.link->Send(IpTimeFrame(ry)), "Y delays send")) return false;
    const DelayEntry want = BestServer(dy, dx);
    for (Device* d : {&y_, &x_}) {
      Bytes got;
      if (!d->link->Next(got)) return Missing(*d, "switch-server frame");
      auto s = ParseSwitchServerFrame(got);
      if (!Check(s && s->ip == want.ip && s->delay_ms == want.delay_ms, "switch-server choice")) return false;
    }
    return true;
  }

  bool Bridge() {
    Device& asker = rng_() % 2 ? x_ : y_;
    Device& other = &asker == &x_ ? y_ : x_;
    return Check(asker.link->Send(BridgeTag()), "bridge send") && Status(asker, kRelay, "relay on (asker)") &&
           Status(other, kRelay, "relay on (other)");
  }

  // A TCP burst is any size; UDP carries one datagram per send.
  std::size_t RelaySize() { return udp_ ? 1 + rng_() % 1432 : 1 + rng_() % (48 * 1024); }

  bool Relay(Device& from, Device& to) {
    const int bursts = udp_ ? 1 + static_cast<int>(rng_() % 6) : 1;
    for (int b = 0; b < bursts; ++b) {
      const Bytes payload = RandomPayload(rng_, RelaySize());
      if (!Check(from.link->Send(payload), "relay send")) return false;
      Bytes got;
      if (!to.link->Relayed(payload.size(), got)) return Missing(to, "relayed bytes");
      if (!Check(got == payload, "relayed bytes unchanged")) return false;
      tally_.relayed += static_cast<long long>(payload.size());
    }
    return true;
  }

  // `from` sends part of a burst and leaves: `to` gets those bytes (TCP after
  // a reset: a prefix of them), then, last, the status that its partner left.
  bool LeaveMidRelay(Device& from, Device& to, bool abrupt) {
    const Bytes payload = RandomPayload(rng_, RelaySize());
    if (udp_) {
      if (!Check(from.link->Send(payload), "relay send")) return false;
      Bytes got;
      if (!to.link->Relayed(payload.size(), got)) return Missing(to, "relayed datagram");
      if (!Check(got == payload, "relayed datagram unchanged")) return false;
      from.link->Leave(true);
      if (!Status(to, kDisconnected, "partner left mid-relay")) return false;
    } else {
      const std::size_t sent = 1 + rng_() % payload.size();
      if (!Check(from.link->Send(Bytes(payload.begin(), payload.begin() + static_cast<long>(sent))), "relay send"))
        return false;
      from.link->Leave(abrupt);
      if (!StreamThenStatus(static_cast<TcpLink&>(*to.link), payload, sent, abrupt)) return false;
    }
    if (!Ask(to, IpPingTag(), packets_.ping, "scanned again after mid-relay leave")) return false;
    return Done(to);
  }

  bool StreamThenStatus(TcpLink& link, const Bytes& payload, std::size_t sent, bool abrupt) {
    Bytes all, chunk;
    auto deadline = std::chrono::steady_clock::now() + kTcpWait;
    std::size_t mark = std::string::npos;
    // Read until a whole status frame follows the relayed bytes.
    while (std::chrono::steady_clock::now() < deadline) {
      if (!link.client().ReadExact(1, chunk, 1s)) continue;
      all.push_back(chunk[0]);
      if (mark == std::string::npos && chunk[0] == 'X') mark = all.size() - 1;
      if (mark != std::string::npos && all.size() - mark == 12) break;
    }
    if (!Check(mark != std::string::npos && all.size() - mark == 12, "status frame after the relayed bytes"))
      return false;
    auto s = ParseStatusFrame(Bytes(all.begin() + static_cast<long>(mark), all.end()));
    if (!Check(s && *s == kDisconnected, "partner left mid-relay")) return false;
    const bool prefix = mark <= sent && std::equal(all.begin(), all.begin() + static_cast<long>(mark), payload.begin());
    tally_.relayed += static_cast<long long>(mark);
    return Check(prefix && (abrupt || mark == sent), "relayed " + std::to_string(mark) + " of " +
                                                           std::to_string(sent) + " bytes before the status");
  }

  bool udp_;
  Fate fate_;
  Device& x_;
  Device& y_;
  const Packets& packets_;
  Tally& tally_;
  std::mt19937& rng_;
  std::uint16_t udp_port_;
  std::string name_;
};

Fate PickFate(std::mt19937& rng) {
  switch (rng() % 8) {
    case 0: return Fate::MidFrame;
    case 1: return Fate::DuringPairing;
    case 2: return Fate::AfterExchange;
    case 3: return Fate::MidRelay;
    default: return Fate::Complete;
  }
}

// A device joins: connected (TCP) or known after its first datagram (UDP).
std::unique_ptr<Link> Join(bool udp, const ServerProcess& server) {
  if (udp) {
    auto link = std::make_unique<UdpLink>();
    if (!link->Join(server.udp_port())) return nullptr;
    return link;
  }
  auto link = std::make_unique<TcpLink>();
  if (!link->Open(server.tcp_port())) return nullptr;
  return link;
}

// One driver, round after round: joins its share of devices, waits until
// every driver has (so all devices are online at once), runs its pairs. The
// devices of every round are kept (UDP sockets say their goodbyes again at the end).
void Drive(int transport, int driver, int pairs, std::vector<Device>& devices, const SoakSize& size,
           const ServerProcess& server, const Packets& packets, Tally& tally, std::barrier<>& all_joined,
           std::chrono::steady_clock::time_point deadline) {
  std::mt19937 rng(size.seed * 7919u + static_cast<unsigned>(transport * 101 + driver));
  devices.resize(static_cast<std::size_t>(2 * pairs * size.rounds));
  for (int round = 0; round < size.rounds; ++round) {
    Device* mine = devices.data() + 2 * pairs * round;
    const bool in_time = std::chrono::steady_clock::now() < deadline;
    for (int p = 0; p < pairs && in_time; ++p) {
      const int pair_id = (round * kDriversPerTransport + driver) * 4096 + p;
      for (int side = 0; side < 2; ++side) {
        Device& d = mine[2 * p + side];
        d.mac = PairMac(transport, pair_id, side);
        d.wants = PairMac(transport, pair_id, 1 - side);
        d.lan_ip = "10." + std::to_string(driver) + "." + std::to_string(p % 250) + "." + std::to_string(1 + side);
        d.lan_port = static_cast<std::uint16_t>(1024 + rng() % 60000);
        d.link = Join(transport == 1, server);
        if (d.link != nullptr) continue;
        if (transport == 1 && UdpDrops(server.udp_port()) > 0) {
          tally.udp_lost++;  // every hello dropped by the kernel
        } else {
          tally.Fail("device " + std::to_string(2 * p + side) + " of driver " + std::to_string(driver) +
                     " could not join");
        }
      }
    }
    all_joined.arrive_and_wait();
    for (int p = 0; p < pairs && std::chrono::steady_clock::now() < deadline; ++p) {
      Device& x = mine[2 * p];
      Device& y = mine[2 * p + 1];
      const Fate fate = PickFate(rng);
      if (x.link == nullptr || y.link == nullptr) continue;
      tally.pairs_run[transport]++;
      PairRun(transport, (round * kDriversPerTransport + driver) * 4096 + p, fate, x, y, packets, tally, rng,
              server.udp_port())
          .Run();
    }
    for (int i = 0; i < 2 * pairs; ++i)
      if (mine[i].link) mine[i].link->Leave(false);
  }
}

// ---- bad peers -----------------------------------------------------------------

void DrainTcp(TcpDeviceClient& c) {
  std::uint8_t sink[4096];
  while (c.connected()) {
    pollfd p{c.fd(), POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || recv(c.fd(), sink, sizeof(sink), MSG_DONTWAIT) <= 0) return;
  }
}

// Random bytes, pieces of real frames and abrupt ends, over and over.
void BadTcpPeer(int index, const SoakSize& size, std::uint16_t port, const std::atomic<bool>& stop) {
  std::mt19937 rng(size.seed ^ (0xBAD0u + static_cast<unsigned>(index)));
  while (!stop) {
    TcpDeviceClient c;
    if (!c.Connect(port, "127.0.0.1", 5s)) continue;
    const int actions = 1 + static_cast<int>(rng() % 20);
    for (int a = 0; a < actions && !stop; ++a) {
      Bytes junk;
      switch (rng() % 4) {
        case 0: junk = RandomPayload(rng, 1 + rng() % 1024); for (auto& b : junk) b &= static_cast<std::uint8_t>(rng()); break;
        case 1: junk = ConfigFrame(Mac{1, 2, 3, 4, 5, static_cast<std::uint8_t>(index)}, Mac{}); junk.resize(rng() % junk.size()); break;
        case 2: junk = Concat({ToBytes("config:"), RandomPayload(rng, 23)}); break;
        default: junk = ToBytes("iptime:\xff\xff"); break;
      }
      if (!c.Send(junk)) break;
      DrainTcp(c);
      std::this_thread::sleep_for(std::chrono::milliseconds(kBadPace + rng() % kBadPace));
    }
    if (rng() % 2) {
      linger lg{1, 0};
      setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    }
  }
}

// Random datagrams, oversized ones, probes, close notifications and near
// misses of them, from a few source ports on an address of its own. The
// sockets stay open to the end (see the goodbye rounds) and are handed over.
// A UDP socket on any loopback address, connected to the service.
class LoopbackUdp {
 public:
  LoopbackUdp(const std::string& host, std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &local.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    remote.sin_port = htons(port);
    if (fd_ >= 0 && (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
                     connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0)) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~LoopbackUdp() {
    if (fd_ >= 0) close(fd_);
  }
  LoopbackUdp(const LoopbackUdp&) = delete;
  LoopbackUdp& operator=(const LoopbackUdp&) = delete;
  bool ok() const { return fd_ >= 0; }
  void Send(const Bytes& b) { (void)!send(fd_, b.data(), b.size(), 0); }
  // The next waiting datagram's size, or -1 when none waits.
  ssize_t Poll() {
    std::uint8_t in[65536];
    return recv(fd_, in, sizeof(in), MSG_DONTWAIT);
  }

 private:
  int fd_ = -1;
};

void BadUdpPeer(int index, const SoakSize& size, std::uint16_t port, const std::atomic<bool>& stop, Tally& tally,
                std::vector<std::unique_ptr<LoopbackUdp>>& sockets) {
  std::mt19937 rng(size.seed ^ (0x0DDu + static_cast<unsigned>(index)));
  const std::string host = "127.0.0." + std::to_string(2 + index % 200);
  for (int i = 0; i < 4; ++i) {
    sockets.push_back(std::make_unique<LoopbackUdp>(host, port));
    if (!sockets.back()->ok()) sockets.pop_back();
  }
  if (sockets.empty()) return tally.Fail("bad peer " + std::to_string(index) + " has no socket");
  while (!stop) {
    LoopbackUdp& c = *sockets[rng() % sockets.size()];
    Bytes out;
    bool probe = false;
    switch (rng() % 6) {
      case 0: out = RandomPayload(rng, 1 + rng() % 1432); for (auto& b : out) b &= static_cast<std::uint8_t>(rng()); break;
      case 1: out = RandomPayload(rng, 1433 + rng() % 3000); break;  // oversized
      case 2: probe = true; break;
      case 3: out = kCloseNotify; break;
      case 4: out = kCloseNotify; out[rng() % 16] ^= 0x01; break;  // 16 bytes of data
      default: out = Concat({IpPingTag(), RandomPayload(rng, rng() % 64)}); break;
    }
    c.Send(out);
    if (probe) tally.probes_sent++;
    std::this_thread::sleep_for(std::chrono::milliseconds(kBadPace + rng() % kBadPace));
    for (auto& other : sockets)
      for (ssize_t n; (n = other->Poll()) >= 0;)
        if (n == 0) tally.probes_answered++;
  }
  for (auto& c : sockets) c->Send(kCloseNotify);
}

// ---- the soak --------------------------------------------------------------------

std::string LastLineWith(const std::string& log, const std::string& text) {
  std::size_t at = log.rfind(text);
  if (at == std::string::npos) return {};
  std::size_t end = log.find('\n', at);
  return log.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Waits, polling gently: the log is read whole each time.
bool Settles(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(250ms);
  }
  return done();
}

TEST(Soak, DevicesAndBadPeersThenEverythingIsBackToIdle) {
  const SoakSize size = SizeFromEnvironment();
  std::cout << "[ SOAK     ] " << size.tcp_devices << " TCP devices, " << size.udp_devices << " UDP devices, "
            << size.bad_peers << " bad peers, " << size.rounds << " rounds, seed " << size.seed << std::endl;
  // UDP sockets are kept to the end (their goodbyes may be said again).
  ASSERT_TRUE(RaiseOwnOpenFileLimit(static_cast<unsigned long>(size.tcp_devices + size.udp_devices * size.rounds) +
                                    512));

  ServerProcess server;
  ASSERT_TRUE(server.StartOnFreePorts({"-q", "1024", "-b", "262144"}));
  const pid_t pid = server.pid();

  // A first device learns the packets and shows the UDP side is up.
  Packets packets;
  {
    UdpDeviceClient first;
    ASSERT_TRUE(first.Open(server.udp_port()));
    for (int i = 0; i < 100 && packets.ping.empty(); ++i) {
      first.Send(IpPingTag());
      Bytes got;
      if (first.Receive(got, 100ms)) packets.ping = got;
      else std::this_thread::sleep_for(50ms);  // refused at once while the port is not bound yet
    }
    ASSERT_EQ(packets.ping.size(), 11u);
    first.Send(IpListTag());
    // A slow start may have answered a repeated "ipping:" late: skip those.
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(first.Receive(packets.list, 10s));
      if (packets.list != packets.ping) break;
    }
    ASSERT_EQ(packets.list.size(), 175u) << "the five servers of the shipped config.json";
    first.Send(kCloseNotify);
  }
  ASSERT_TRUE(Settles([&] {
    const std::string log = server.Log();
    return CountLines(log, "udp info: diconnected id:") == 1 && CountLines(log, "info: diconnected id:") == 2;
  }, 20s)) << "the start-up probe and the first device are gone";
  const int idle_fds = OpenDescriptorCount(pid);
  ASSERT_GT(idle_fds, 0);

  Tally tally;
  std::atomic<bool> stop_bad{false};
  std::vector<std::vector<std::unique_ptr<LoopbackUdp>>> bad_sockets(static_cast<std::size_t>(size.bad_peers));
  std::vector<std::thread> bad;
  for (int i = 0; i < size.bad_peers; ++i) {
    if (i % 2 == 0) {
      bad.emplace_back(BadTcpPeer, i, std::cref(size), server.tcp_port(), std::cref(stop_bad));
    } else {
      bad.emplace_back(BadUdpPeer, i, std::cref(size), server.udp_port(), std::cref(stop_bad), std::ref(tally),
                       std::ref(bad_sockets[static_cast<std::size_t>(i)]));
    }
  }

  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + kPairPhaseLimit;
  const int pairs[2] = {size.tcp_devices / 2, size.udp_devices / 2};
  std::barrier<> all_joined(2 * kDriversPerTransport);
  std::vector<std::vector<Device>> devices(2 * kDriversPerTransport);
  std::vector<std::thread> drivers;
  for (int transport = 0; transport < 2; ++transport) {
    for (int d = 0; d < kDriversPerTransport; ++d) {
      const int share = pairs[transport] / kDriversPerTransport + (d < pairs[transport] % kDriversPerTransport ? 1 : 0);
      drivers.emplace_back(Drive, transport, d, share,
                           std::ref(devices[static_cast<std::size_t>(transport * kDriversPerTransport + d)]),
                           std::cref(size), std::cref(server), std::cref(packets), std::ref(tally),
                           std::ref(all_joined), deadline);
    }
  }
  for (auto& t : drivers) t.join();
  stop_bad = true;
  for (auto& t : bad) t.join();
  const auto pair_time = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  const std::uint16_t udp_port = server.udp_port();

  std::cout << "[ SOAK     ] " << pair_time.count() << " s; pairs run: tcp " << tally.pairs_run[0] << " of "
            << pairs[0] * size.rounds << ", udp " << tally.pairs_run[1] << " of " << pairs[1] * size.rounds << "; udp pairs cut by a kernel drop "
            << tally.udp_lost << " (datagrams the kernel dropped at the service: " << UdpDrops(udp_port)
            << "); bytes relayed " << tally.relayed << "; probes answered " << tally.probes_answered << " of "
            << tally.probes_sent << std::endl;
  for (int t = 0; t < 2; ++t) {
    std::cout << "[ SOAK     ] " << (t ? "udp" : "tcp") << " pairs by fate:";
    for (int f = 0; f < kFates; ++f) std::cout << " " << FateName(static_cast<Fate>(f)) << " " << tally.by_fate[t][f];
    std::cout << std::endl;
  }
  EXPECT_TRUE(server.Running()) << "the service ended";
  EXPECT_EQ(tally.failures.load(), 0);
  EXPECT_GT(tally.by_fate[0][0] + tally.by_fate[1][0], 0) << "some pairs ran every step";
  // The kernel may drop a datagram under load (each such pair was checked to
  // have a drop on record); the service itself must not. Most pairs still
  // run to their end, or the soak proves little.
  EXPECT_LE(tally.udp_lost.load(), std::max(1, tally.pairs_run[1].load() / 4));
  if (size.bad_peers > 1) {
    EXPECT_GT(tally.probes_answered.load(), 0);
  }

  // Everyone has left: the UDP table is empty as a newcomer finds it. A
  // goodbye the kernel dropped would keep its connection for a day, so while
  // the kernel reports drops at the service every goodbye is said again (one
  // from an address already gone opens and closes a connection at once).
  auto udp_others = [&]() -> int {
    UdpDeviceClient newcomer;
    if (!newcomer.Open(udp_port)) return -1;
    Bytes got;
    bool answered = false;
    for (int i = 0; i < 5 && !answered; ++i) answered = newcomer.Send(Bytes{}) && newcomer.Receive(got, 1s) && got.empty();
    const std::string line = LastLineWith(server.Log(), "[udp new device online info]");
    for (int i = 0; i < 2; ++i) newcomer.Send(kCloseNotify);
    std::this_thread::sleep_for(200ms);
    const std::size_t at = line.find("total online device : ");
    if (!answered || at == std::string::npos) return -1;
    return std::atoi(line.c_str() + at + 22) - 1;
  };
  int lingering = -1;
  for (int round = 0; round < 4; ++round) {
    lingering = udp_others();
    if (lingering == 0 || UdpDrops(udp_port) == 0) break;
    for (auto& mine : devices)
      for (auto& d : mine)
        if (auto* u = dynamic_cast<UdpLink*>(d.link.get())) {
          u->Goodbye();
          std::this_thread::sleep_for(50us);
        }
    for (auto& mine : bad_sockets)
      for (auto& b : mine) b->Send(kCloseNotify);
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(lingering, 0) << "UDP connections left after everyone left; kernel drops at the service: "
                          << UdpDrops(udp_port);
  // TCP: every connection closed, so the descriptors are back to idle.
  EXPECT_TRUE(Settles([&] { return OpenDescriptorCount(pid) == idle_fds; }, 30s))
      << OpenDescriptorCount(pid) << " descriptors open, " << idle_fds << " when idle";

  // And a new pair on each transport is served from an empty table.
  std::mt19937 rng(size.seed);
  for (int transport = 0; transport < 2; ++transport) {
    SCOPED_TRACE(transport ? "new udp pair" : "new tcp pair");
    Device x, y;
    x.mac = PairMac(transport, 0xFFFFFF, 0);
    x.wants = y.mac = PairMac(transport, 0xFFFFFF, 1);
    y.wants = x.mac;
    x.lan_ip = "192.168.7.1";
    y.lan_ip = "192.168.7.2";
    x.lan_port = 4001;
    y.lan_port = 4002;
    x.link = Join(transport == 1, server);
    ASSERT_NE(x.link, nullptr);
    const char* accept_line = transport ? "[udp new device online info]: new device online" : "info: new device online";
    EXPECT_TRUE(Settles([&] {
      return LastLineWith(server.Log(), accept_line).find("total online device : 1") != std::string::npos;
    }, 10s)) << "the first device back counts itself alone: " << LastLineWith(server.Log(), accept_line);
    y.link = Join(transport == 1, server);
    ASSERT_NE(y.link, nullptr);
    const int before = tally.failures;
    EXPECT_TRUE(PairRun(transport, 0xFFFFFF, Fate::Complete, x, y, packets, tally, rng, udp_port).Run());
    EXPECT_EQ(tally.failures.load(), before);
  }
  EXPECT_TRUE(server.Running());

  // An interrupt ends the service as it always ends (status 1, through
  // exit()), so that a sanitizer build looks for leaks on the way out.
  server.Signal(SIGINT);
  EXPECT_EQ(server.WaitExit(60s), 1);
}

}  // namespace
