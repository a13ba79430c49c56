/*
 * Opens pairs of connected sockets by several ways, so that traffic over them can be compared, and
 * files each pair under its Way in pairs_. PairSet drives the free functions: they create or
 * connect the two ends, and for service pairs walk both devices through a handshake of status
 * frames. The pairs_ lists only borrow descriptors: those made here belong to own_fds_, those of
 * service pairs to the client objects. An opener stops at the first failure and leaves what is
 * already open to Close, which takes everything down in a fixed order.
 */
#include "orvex_bench/pairs.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "orvex_bench/sockets.h"
#include "support/device_frames.h"

namespace bench {

using testsupport::TcpDeviceClient;
using testsupport::UdpDeviceClient;

// Frames that are no status frame, or carry another status, are read and dropped, so an earlier
// answer still queued does not end the wait. A failed read does end it.
bool TcpExpect(TcpDeviceClient& c, int status) {
  auto deadline = After(5);
  Bytes frame;
  while (Clock::now() < deadline) {
    if (!c.ReadFrame(frame, std::chrono::seconds(5))) return false;
    if (testsupport::ParseStatusFrame(frame) == status) return true;
  }
  return false;
}

bool UdpExpect(UdpDeviceClient& c, int status, std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  Bytes d;
  while (Clock::now() < deadline) {
    // The cast cuts to whole milliseconds, so 0.4 ms left would become 0; Receive is given at
    // least 1 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!c.Receive(d, std::max(left, std::chrono::milliseconds(1)))) return false;
    if (testsupport::ParseStatusFrame(d) == status) return true;
  }
  return false;
}


namespace {

enum Role : std::uint8_t { kRelayFirst = 6, kRelaySecond = 7, kLocalFirst = 10, kLocalSecond = 11 };

// The identities of a service pair and the port its second device uses. A
// local pair has roles of its own: with one index it opens beside an across
// pair, and the two must not pair with each other's devices.
struct Ends {
  Mac x, y;
  std::uint16_t y_port;
};

// A local pair ignores partner_port. With first_port 7000 and partner_port 7001, the second device
// of an across pair uses 7001 and that of a local pair 7000; with partner_port 0 both use 7000.
Ends EndsOf(const Settings& s, std::uint16_t first_port, std::uint32_t i, bool local) {
  if (local) return {DeviceMac(kLocalFirst, i), DeviceMac(kLocalSecond, i), first_port};
  return {DeviceMac(kRelayFirst, i), DeviceMac(kRelaySecond, i), s.partner_port != 0 ? s.partner_port : first_port};
}

// Datagrams may be dropped by a small socket buffer: ask again.
bool UdpAsk(UdpDeviceClient& c, const Bytes& req, int status) {
  // Ten tries of 300 ms give up after about 3 s. A failed send uses up a try without waiting. If
  // only the answer was lost, the service gets the same request again.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (c.Send(req) && UdpExpect(c, status, std::chrono::milliseconds(300))) return true;
  }
  return false;
}

// Sends hellos from fd until the relay knows `peers` peers, at most 2 s.
bool Introduce(const UdpFloorRelay& relay, int fd, int peers) {
  const char hello[] = "hello";
  for (int i = 0; i < 200 && relay.peers() < peers; ++i) {
    // One hello every 20 steps of 10 ms, so every 200 ms and at most ten in all: a lost one is
    // replaced without flooding the relay. If enough peers are known already, nothing is sent.
    if (i % 20 == 0) send(fd, hello, sizeof(hello), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return relay.peers() >= peers;
}

int TcpConnected(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ConnectTo(fd, port)) {
    NoDelay(fd);
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

}  // namespace

Clock::time_point After(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

const char* WayName(Way w) {
  switch (w) {
    case Way::kDirect: return "direct";
    case Way::kFloor: return "minimal";
    case Way::kService: return "service";
    case Way::kLocal: return "local";
    case Way::kFloorN: return "minimal-N";
  }
  return "?";
}

// One thread can do both ends, because the kernel completes the connect from the listen backlog
// before accept4 is called. The listener is bound to port 0, so LocalPort has to supply the port
// the kernel chose. On failure x may still be open and is the caller's to close.
bool TcpDirectPair(int& x, int& y) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(l, 4) != 0) {
    close(l);
    return false;
  }
  x = TcpConnected(LocalPort(l));
  y = x >= 0 ? accept4(l, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  close(l);
  if (y >= 0) NoDelay(y);
  return y >= 0;
}

// Both sockets are bound before either connects, since each needs the other's port. Once connected
// they can send without an address and take datagrams from each other only.
bool UdpDirectPair(int& x, int& y) {
  x = BoundUdpSocket();
  y = BoundUdpSocket();
  return x >= 0 && y >= 0 && ConnectTo(x, LocalPort(y)) && ConnectTo(y, LocalPort(x));
}

bool TcpFloorPair(const TcpFloorRelay& relay, int& x, int& y) {
  x = TcpConnected(relay.port());
  y = TcpConnected(relay.port());
  return x >= 0 && y >= 0;
}

bool UdpFloorPair(const UdpFloorRelay& relay, int& x, int& y) {
  x = BoundUdpSocket();
  y = BoundUdpSocket();
  // Read before any hello, because a relay shared by several pairs already has peers. With 4
  // known, x must bring the count to 5 before y starts and brings it to 6, so the relay learns the
  // two in that order.
  const int known = relay.peers();
  return x >= 0 && y >= 0 && ConnectTo(x, relay.port()) && ConnectTo(y, relay.port()) &&
         Introduce(relay, x, known + 1) && Introduce(relay, y, known + 2);
}

bool TcpBridgedPair(const Settings& s, std::uint32_t i, TcpDeviceClient& x, TcpDeviceClient& y, bool local) {
  const auto [mx, my, y_port] = EndsOf(s, s.tcp_port, i, local);
  if (!x.Connect(s.tcp_port, s.host.c_str()) || !y.Connect(y_port, s.host.c_str())) return false;
  // The order matters: x is configured alone and gets 0, then y with the identities swapped, which
  // brings 1 to both ends, and only then does x ask for the bridge, which brings 2 to both.
  // Nothing is sent twice here, as TCP does not lose frames.
  return x.Send(testsupport::ConfigFrame(mx, my, false, "", s.frame_key)) && TcpExpect(x, 0) &&
         y.Send(testsupport::ConfigFrame(my, mx, false, "", s.frame_key)) && TcpExpect(y, 1) && TcpExpect(x, 1) &&
         x.Send(testsupport::BridgeTag()) && TcpExpect(x, 2) && TcpExpect(y, 2);
}

bool UdpBridgedPair(const Settings& s, std::uint32_t i, UdpDeviceClient& x, UdpDeviceClient& y, bool local) {
  const auto [mx, my, y_port] = EndsOf(s, s.udp_port, i, local);
  if (!x.Open(s.udp_port, s.host.c_str()) || !y.Open(y_port, s.host.c_str())) return false;
  // UdpAsk repeats a request until its sender is answered. The statuses that reach the other end,
  // 1 at x and 2 at y, answer no request of that end, so they are only waited for. Surplus answers
  // to repeated requests are skipped by UdpExpect.
  return UdpAsk(x, testsupport::ConfigFrame(mx, my, false, "", s.frame_key), 0) &&
         UdpAsk(y, testsupport::ConfigFrame(my, mx, false, "", s.frame_key), 1) &&
         UdpExpect(x, 1, std::chrono::seconds(3)) && UdpAsk(x, testsupport::BridgeTag(), 2) &&
         UdpExpect(y, 2, std::chrono::seconds(3));
}

std::string PairSet::Open(const Settings& s, bool tcp, std::size_t count, std::uint32_t first_index,
                          bool with_local) {
  for (std::size_t i = 0; i < count; ++i) {
    std::string failed = OpenOne(s, tcp, first_index + static_cast<std::uint32_t>(i), with_local);
    if (!failed.empty()) return failed;
  }
  return "";
}

std::string PairSet::OpenOne(const Settings& s, bool tcp, std::uint32_t index, bool with_local) {
  if (!OpenDirect(tcp)) return "could not open a direct pair";
  if (!OpenFloor(tcp, s.floor_buffer)) return "could not open a pair through the minimal relay";
  const auto service = [&](Way w) { return tcp ? OpenTcpService(s, index, w) : OpenUdpService(s, index, w); };
  if (!service(Way::kService)) return "could not bridge a pair through the service";
  if (with_local && !service(Way::kLocal)) return "could not bridge a local pair through the service";
  return "";
}

bool PairSet::OpenDirect(bool tcp) {
  int x = -1, y = -1;
  bool ok = tcp ? TcpDirectPair(x, y) : UdpDirectPair(x, y);
  // Recorded before ok is looked at, so Close also gets the one socket of a half-opened pair; it
  // skips entries of -1.
  own_fds_.insert(own_fds_.end(), {x, y});
  if (ok) pairs_[0].push_back({x, y});
  return ok;
}

bool PairSet::OpenFloor(bool tcp, int udp_buffer) {
  int x = -1, y = -1;
  bool ok;
  if (tcp) {
    // Each call starts a relay of its own, so after Open there is one per pair, unlike the shared
    // ones of OpenSpread. It is stored before Start, so a failed one is cleaned up by Close too.
    tcp_floors_.push_back(std::make_unique<TcpFloorRelay>());
    ok = tcp_floors_.back()->Start() && TcpFloorPair(*tcp_floors_.back(), x, y);
  } else {
    udp_floors_.push_back(std::make_unique<UdpFloorRelay>());
    ok = udp_floors_.back()->Start(udp_buffer) && UdpFloorPair(*udp_floors_.back(), x, y);
  }
  own_fds_.insert(own_fds_.end(), {x, y});
  if (ok) pairs_[1].push_back({x, y});
  return ok;
}

bool PairSet::OpenTcpService(const Settings& s, std::uint32_t index, Way w) {
  auto x = std::make_unique<TcpDeviceClient>(), y = std::make_unique<TcpDeviceClient>();
  const bool ok = TcpBridgedPair(s, index, *x, *y, w == Way::kLocal);
  // These descriptors stay out of own_fds_, since the clients hold them. The clients are therefore
  // kept as long as pairs_ refers to them, and being on the heap they do not move when the vector
  // grows.
  if (ok) pairs_[static_cast<int>(w)].push_back({x->fd(), y->fd()});
  tcp_clients_.push_back(std::move(x));
  tcp_clients_.push_back(std::move(y));
  return ok;
}

bool PairSet::OpenUdpService(const Settings& s, std::uint32_t index, Way w) {
  auto x = std::make_unique<UdpDeviceClient>(), y = std::make_unique<UdpDeviceClient>();
  const bool ok = UdpBridgedPair(s, index, *x, *y, w == Way::kLocal);
  if (ok) {
    BigBuffers(x->fd());
    BigBuffers(y->fd());
    pairs_[static_cast<int>(w)].push_back({x->fd(), y->fd()});
  }
  udp_clients_.push_back(std::move(x));
  udp_clients_.push_back(std::move(y));
  return ok;
}

std::string PairSet::OpenSpread(const Settings& s, std::size_t count, std::uint32_t first_index, int threads) {
  udp_floors_.push_back(std::make_unique<UdpFloorRelay>());
  udp_floor_n_ = std::make_unique<UdpFloorRelay>();
  if (!udp_floors_.back()->Start(s.floor_buffer, 1) || !udp_floor_n_->Start(s.floor_buffer, threads))
    return "could not start the minimal relays";
  for (std::size_t i = 0; i < count; ++i) {
    if (!OpenDirect(false)) return "could not open a direct pair";
    // Both relays get new sockets for every pair, so with count 4 each ends up with 8 peers. The
    // descriptors are recorded before the check, as in OpenDirect.
    for (auto [relay, w] : {std::pair{udp_floors_.back().get(), Way::kFloor}, std::pair{udp_floor_n_.get(), Way::kFloorN}}) {
      int x = -1, y = -1;
      const bool ok = UdpFloorPair(*relay, x, y);
      own_fds_.insert(own_fds_.end(), {x, y});
      if (!ok) return "could not open a pair through a minimal relay";
      pairs_[static_cast<int>(w)].push_back({x, y});
    }
    if (!OpenUdpService(s, first_index + static_cast<std::uint32_t>(i), Way::kService))
      return "could not bridge a pair through the service";
  }
  return "";
}

// Safe to call twice, as the destructor does after an explicit Close: every container is left
// empty, so the second call finds nothing to do.
void PairSet::Close() {
  for (int fd : own_fds_)
    if (fd >= 0) close(fd);
  own_fds_.clear();
  // Must come before the clients are destroyed, because the message goes out from each device's
  // own socket. It is sent once and no answer is awaited.
  for (auto& c : udp_clients_)
    if (c->fd() >= 0)
      c->Send(Bytes{0xBE, 0xB6, 0x1F, 0xEB, 0xDA, 0x52, 0x46, 0xBA, 0x92, 0x33, 0x59, 0xDB, 0xBF, 0xE6, 0xC8, 0xE4});
  udp_clients_.clear();
  tcp_clients_.clear();
  tcp_floors_.clear();
  udp_floors_.clear();
  udp_floor_n_.reset();
  for (auto& p : pairs_) p.clear();
}

// Any way but kFloorN gives the sum over the kFloor relays, TCP and UDP. kFloorN gives 0 until
// OpenSpread has created its relay.
double PairSet::FloorCpuSeconds(Way w) const {
  double sum = 0;
  if (w == Way::kFloorN) return udp_floor_n_ ? udp_floor_n_->CpuSeconds() : 0;
  for (const auto& r : tcp_floors_) sum += r->CpuSeconds();
  for (const auto& r : udp_floors_) sum += r->CpuSeconds();
  return sum;
}

std::uint64_t PairSet::FloorDatagrams(Way w) const {
  if (w == Way::kFloorN) return udp_floor_n_ ? udp_floor_n_->relayed() : 0;
  std::uint64_t sum = 0;
  for (const auto& r : udp_floors_) sum += r->relayed();
  return sum;
}

BatchCounts PairSet::FloorBatches(Way w) const {
  if (w == Way::kFloorN) return udp_floor_n_ ? udp_floor_n_->batches() : BatchCounts{};
  BatchCounts sum;
  for (const auto& r : udp_floors_) sum += r->batches();
  return sum;
}

// One port per pair after Open, but a single one after OpenSpread, whose pairs share the relay.
std::vector<std::uint16_t> PairSet::FloorPorts(Way w) const {
  std::vector<std::uint16_t> out;
  if (w == Way::kFloorN) {
    if (udp_floor_n_) out.push_back(udp_floor_n_->port());
    return out;
  }
  for (const auto& r : tcp_floors_) out.push_back(r->port());
  for (const auto& r : udp_floors_) out.push_back(r->port());
  return out;
}

}  // namespace bench
