// Pairing across two servers of a cluster beside pairing on one: pairs made
// one after the other, each timed from the second device's "config:" until
// both devices have their "device connect". The first device talks to the
// service of -p/-u, the second to the same service (local) or to the one of
// --partner-port (across), alternating.
#include <algorithm>

#include "orvex_bench/pairs.h"
#include "orvex_bench/scenarios.h"
#include "support/device_client.h"
#include "support/device_frames.h"

namespace bench {
namespace {

using testsupport::TcpDeviceClient;
using testsupport::UdpDeviceClient;

enum Role : std::uint8_t { kAcrossFirst = 8, kAcrossSecond = 9 };
constexpr auto kWait = std::chrono::seconds(3);

// A device of either transport, reduced to what a pairing needs.
struct Device {
  bool tcp;
  TcpDeviceClient t;
  UdpDeviceClient u;
  bool Open(std::uint16_t port, const std::string& host) {
    return tcp ? t.Connect(port, host.c_str()) : u.Open(port, host.c_str());
  }
  bool Send(const Bytes& b) { return tcp ? t.Send(b) : u.Send(b); }
  bool Expect(int status) { return tcp ? TcpExpect(t, status) : UdpExpect(u, status, kWait); }
};

// One pair: its time in microseconds, or a negative value when it failed.
double TimedPair(const Settings& s, bool tcp, std::uint32_t i, std::uint16_t second_port) {
  Device x{tcp, {}, {}}, y{tcp, {}, {}};
  const std::uint16_t port = tcp ? s.tcp_port : s.udp_port;
  if (!x.Open(port, s.host) || !y.Open(second_port, s.host)) return -1;
  const Mac mx = DeviceMac(kAcrossFirst, i), my = DeviceMac(kAcrossSecond, i);
  if (!x.Send(testsupport::ConfigFrame(mx, my, false, "", s.frame_key)) || !x.Expect(0)) return -1;
  const auto t0 = Clock::now();
  if (!y.Send(testsupport::ConfigFrame(my, mx, false, "", s.frame_key)) || !y.Expect(1) || !x.Expect(1)) return -1;
  const double us = Us(Clock::now() - t0);
  if (!tcp) {  // TCP devices leave with their sockets
    x.Send(testsupport::UdpCloseNotify());
    y.Send(testsupport::UdpCloseNotify());
  }
  return us;
}

}  // namespace

Result Across(const Settings& s, bool tcp) {
  Result out;
  out.scenario = "across";
  out.transport = tcp ? "tcp" : "udp";
  out.Param("P", static_cast<double>(s.pairs));
  std::vector<double> local, across;
  std::size_t failed = 0;
  for (std::uint32_t i = 0; i < s.pairs; ++i) {
    const bool far = i % 2 == 1;
    const double us = TimedPair(s, tcp, i, far ? s.partner_port : (tcp ? s.tcp_port : s.udp_port));
    if (us < 0) {
      ++failed;
      continue;
    }
    (far ? across : local).push_back(us / 1000);
  }
  out.Set("local_p50_ms", Percentile(local, 0.5));
  out.Set("local_p99_ms", Percentile(local, 0.99));
  out.Set("across_p50_ms", Percentile(across, 0.5));
  out.Set("across_p99_ms", Percentile(across, 0.99));
  out.Set("across_vs_local_p50", Percentile(across, 0.5) / Percentile(local, 0.5));
  out.Set("failed", static_cast<double>(failed));
  return out;
}

}  // namespace bench
