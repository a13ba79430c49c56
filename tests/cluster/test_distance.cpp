// Servers in distant cities: two engine nodes whose route crosses a delay
// line (test support), each server on its own node. At 0 and 75 ms one way
// (and 200 for pairing): devices on both sides pair, also 30 pairs
// configuring at the same moment and also with "settle_ms" 0; a TCP stream
// crosses whole (its rate printed beside the 0 ms one: a figure, not a
// check); datagrams cross at a moderate rate with none lost or reordered;
// and no pair ends for any reason but a device leaving.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "cluster_util.h"

namespace clustertest {
namespace {

using testsupport::Bytes;
using testsupport::ConfigFrame;
using testsupport::NatsCluster;
using testsupport::WaitUntil;

constexpr int kDisconnected = 0, kConnect = 1, kRelay = 2;

#define REQUIRE_ENGINE() \
  if (!testsupport::NatsProcess::Available()) GTEST_SKIP() << "nats-server is not installed (scripts/setup.sh)"

// Pairs that ended for another reason than a device leaving, on one server.
double EndedAbnormally(const Server& server) {
  double ended = 0;
  for (const auto& [series, value] : Scrape(server.metrics_port))
    if (series.rfind("orvex_cluster_pairs_ended_total{", 0) == 0 && series.find("reason=\"left\"") == std::string::npos)
      ended += value;
  return ended;
}

// eu-1 on node 0, us-1 on node 1, the route between the nodes `delay` long
// one way. The nodes tell their clients of each other, as a deployed engine
// does: a server learns that interest takes a while to reach the other node.
struct Distance {
  explicit Distance(std::chrono::milliseconds delay, const std::string& more = kOpenEngine)
      : engine(2, {}, NatsCluster::Advertise::kNodes, delay), more_(more) {}

  // Both servers up, each with its round trip to the other measured.
  bool Start() {
    if (!engine.Start()) return false;
    eu = StartServer(ClusterValue(engine.url(0), "eu-1", more_));
    us = StartServer(ClusterValue(engine.url(1), "us-1", more_));
    if (eu == nullptr || us == nullptr) return false;
    const double at_least = 1.8 * static_cast<double>(engine.route_delay().count()) / 1000.0;
    if (WaitUntil([&] { return Measured(*eu, at_least) && Measured(*us, at_least); }, 20s)) return true;
    std::fprintf(stderr, "the servers did not measure their round trip: eu-1 %g s, us-1 %g s, engine up %g %g\n%s\n",
                 Sample(eu->metrics_port, "orvex_cluster_round_trip_seconds"),
                 Sample(us->metrics_port, "orvex_cluster_round_trip_seconds"),
                 Sample(eu->metrics_port, "orvex_cluster_engine_up"), Sample(us->metrics_port, "orvex_cluster_engine_up"),
                 Logs().c_str());
    return false;
  }
  static bool Measured(const Server& server, double at_least) {
    return Sample(server.metrics_port, "orvex_cluster_engine_up") == 1 &&
           Sample(server.metrics_port, "orvex_cluster_round_trip_seconds") > std::max(at_least, 0.0);
  }
  std::string Logs() const { return eu->process->Log() + "\n----\n" + us->process->Log(); }

  NatsCluster engine;
  std::unique_ptr<Server> eu, us;

 private:
  std::string more_;
};

bool PairAcross(Device& x, Device& y, std::uint16_t n) {
  const auto x_mac = MacOf(1, n), y_mac = MacOf(2, n);
  if (!x.ok() || !y.ok() || !x.Send(ConfigFrame(x_mac, y_mac)) || x.Status() != kDisconnected) return false;
  if (!y.Send(ConfigFrame(y_mac, x_mac)) || y.Status() != kConnect || x.Status() != kConnect) return false;
  return x.Send(testsupport::BridgeTag()) && x.Status() == kRelay && y.Status() == kRelay;
}

class AtADistance : public ::testing::TestWithParam<int> {
 protected:
  std::chrono::milliseconds delay() const { return std::chrono::milliseconds(GetParam()); }
};

TEST_P(AtADistance, ThirtyPairsConfiguringAtOnceAllPair) {
  REQUIRE_ENGINE();
  Distance d(delay());
  ASSERT_TRUE(d.Start());
  ExpectAllPairAtOnce(*d.eu, *d.us, 30, 500);
  EXPECT_EQ(EndedAbnormally(*d.eu) + EndedAbnormally(*d.us), 0);
  if (HasFailure()) ADD_FAILURE() << d.Logs();
}

// Datagrams both ways at about 1 000/s: every one arrives, whole and in order.
TEST_P(AtADistance, DatagramsCrossWholeAndInOrder) {
  REQUIRE_ENGINE();
  Distance d(delay());
  ASSERT_TRUE(d.Start());
  Device x(Transport::kUdp, d.eu->port()), y(Transport::kUdp, d.us->port());
  ASSERT_TRUE(PairAcross(x, y, 41));
  for (const Device* device : {&x, &y}) {
    const int buffer = 4 << 20;
    setsockopt(device->fd(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  }
  constexpr std::uint32_t kCount = 2000;
  const auto datagram = PatternDatagram;
  auto send = [&](Device& device, std::uint8_t seed) {
    for (std::uint32_t n = 0; n < kCount; ++n) {
      device.Send(datagram(n, seed));
      std::this_thread::sleep_for(1ms);
    }
  };
  auto receive = [&](Device& device, std::uint8_t seed, std::uint32_t& good) {
    Bytes b;
    while (good < kCount && device.Frame(b, 5s) && b == datagram(good, seed)) ++good;
  };
  std::uint32_t to_x = 0, to_y = 0;
  std::thread sx([&] { send(x, 4); });
  std::thread sy([&] { send(y, 5); });
  std::thread rx([&] { receive(x, 5, to_x); });
  receive(y, 4, to_y);
  rx.join();
  sx.join();
  sy.join();
  EXPECT_EQ(to_y, kCount);
  EXPECT_EQ(to_x, kCount);
  EXPECT_EQ(Sample(d.eu->metrics_port, "orvex_cluster_relay_dropped_total{transport=\"udp\"}"), 0);
  EXPECT_EQ(EndedAbnormally(*d.eu) + EndedAbnormally(*d.us), 0);
}

INSTANTIATE_TEST_SUITE_P(OneWay, AtADistance, ::testing::Values(0, 75),
                         [](const auto& info) { return std::to_string(info.param) + "ms"; });

// At 200 ms one way, with the default settings, 30 pairs still form.
TEST(FarApart, ThirtyPairsConfiguringAtOnceAllPairAt200Ms) {
  REQUIRE_ENGINE();
  Distance d(200ms);
  ASSERT_TRUE(d.Start());
  ExpectAllPairAtOnce(*d.eu, *d.us, 30, 500);
  if (HasFailure()) ADD_FAILURE() << d.Logs();
}

// "settle_ms" 0 at 75 ms: the settle time is raised to the round trip, with
// one warn: line, and 30 pairs still form.
TEST(FarApart, ASettleTimeBelowTheDistanceIsRaised) {
  REQUIRE_ENGINE();
  Distance d(75ms, std::string(kOpenEngine) + R"(, "settle_ms": 0)");
  ASSERT_TRUE(d.Start());
  EXPECT_GE(Sample(d.eu->metrics_port, "orvex_cluster_settle_seconds"), 0.15);
  ExpectAllPairAtOnce(*d.eu, *d.us, 30, 500);
  EXPECT_EQ(testsupport::CountLines(d.eu->process->Log(), "warn: cluster: \"settle_ms\" 0 is below the round trip"), 1);
  if (HasFailure()) ADD_FAILURE() << d.Logs();
}

// Reads `total` bytes of the pattern: whether they all came, in order, and
// the rate once the first quarter was in (the stream's start, a round trip
// and a window's first grant, is not what distance costs a long stream).
struct S_Stream {
  bool whole = false;
  double steady_MBps = 0;
};
S_Stream ReadTimedPattern(Device& device, std::size_t total, std::uint8_t seed, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t got = 0;
  std::chrono::steady_clock::time_point quarter;
  while (got < total && std::chrono::steady_clock::now() < deadline) {
    Bytes chunk;
    device.Raw(std::min<std::size_t>(1u << 16, total - got), chunk, 200ms);
    for (std::size_t i = 0; i < chunk.size(); ++i)
      if (chunk[i] != PatternByte(got + i, seed)) return {};
    if (got < total / 4 && got + chunk.size() >= total / 4) quarter = std::chrono::steady_clock::now();
    got += chunk.size();
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - quarter;
  return {got == total, static_cast<double>(total - total / 4) / 1e6 / took.count()};
}

// One TCP pair streams 64 MB from eu-1 to us-1 at 0 and at 75 ms one way:
// whole both times. The rates, and the one at 75 ms as a share of the one at
// 0 ms, are printed: the window spans the round trip, so distance should
// cost little of it.
TEST(FarApart, AStreamCrossesWholeAndItsRateIsPrinted) {
  REQUIRE_ENGINE();
#ifdef ORVEX_SANITIZER_BUILD
  constexpr std::size_t kTotal = 16u << 20;  // whole is what counts there; the rate means little
#else
  constexpr std::size_t kTotal = 64u << 20;
#endif
  double rates[2] = {};
  int i = 0;
  for (auto delay : {0ms, 75ms}) {
    Distance d(delay);
    ASSERT_TRUE(d.Start());
    Device x(Transport::kTcp, d.eu->port()), y(Transport::kTcp, d.us->port());
    ASSERT_TRUE(PairAcross(x, y, static_cast<std::uint16_t>(60 + i)));
    std::atomic<std::size_t> written{0};
    std::thread writer([&] { WritePattern(x, kTotal, 9, written); });
    const S_Stream got = ReadTimedPattern(y, kTotal, 9, 120s);
    writer.join();
    EXPECT_TRUE(got.whole) << delay.count() << " ms: the stream did not arrive whole and in order";
    EXPECT_EQ(EndedAbnormally(*d.eu) + EndedAbnormally(*d.us), 0);
    rates[i++] = got.steady_MBps;
  }
  std::printf("[ figure ] one TCP pair across servers: %.1f MB/s at 0 ms, %.1f MB/s at 75 ms one way (%.2f x)\n",
              rates[0], rates[1], rates[0] > 0 ? rates[1] / rates[0] : 0.0);
}

}  // namespace
}  // namespace clustertest
