// What the engine's faults do to pairs across servers: a node killed, or away
// for a moment, under a relay; a frozen engine under a flood of requests;
// interest that reaches the other nodes late. Nothing relayed is lost, doubled
// or changed in silence: a stream goes on whole, or both devices are told the
// pair ended; and pairing across servers works again afterwards.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <functional>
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

bool EngineUp(const Server& server) { return Sample(server.metrics_port, "orvex_cluster_engine_up") == 1; }

// A three-node engine that tells its clients of its nodes, as a deployed one
// does: server a is given node 0, server b node `b_node`, and each learns the others.
struct ThreeNodes {
  NatsCluster engine{3, {}, NatsCluster::Advertise::kNodes};
  std::unique_ptr<Server> a, b;
  bool Start(int b_node) {
    if (!engine.Start()) return false;
    a = StartServer(ClusterValue(engine.url(0), "a"));
    b = StartServer(ClusterValue(engine.url(b_node), "b"));
    return a != nullptr && b != nullptr && WaitUntil([&] { return EngineUp(*a) && EngineUp(*b); }, 10s);
  }
  std::string Logs() const { return a->process->Log() + "\n----\n" + b->process->Log(); }
};

// x and y, on two servers, paired (x configured first) and, with `bridge`, relaying.
bool PairAcross(Device& x, Device& y, std::uint16_t n, bool bridge) {
  const auto x_mac = MacOf(1, n), y_mac = MacOf(2, n);
  if (!x.ok() || !y.ok() || !x.Send(ConfigFrame(x_mac, y_mac)) || x.Status() != kDisconnected) return false;
  if (!y.Send(ConfigFrame(y_mac, x_mac)) || y.Status() != kConnect || x.Status() != kConnect) return false;
  return !bridge || (x.Send(testsupport::BridgeTag()) && x.Status() == kRelay && y.Status() == kRelay);
}

// Both directions whole, or both devices told: never a hole, never one side left hanging.
void ExpectWholeOrBothTold(const S_Received& to_x, const S_Received& to_y, std::size_t total) {
  EXPECT_TRUE(to_x.intact) << "x got a byte that was not the pattern's after " << to_x.bytes;
  EXPECT_TRUE(to_y.intact) << "y got a byte that was not the pattern's after " << to_y.bytes;
  const bool whole = to_x.bytes == total && to_y.bytes == total;
  EXPECT_TRUE(whole || (to_x.told && to_y.told))
      << "x: " << to_x.bytes << " bytes, told " << to_x.told << "; y: " << to_y.bytes << " bytes, told " << to_y.told;
}

struct NodeFault {
  const char* name;
  bool back_after_a_second;  // else the node stays down and server a moves to another
};

class RelayUnderNodeFault : public ::testing::TestWithParam<NodeFault> {};

// 48 MiB each way between x (on a) and y (on b); a's node goes once the
// stream flows. Then new devices pair across the two servers and relay again.
TEST_P(RelayUnderNodeFault, TcpStreamsStayWholeOrBothDevicesAreTold) {
  REQUIRE_ENGINE();
  ThreeNodes nodes;
  ASSERT_TRUE(nodes.Start(1));
  Device x(Transport::kTcp, nodes.a->port()), y(Transport::kTcp, nodes.b->port());
  ASSERT_TRUE(PairAcross(x, y, 1, true)) << nodes.Logs();
  constexpr std::size_t kTotal = 48u << 20;
  std::atomic<std::size_t> x_wrote{0}, y_wrote{0};
  S_Received to_x, to_y;
  std::thread wx([&] { WritePattern(x, kTotal, 1, x_wrote); });
  std::thread wy([&] { WritePattern(y, kTotal, 2, y_wrote); });
  std::thread rx([&] { to_x = ReadPatternOrTold(x, kTotal, 2, 60s); });
  std::thread ry([&] { to_y = ReadPatternOrTold(y, kTotal, 1, 60s); });
  const std::string relayed = "orvex_cluster_relayed_bytes_total{transport=\"tcp\"}";
  EXPECT_TRUE(WaitUntil([&] { return Sample(nodes.a->metrics_port, relayed) >= (2 << 20); }, 20s));
  nodes.engine.Kill(0);
  if (GetParam().back_after_a_second) {
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(nodes.engine.Start(0));
  }
  rx.join();
  ry.join();
  wx.join();  // all is written: a device no longer relaying is read for commands
  wy.join();
  ExpectWholeOrBothTold(to_x, to_y, kTotal);

  ASSERT_TRUE(WaitUntil([&] { return EngineUp(*nodes.a) && EngineUp(*nodes.b); }, 15s)) << nodes.Logs();
  Device x2(Transport::kTcp, nodes.a->port()), y2(Transport::kTcp, nodes.b->port());
  ASSERT_TRUE(PairAcross(x2, y2, 2, true)) << nodes.Logs();
  constexpr std::size_t kAgain = 1u << 20;
  std::atomic<std::size_t> wrote{0};
  std::thread w2([&] { WritePattern(x2, kAgain, 3, wrote); });
  const S_Received again = ReadPatternOrTold(y2, kAgain, 3, 20s);
  w2.join();
  EXPECT_EQ(again.bytes, kAgain);
  EXPECT_TRUE(again.intact && !again.told);
  if (HasFailure()) ADD_FAILURE() << nodes.Logs();
}

INSTANTIATE_TEST_SUITE_P(Faults, RelayUnderNodeFault,
                         ::testing::Values(NodeFault{"killed", false}, NodeFault{"back_after_a_second", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Numbered datagrams both ways, paced by what arrived; a's node away for a
// second. Each device gets the other's datagrams in order, none twice (a
// datagram may be lost, as on any UDP path), and then hears the pair ended:
// a datagram stream is never black-holed.
TEST(EngineFaults, DatagramsStayInOrderAndBothDevicesAreToldOfABlip) {
  REQUIRE_ENGINE();
  ThreeNodes nodes;
  ASSERT_TRUE(nodes.Start(1));
  Device x(Transport::kUdp, nodes.a->port()), y(Transport::kUdp, nodes.b->port());
  ASSERT_TRUE(PairAcross(x, y, 3, true)) << nodes.Logs();
  for (const Device* device : {&x, &y}) {
    const int buffer = 4 << 20;  // a slow machine must not lose them at the devices' own sockets
    setsockopt(device->fd(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  }
  auto datagram = [](std::uint32_t n, std::uint8_t seed) {
    Bytes d(64 + n % 700, static_cast<std::uint8_t>(seed + n));
    std::memcpy(d.data(), &n, sizeof(n));
    return d;
  };
  std::atomic<bool> stop{false};
  std::atomic<std::uint32_t> to_x{0}, to_y{0};
  std::atomic<bool> x_told{false}, y_told{false}, x_in_order{true}, y_in_order{true};
  auto send = [&](Device& device, std::uint8_t seed, const std::atomic<std::uint32_t>& arrived) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (std::uint32_t n = 0; !stop && std::chrono::steady_clock::now() < deadline; ++n) {
      while (n - arrived.load() >= 100 && !stop && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      device.Send(datagram(n, seed));
    }
  };
  // `next` is one past the last datagram that came.
  auto receive = [&](Device& device, std::uint8_t seed, std::atomic<std::uint32_t>& next, std::atomic<bool>& told,
                     std::atomic<bool>& in_order) {
    Bytes d;
    while (!told && device.Frame(d, 10s)) {
      std::uint32_t n = 0;
      if (testsupport::ParseStatusFrame(d) == kDisconnected) {
        told = true;
      } else if (d.size() >= sizeof(n) && (std::memcpy(&n, d.data(), sizeof(n)), n >= next) && d == datagram(n, seed)) {
        next = n + 1;
      } else {
        in_order = false;
        return;
      }
    }
  };
  std::thread sx([&] { send(x, 4, to_y); });
  std::thread sy([&] { send(y, 5, to_x); });
  std::thread rx([&] { receive(x, 5, to_x, x_told, x_in_order); });
  std::thread ry([&] { receive(y, 4, to_y, y_told, y_in_order); });
  EXPECT_TRUE(WaitUntil([&] { return to_x > 500 && to_y > 500; }, 20s));
  nodes.engine.Kill(0);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(nodes.engine.Start(0));
  rx.join();
  ry.join();
  stop = true;
  sx.join();
  sy.join();
  EXPECT_TRUE(x_in_order && y_in_order);
  EXPECT_TRUE(x_told && y_told) << "x after " << to_x << " datagrams, y after " << to_y;
  if (HasFailure()) ADD_FAILURE() << nodes.Logs();
}

// Devices configuring at the same moment on servers whose nodes learn of the
// other's interest late: the seek that finds nobody is asked once more when
// the interest has settled, so every pair forms.
TEST(EngineFaults, DevicesConfiguringAtOnceOnDifferentNodesAllPair) {
  REQUIRE_ENGINE();
  ThreeNodes nodes;
  ASSERT_TRUE(nodes.Start(2));
  ExpectAllPairAtOnce(*nodes.a, *nodes.b, 100, 300);
  if (HasFailure()) ADD_FAILURE() << nodes.Logs();
}

// A device paired across servers asks for the pair's addresses as fast as it
// can, with the engine frozen and then running: the server's memory stays
// bounded (a repeated pair-address frame replaces the one still waiting, and
// the queue toward the engine has a budget), the frozen engine is taken for
// lost (its pings go unanswered) and the pair ends with both devices told.
TEST(EngineFaults, AFloodWithTheEngineFrozenOrRunningKeepsTheServerBounded) {
  REQUIRE_ENGINE();
  Pair cluster;
  ASSERT_TRUE(cluster.Start());
  const pid_t a_pid = cluster.a->process->pid();
  [[maybe_unused]] const long rss_before = testsupport::RssKiB(a_pid);
  // Both devices read all along: only the servers may hold anything back.
  auto flood = [&](Device& device, Device& partner, std::chrono::seconds how_long, long& rss_peak,
                   const std::function<void()>& each) {
    std::atomic<bool> done{false};
    std::thread drain([&] {
      Bytes ignored;
      while (!done) device.Raw(1 << 16, ignored, 50ms);
    });
    std::thread drain_partner([&] {
      Bytes ignored;
      while (!done) partner.Raw(1 << 16, ignored, 50ms);
    });
    const Bytes tags = [] {
      Bytes many;
      for (int i = 0; i < 1000; ++i) {
        const Bytes tag = testsupport::IpPortTag();
        many.insert(many.end(), tag.begin(), tag.end());
      }
      return many;
    }();
    const auto end = std::chrono::steady_clock::now() + how_long;
    while (std::chrono::steady_clock::now() < end && device.Send(tags)) {
      rss_peak = std::max(rss_peak, testsupport::RssKiB(a_pid));
      each();
    }
    done = true;
    drain.join();
    drain_partner.join();
  };
  Device x(Transport::kTcp, cluster.a->port()), y(Transport::kTcp, cluster.b->port());
  ASSERT_TRUE(PairAcross(x, y, 4, false));
  long rss_peak = 0;
  bool seen_down = false;
  const double ended_before = Sample(cluster.b->metrics_port, "orvex_cluster_pairs_ended_total{transport=\"tcp\",reason=\"engine_lost\"}");
  cluster.engine.Freeze();
  Device idle(Transport::kTcp, cluster.a->port());  // y reads nothing now: what it is told stays for below
  flood(x, idle, 5s, rss_peak, [&] { seen_down = seen_down || !EngineUp(*cluster.a); });
  EXPECT_TRUE(seen_down || WaitUntil([&] { return !EngineUp(*cluster.a); }, 5s)) << "a frozen engine is taken for lost";
  cluster.engine.Thaw();
  EXPECT_GE(Sample(cluster.a->metrics_port, "orvex_cluster_engine_losses_total"), 1);
  int y_heard = -1;
  Bytes frame;
  for (int i = 0; i < 100000 && y_heard != kDisconnected && y.Frame(frame, 10s); ++i) {
    y_heard = testsupport::ParseStatusFrame(frame).value_or(-1);
  }
  EXPECT_EQ(y_heard, kDisconnected) << "y is told once the pair has ended";
  EXPECT_GT(Sample(cluster.b->metrics_port, "orvex_cluster_pairs_ended_total{transport=\"tcp\",reason=\"engine_lost\"}"),
            ended_before);
  ASSERT_TRUE(WaitUntil([&] { return EngineUp(*cluster.a) && EngineUp(*cluster.b); }, 20s));

  Device x2(Transport::kTcp, cluster.a->port()), y2(Transport::kTcp, cluster.b->port());
  ASSERT_TRUE(PairAcross(x2, y2, 5, false));
  flood(x2, y2, 3s, rss_peak, [] {});
#ifndef ORVEX_SANITIZER_BUILD
  EXPECT_LT(rss_peak - rss_before, 64 * 1024) << "RSS grew from " << rss_before << " KiB to " << rss_peak << " KiB";
#endif
  EXPECT_TRUE(EngineUp(*cluster.a) && EngineUp(*cluster.b)) << "a running engine keeps up";
  EXPECT_EQ(Sample(cluster.a->metrics_port, "orvex_cluster_remote_pairs{transport=\"tcp\"}"), 1) << "the pair stays";
  if (HasFailure()) ADD_FAILURE() << cluster.a->process->Log() << "\n----\n" << cluster.b->process->Log();
}

}  // namespace
}  // namespace clustertest
