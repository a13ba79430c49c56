// An engine that loses messages, as one may (a slow consumer, a route that
// fails): a tap between eu-1 and its node drops chosen or random messages.
// No pair is left half open and no byte is lost in silence: a lost end is
// told to the other device by the list of held pairs (how soon is printed), and under random loss every relayed
// byte arrives in order or both devices are told.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>

#include "cluster/codec.h"
#include "cluster_util.h"
#include "support/engine_tap.h"

namespace clustertest {
namespace {

using testsupport::Bytes;
using testsupport::ConfigFrame;
using testsupport::EngineTap;
using testsupport::NatsProcess;
using testsupport::WaitUntil;

constexpr int kDisconnected = 0, kConnect = 1, kRelay = 2;

#define REQUIRE_ENGINE() \
  if (!NatsProcess::Available()) GTEST_SKIP() << "nats-server is not installed (scripts/setup.sh)"

// eu-1 reaches the engine through the tap, us-1 directly; x on eu-1 relays with y on us-1.
struct Lossy {
  NatsProcess engine;
  std::unique_ptr<EngineTap> tap;
  std::unique_ptr<Server> eu, us;
  std::unique_ptr<Device> x, y;

  bool Make(std::uint16_t n) {
    if (!engine.Start()) return false;
    tap = std::make_unique<EngineTap>(engine.port());
    if (!tap->ok() || !(eu = StartServer(ClusterValue(tap->url(), "eu-1"))) ||
        !(us = StartServer(ClusterValue(engine.url(), "us-1"))))
      return false;
    if (!WaitUntil([&] { return Up(*eu) && Up(*us); }, 10s)) return false;
    x = std::make_unique<Device>(Transport::kTcp, eu->port());
    y = std::make_unique<Device>(Transport::kTcp, us->port());
    const auto xm = MacOf(1, n), ym = MacOf(2, n);
    if (!x->Send(ConfigFrame(xm, ym)) || x->Status() != kDisconnected) return false;
    if (!y->Send(ConfigFrame(ym, xm)) || y->Status() != kConnect || x->Status() != kConnect) return false;
    return x->Send(testsupport::BridgeTag()) && x->Status() == kRelay && y->Status() == kRelay;
  }
  static bool Up(const Server& s) { return Sample(s.metrics_port, "orvex_cluster_engine_up") == 1; }
  std::string Logs() const { return eu->process->Log() + "\n----\n" + us->process->Log(); }
};

// Only the end of the pair, on its way from eu-1 to the engine, is lost.
bool IsEnd(const EngineTap::Message& m) {
  return m.direction == EngineTap::Direction::kToNode && m.subject.rfind("orvex.tcp.srv.", 0) == 0 &&
         !m.payload.empty() && static_cast<std::uint8_t>(m.payload[0]) == static_cast<std::uint8_t>(cluster::Kind::kGone);
}

TEST(LostMessages, ALostEndIsToldToTheOtherDeviceByThePairsList) {
  REQUIRE_ENGINE();
  Lossy scene;
  ASSERT_TRUE(scene.Make(70)) << (scene.eu ? scene.Logs() : "");
  scene.tap->SetRule(IsEnd);
  // y keeps sending, about 10 kB/s, into a pair whose other half is gone.
  std::optional<SteadySender> sending(std::in_place, *scene.y);
  std::this_thread::sleep_for(200ms);
  scene.x->Close();
  const auto closed_at = std::chrono::steady_clock::now();
  const int status = scene.y->Status(3 * kToldWithin);
  const auto told_after = std::chrono::steady_clock::now() - closed_at;
  sending.reset();
  EXPECT_EQ(status, kDisconnected);
  std::printf("[ figure ] the other device was told after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(told_after).count()));
  EXPECT_GE(scene.tap->counts(EngineTap::Direction::kToNode).dropped, 1u) << "the end was lost on its way";
  EXPECT_EQ(Sample(scene.us->metrics_port, "orvex_cluster_pairs_ended_total{transport=\"tcp\",reason=\"not_held\"}"),
            1);
  if (HasFailure()) ADD_FAILURE() << scene.Logs();
}

// Both devices stream small pieces, about 100 a second each way, while the
// engine loses one in 30 of the messages on their way to eu-1: each device
// gets the other's bytes in order, and once a message is missing the pair
// ends and both hear it.
TEST(LostMessages, UnderRandomLossEveryByteArrivesInOrderOrBothAreTold) {
  REQUIRE_ENGINE();
  Lossy scene;
  ASSERT_TRUE(scene.Make(71)) << (scene.eu ? scene.Logs() : "");
  scene.tap->SetRule(EngineTap::DropOneIn(30, EngineTap::Direction::kToClient, "orvex.tcp.srv.", 20261218));
  constexpr std::size_t kPiece = 200, kTotal = 4000 * kPiece;
  std::atomic<bool> stop{false};
  auto write = [&](Device& device, std::uint8_t seed) {
    for (std::size_t sent = 0; sent < kTotal && !stop; sent += kPiece) {
      device.Send(PatternBlock(sent, kPiece, seed));
      std::this_thread::sleep_for(10ms);
    }
  };
  S_Received to_x, to_y;
  std::thread wx([&] { write(*scene.x, 1); });
  std::thread wy([&] { write(*scene.y, 2); });
  std::thread rx([&] {
    to_x = ReadPatternOrTold(*scene.x, kTotal, 2, 30s);
  });
  to_y = ReadPatternOrTold(*scene.y, kTotal, 1, 30s);
  rx.join();
  stop = true;
  wx.join();
  wy.join();
  EXPECT_GE(scene.tap->counts(EngineTap::Direction::kToClient).dropped, 1u);
  EXPECT_TRUE(to_x.intact) << "x got a byte out of place after " << to_x.bytes;
  EXPECT_TRUE(to_y.intact) << "y got a byte out of place after " << to_y.bytes;
  EXPECT_TRUE(to_x.told && to_y.told) << "x: " << to_x.bytes << " bytes, told " << to_x.told << "; y: " << to_y.bytes
                                      << " bytes, told " << to_y.told;
  if (HasFailure()) ADD_FAILURE() << scene.Logs();
}

}  // namespace
}  // namespace clustertest
