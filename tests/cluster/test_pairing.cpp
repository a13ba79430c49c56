// Two devices on two servers of one cluster pair as they would on one server:
// same frames, same order, one pair however they race, and the partner hears
// when the other device or its whole server goes.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "cluster_util.h"

namespace clustertest {
namespace {

using testsupport::ConfigFrame;
using testsupport::WaitUntil;

constexpr int kDisconnected = 0, kConnect = 1, kReinitial = 4;

#define REQUIRE_CLUSTER(pair) \
  if (!testsupport::NatsProcess::Available()) GTEST_SKIP() << "nats-server is not installed (scripts/setup.sh)"; \
  ASSERT_TRUE((pair).Start())

// Which of two devices has something to read first (both may be ready by the
// time we look: then the order cannot be told and either is accepted).
bool FirstReady(const Device& first, const Device& second, std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{first.fd(), POLLIN, 0}, {second.fd(), POLLIN, 0}};
  if (poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return false;
  return (fds[0].revents & POLLIN) != 0;
}

// A sample of `family` for one transport.
std::string Series(const char* family, Transport t) { return std::string(family) + "{transport=\"" + Name(t) + "\"}"; }

// Both servers count the pair as remote while it lasts, and neither once it ended.
bool RemotePairsAre(const Pair& cluster, Transport t, double n) {
  const std::string series = Series("orvex_cluster_remote_pairs", t);
  return WaitUntil([&] { return Sample(cluster.a->metrics_port, series) == n && Sample(cluster.b->metrics_port, series) == n; },
                   2s);
}

struct PairingCase {
  Transport transport;
  bool need_reconfig;
};

class CrossServerPairing : public ::testing::TestWithParam<PairingCase> {};

// X waits on server a; Y configures on server b: Y hears first, then X, as
// with both on one server.
TEST_P(CrossServerPairing, StatusFramesAsOnOneServer) {
  const PairingCase c = GetParam();
  Pair cluster;
  REQUIRE_CLUSTER(cluster);
  const auto x_mac = MacOf(1, 1), y_mac = MacOf(2, 1);
  Device x(c.transport, cluster.a->port()), y(c.transport, cluster.b->port());
  ASSERT_TRUE(x.ok() && y.ok());
  ASSERT_TRUE(x.Send(ConfigFrame(x_mac, y_mac)));
  EXPECT_EQ(x.Status(), kDisconnected);
  ASSERT_TRUE(y.Send(ConfigFrame(y_mac, x_mac, c.need_reconfig)));
  const int expected = c.need_reconfig ? kReinitial : kConnect;
  EXPECT_TRUE(FirstReady(y, x, 5s)) << "the device that configured later hears first";
  EXPECT_EQ(y.Status(), expected);
  EXPECT_EQ(x.Status(), expected);
  EXPECT_TRUE(x.Quiet(300ms) && y.Quiet(10ms));
  EXPECT_EQ(Sample(cluster.a->metrics_port, Series("orvex_devices_paired", c.transport)), 1);
  EXPECT_EQ(Sample(cluster.b->metrics_port, Series("orvex_cluster_pairings_total", c.transport)), 1);
  EXPECT_TRUE(RemotePairsAre(cluster, c.transport, 1));
  // The need to re-initialise is used up on both sides: a new pairing is plain.
  y.Close();
  EXPECT_EQ(x.Status(), kDisconnected);
  EXPECT_TRUE(RemotePairsAre(cluster, c.transport, 0));
  Device y2(c.transport, cluster.b->port());
  ASSERT_TRUE(y2.Send(ConfigFrame(y_mac, x_mac)));
  EXPECT_EQ(y2.Status(), kConnect);
  EXPECT_EQ(x.Status(), kConnect);
  if (HasFailure()) ADD_FAILURE() << cluster.a->process->Log() << "\n----\n" << cluster.b->process->Log();
}

INSTANTIATE_TEST_SUITE_P(Cases, CrossServerPairing,
                         ::testing::Values(PairingCase{Transport::kTcp, false}, PairingCase{Transport::kUdp, false},
                                           PairingCase{Transport::kTcp, true}, PairingCase{Transport::kUdp, true}),
                         [](const auto& info) {
                           return std::string(Name(info.param.transport)) + (info.param.need_reconfig ? "_reinitial" : "");
                         });

TEST(CrossServer, ATransportPairsOnlyWithItsOwnKind) {
  Pair cluster;
  REQUIRE_CLUSTER(cluster);
  const auto x_mac = MacOf(1, 2), y_mac = MacOf(2, 2);
  Device x(Transport::kTcp, cluster.a->port()), y(Transport::kUdp, cluster.b->port());
  ASSERT_TRUE(x.Send(ConfigFrame(x_mac, y_mac)));
  EXPECT_EQ(x.Status(), kDisconnected);
  ASSERT_TRUE(y.Send(ConfigFrame(y_mac, x_mac)));
  EXPECT_EQ(y.Status(), kDisconnected);
  EXPECT_TRUE(x.Quiet(1500ms));
  EXPECT_TRUE(y.Quiet(10ms));
}

// Leaving (closing, or configuring anew) is told at once; a server killed
// outright is noticed by its silence, within the bound the heartbeat gives.
TEST(CrossServer, ThePartnerHearsWhenTheOtherDeviceOrItsServerGoes) {
  Pair cluster;
  REQUIRE_CLUSTER(cluster);
  const auto x_mac = MacOf(1, 3), y_mac = MacOf(2, 3), z_mac = MacOf(3, 3);
  Device x(Transport::kTcp, cluster.a->port()), y(Transport::kTcp, cluster.b->port());
  ASSERT_TRUE(x.Send(ConfigFrame(x_mac, y_mac)) && x.Status() == kDisconnected);
  ASSERT_TRUE(y.Send(ConfigFrame(y_mac, x_mac)) && y.Status() == kConnect && x.Status() == kConnect);
  y.Close();
  EXPECT_EQ(x.Status(1s), kDisconnected);

  Device y2(Transport::kTcp, cluster.b->port());
  ASSERT_TRUE(y2.Send(ConfigFrame(y_mac, x_mac)) && y2.Status() == kConnect && x.Status() == kConnect);
  ASSERT_TRUE(x.Send(ConfigFrame(x_mac, z_mac)));  // x wants somebody else now
  EXPECT_EQ(x.Status(), kDisconnected);
  EXPECT_EQ(y2.Status(1s), kDisconnected);

  ASSERT_TRUE(x.Send(ConfigFrame(x_mac, y_mac)));
  EXPECT_EQ(x.Status(), kConnect) << "y2 waits again for x";
  EXPECT_EQ(y2.Status(), kConnect);
  const auto killed = std::chrono::steady_clock::now();
  cluster.b->process->Kill();
  EXPECT_EQ(x.Status(6s), kDisconnected);
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 5s) << "silence of 3 s, and a little";
  EXPECT_EQ(Sample(cluster.a->metrics_port, Series("orvex_cluster_remote_pairs", Transport::kTcp)), 0);
}

// Pairs configuring at the same moment on both servers, every one of them
// seeking the other at once: exactly one pair each, and once they have gone
// the engine holds no interest of theirs.
TEST(CrossServer, SimultaneousConfigurationStormEndsWithOnePairEach) {
  Pair cluster;
  REQUIRE_CLUSTER(cluster);
  constexpr int kPairs = 40;
  const int baseline = cluster.engine.SubscriptionCount();
  for (Transport t : {Transport::kTcp, Transport::kUdp}) {
    SCOPED_TRACE(Name(t));
    std::vector<std::unique_ptr<Device>> xs, ys;
    for (int i = 0; i < kPairs; ++i) {
      xs.push_back(std::make_unique<Device>(t, cluster.a->port()));
      ys.push_back(std::make_unique<Device>(t, cluster.b->port()));
    }
    const std::uint16_t series = t == Transport::kTcp ? 100 : 200;
    // Half the pairs have the larger identity on a, half on b.
    auto mac = [&](int side, int i) { return MacOf(static_cast<std::uint8_t>(i % 2 == 0 ? side : 3 - side), series + i); };
    // Every device is known on its server first (naming a partner nobody has),
    // so that each seek below finds the other device and the seeks cross.
    const auto nobody = MacOf(9, 9);
    for (int i = 0; i < kPairs; ++i) {
      ASSERT_TRUE(xs[i]->Send(ConfigFrame(mac(1, i), nobody)) && ys[i]->Send(ConfigFrame(mac(2, i), nobody)));
      ASSERT_EQ(xs[i]->Status(), kDisconnected);
      ASSERT_EQ(ys[i]->Status(), kDisconnected);
    }
    std::thread on_a([&] { for (int i = 0; i < kPairs; ++i) xs[i]->Send(ConfigFrame(mac(1, i), mac(2, i))); });
    std::thread on_b([&] { for (int i = 0; i < kPairs; ++i) ys[i]->Send(ConfigFrame(mac(2, i), mac(1, i))); });
    on_a.join();
    on_b.join();
    const std::string paired = std::string("orvex_devices_paired{transport=\"") + Name(t) + "\"}";
    EXPECT_TRUE(WaitUntil([&] {
      return Sample(cluster.a->metrics_port, paired) == kPairs && Sample(cluster.b->metrics_port, paired) == kPairs;
    }, 15s));
    // Every seek has ended by now (a second at most): whatever a device was to hear is there.
    std::this_thread::sleep_for(1500ms);
    for (auto* side : {&xs, &ys}) {
      for (int i = 0; i < kPairs; ++i) {
        std::vector<int> heard;
        for (int status; (status = (*side)[i]->Status(heard.empty() ? 2000ms : 30ms)) >= 0;) heard.push_back(status);
        // "device disconnected" first when its partner had not configured yet.
        const char* which = side == &xs ? "on a" : "on b";
        EXPECT_EQ(std::count(heard.begin(), heard.end(), kConnect), 1)
            << "device " << i << " " << which << " heard " << ::testing::PrintToString(heard);
        EXPECT_TRUE(!heard.empty() && heard.back() == kConnect) << "device " << i << " " << which;
      }
    }
    EXPECT_EQ(Sample(cluster.a->metrics_port, paired), kPairs);
    EXPECT_EQ(Sample(cluster.b->metrics_port, paired), kPairs);
    for (auto& d : xs) d->Close();
    for (auto& d : ys) d->Close();
    EXPECT_TRUE(WaitUntil([&] { return cluster.engine.SubscriptionCount() == baseline; }, 5s))
        << cluster.engine.SubscriptionCount() << " subscriptions, " << baseline << " before";
  }
}

}  // namespace
}  // namespace clustertest

namespace clustertest {
namespace {

// The engine goes away and comes back: pairs on one server never notice,
// pairs across servers end (neither server hears the other), and pairing
// across servers works again once the engine is back.
TEST(CrossServer, EngineRestartLeavesLocalPairsAloneAndPairingResumes) {
  Pair cluster;
  REQUIRE_CLUSTER(cluster);
  const auto l1 = MacOf(5, 1), l2 = MacOf(6, 1), x_mac = MacOf(1, 4), y_mac = MacOf(2, 4);
  Device a1(Transport::kTcp, cluster.a->port()), a2(Transport::kTcp, cluster.a->port());
  ASSERT_TRUE(a1.Send(ConfigFrame(l1, l2)) && a1.Status() == kDisconnected);
  ASSERT_TRUE(a2.Send(ConfigFrame(l2, l1)) && a2.Status() == kConnect && a1.Status() == kConnect);
  ASSERT_TRUE(a1.Send(testsupport::BridgeTag()) && a1.Status() == 2 && a2.Status() == 2);
  Device x(Transport::kUdp, cluster.a->port()), y(Transport::kUdp, cluster.b->port());
  ASSERT_TRUE(x.Send(ConfigFrame(x_mac, y_mac)) && x.Status() == kDisconnected);
  ASSERT_TRUE(y.Send(ConfigFrame(y_mac, x_mac)) && y.Status() == kConnect && x.Status() == kConnect);

  cluster.engine.Kill();
  EXPECT_EQ(x.Status(6s), kDisconnected);
  EXPECT_EQ(y.Status(2s), kDisconnected);
  const testsupport::Bytes payload = testsupport::ToBytes("relayed while the engine is away");
  ASSERT_TRUE(a1.Send(payload));
  testsupport::Bytes got;
  EXPECT_TRUE(a2.Raw(payload.size(), got) && got == payload);

  ASSERT_TRUE(cluster.engine.Start());
  ASSERT_TRUE(WaitUntil([&] {
    return Sample(cluster.a->metrics_port, "orvex_cluster_engine_up") == 1 &&
           Sample(cluster.b->metrics_port, "orvex_cluster_engine_up") == 1;
  }, 10s));
  ASSERT_TRUE(x.Send(ConfigFrame(x_mac, y_mac)));
  EXPECT_EQ(x.Status(), kConnect);
  EXPECT_EQ(y.Status(), kConnect);
  EXPECT_TRUE(a1.Quiet(10ms) && a2.Quiet(10ms)) << "the local pair heard nothing of it";
}

}  // namespace
}  // namespace clustertest
