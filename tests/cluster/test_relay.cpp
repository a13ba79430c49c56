// Relay between two devices on two servers of one cluster: every byte and
// datagram reaches the partner unchanged and in order, and a slow reader
// holds its partner back across the engine as it does on one server.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "cluster_util.h"

namespace clustertest {
namespace {

using testsupport::Bytes;
using testsupport::ConfigFrame;

constexpr int kDisconnected = 0, kConnect = 1, kRelay = 2;

#define REQUIRE_CLUSTER(pair) \
  if (!testsupport::NatsProcess::Available()) GTEST_SKIP() << "nats-server is not installed (scripts/setup.sh)"; \
  ASSERT_TRUE((pair).Start())

// Reads `total` bytes and checks them against the pattern; the bytes that arrived.
std::size_t ReadPattern(Device& device, std::size_t total, std::uint8_t seed, bool& intact) {
  std::size_t got = 0;
  Bytes chunk;
  intact = true;
  while (got < total && intact) {
    if (!device.Raw(std::min<std::size_t>(1u << 20, total - got), chunk, 10s)) break;
    for (std::size_t i = 0; i < chunk.size() && intact; ++i) intact = chunk[i] == PatternByte(got + i, seed);
    got += chunk.size();
  }
  return got;
}

using testsupport::RssKiB;

struct Streamed {
  std::size_t to_x = 0, to_y = 0;
  bool x_intact = false, y_intact = false;
};

// x and y each write `total` bytes of a pattern of their own at once; x reads
// all along, y only once `before_y_reads` has returned.
template <class BeforeYReads>
Streamed StreamBothWays(Device& x, Device& y, std::size_t total, std::atomic<std::size_t>& x_wrote,
                        BeforeYReads&& before_y_reads) {
  std::atomic<std::size_t> y_wrote{0};
  Streamed r;
  std::thread wx([&] { WritePattern(x, total, 1, x_wrote); });
  std::thread wy([&] { WritePattern(y, total, 2, y_wrote); });
  std::thread rx([&] { r.to_x = ReadPattern(x, total, 2, r.x_intact); });
  before_y_reads();
  r.to_y = ReadPattern(y, total, 1, r.y_intact);
  rx.join();
  wx.join();
  wy.join();
  return r;
}

void ExpectWhole(const Streamed& r, std::size_t total) {
  EXPECT_EQ(r.to_y, total);
  EXPECT_TRUE(r.y_intact);
  EXPECT_EQ(r.to_x, total);
  EXPECT_TRUE(r.x_intact);
}

// x on server a, y on server b, paired; x asks for relay: x hears first, then
// y, as on one server.
void PairAndBridge(Device& x, Device& y, std::uint16_t n) {
  const auto x_mac = MacOf(1, n), y_mac = MacOf(2, n);
  ASSERT_TRUE(x.ok() && y.ok());
  ASSERT_TRUE(x.Send(ConfigFrame(x_mac, y_mac)));
  ASSERT_EQ(x.Status(), kDisconnected);
  ASSERT_TRUE(y.Send(ConfigFrame(y_mac, x_mac)));
  ASSERT_EQ(y.Status(), kConnect);
  ASSERT_EQ(x.Status(), kConnect);
  ASSERT_TRUE(x.Send(testsupport::BridgeTag()));
  ASSERT_EQ(x.Status(), kRelay);
  ASSERT_EQ(y.Status(), kRelay);
}

TEST(CrossServerRelay, CarriesEveryByteBothWaysUnchanged) {
  Pair cluster;
  REQUIRE_CLUSTER(cluster);
  Device x(Transport::kTcp, cluster.a->port()), y(Transport::kTcp, cluster.b->port());
  PairAndBridge(x, y, 10);
  constexpr std::size_t kTotal = 8u << 20;
  std::atomic<std::size_t> x_wrote{0};
  ExpectWhole(StreamBothWays(x, y, kTotal, x_wrote, [] {}), kTotal);
  EXPECT_TRUE(x.Quiet(200ms) && y.Quiet(10ms));
  EXPECT_EQ(Sample(cluster.a->metrics_port, "orvex_relayed_bytes_total{transport=\"tcp\"}"), kTotal);
  EXPECT_EQ(Sample(cluster.b->metrics_port, "orvex_relayed_bytes_total{transport=\"tcp\"}"), kTotal);
  // The relay ends as a pair does: the partner is told.
  y.Close();
  EXPECT_EQ(x.Status(2s), kDisconnected);
  if (HasFailure()) ADD_FAILURE() << cluster.a->process->Log() << "\n----\n" << cluster.b->process->Log();
}

// 64 MiB each way while y does not read for a while: its server grants
// nothing more, x's server stops reading x, and the bytes wait in socket
// buffers, not in either server nor in the engine (which would drop them
// from a slow consumer). y's own bytes to x flow meanwhile: each direction
// has its own window.
TEST(CrossServerRelay, ASlowReaderHoldsItsPartnerBackAndLosesNothing) {
  Pair cluster;
  REQUIRE_CLUSTER(cluster);
  Device x(Transport::kTcp, cluster.a->port()), y(Transport::kTcp, cluster.b->port());
  PairAndBridge(x, y, 11);
  [[maybe_unused]] const long rss_before = RssKiB(cluster.b->process->pid());
  constexpr std::size_t kTotal = 64u << 20;
  std::atomic<std::size_t> x_wrote{0};
  std::size_t ahead = 0;
  long rss_held = 0;
  const Streamed streamed = StreamBothWays(x, y, kTotal, x_wrote, [&] {
    std::this_thread::sleep_for(2s);
    ahead = x_wrote.load();
    rss_held = RssKiB(cluster.b->process->pid());
  });
  ExpectWhole(streamed, kTotal);
  // What x got ahead is what the socket buffers on the way (a few MiB each
  // on loopback) and the window can hold; without flow control it would
  // have written everything.
  EXPECT_LT(ahead, 32u << 20);
#ifndef ORVEX_SANITIZER_BUILD
  // y's server holds a window (4 MiB) in y's queue, and the messages that
  // carried it linger in the engine client's and the allocator's buffers:
  // up to 19 MiB measured. Without flow control it would hold all 64 MiB.
  EXPECT_LT(rss_held - rss_before, 32 * 1024) << "RSS grew from " << rss_before << " KiB to " << rss_held << " KiB";
#endif
  EXPECT_EQ(Sample(cluster.a->metrics_port, "orvex_cluster_relayed_bytes_total{transport=\"tcp\"}"), kTotal);
  EXPECT_EQ(Sample(cluster.b->metrics_port, "orvex_cluster_relayed_bytes_total{transport=\"tcp\"}"), kTotal);
  if (HasFailure()) ADD_FAILURE() << "ahead " << ahead << "\n" << cluster.a->process->Log();
}

// Numbered datagrams of varied sizes, both ways at once, paced by what has
// arrived, each device with a receive buffer that holds them all (the engine delivers in bursts,
// and a busy machine may not read the default buffer in time): each arrives
// whole, once, in order.
TEST(CrossServerRelay, CarriesDatagramsWholeAndInOrderBothWays) {
  Pair cluster;
  REQUIRE_CLUSTER(cluster);
  Device x(Transport::kUdp, cluster.a->port()), y(Transport::kUdp, cluster.b->port());
  PairAndBridge(x, y, 12);
  for (const Device* device : {&x, &y}) {
    const int buffer = 4 << 20;
    setsockopt(device->fd(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  }
  constexpr std::uint32_t kCount = 2000;
  const auto datagram = PatternDatagram;
  // Never more than kAhead datagrams on their way, well inside the window:
  // however slow the machine (a sanitizer build, other load), none may be
  // dropped for it, and none is lost to the engine.
  constexpr std::uint32_t kAhead = 200;
  auto send = [&](Device& device, std::uint8_t seed, const std::atomic<std::uint32_t>& arrived) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (std::uint32_t n = 0; n < kCount; ++n) {
      while (n - arrived.load() >= kAhead && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      device.Send(datagram(n, seed));
    }
  };
  // Counts the datagrams that came whole and in order, up to the first that did not.
  auto receive = [&](Device& device, std::uint8_t seed, std::atomic<std::uint32_t>& good) {
    Bytes d;
    while (good < kCount && device.Frame(d, 3s) && d == datagram(good, seed)) ++good;
  };
  std::atomic<std::uint32_t> to_x{0}, to_y{0};
  std::thread sx([&] { send(x, 4, to_y); });
  std::thread sy([&] { send(y, 5, to_x); });
  std::thread rx([&] { receive(x, 5, to_x); });
  receive(y, 4, to_y);
  rx.join();
  sx.join();
  sy.join();
  EXPECT_EQ(to_y.load(), kCount);
  EXPECT_EQ(to_x.load(), kCount);
  EXPECT_EQ(Sample(cluster.a->metrics_port, "orvex_relayed_datagrams_total{transport=\"udp\"}"), kCount);
  EXPECT_EQ(Sample(cluster.a->metrics_port, "orvex_cluster_relay_dropped_total{transport=\"udp\"}"), 0);
  if (HasFailure()) ADD_FAILURE() << cluster.a->process->Log() << "\n----\n" << cluster.b->process->Log();
}

}  // namespace
}  // namespace clustertest
