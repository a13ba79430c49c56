// What a pair does once it is made works across servers as on one: the
// pair-address frame (each server gives its own device's public address) and
// the server choice from both devices' last delay reports.
#include <gtest/gtest.h>

#include "cluster_util.h"

namespace clustertest {
namespace {

using testsupport::Bytes;
using testsupport::ConfigFrame;
using testsupport::WaitUntil;

constexpr int kDisconnected = 0, kConnect = 1;

// A pair made across the two servers: x on a, y on b.
struct CrossPair {
  Pair cluster;
  std::unique_ptr<Device> x, y;
  bool Make(Transport t, const std::string& y_kind) {
    transport = t;
    if (!cluster.Start()) return false;
    x = std::make_unique<Device>(t, cluster.a->port());
    y = std::make_unique<Device>(t, cluster.b->port());
    const auto xm = MacOf(1, 7), ym = MacOf(2, 7);
    return x->Send(ConfigFrame(xm, ym)) && x->Status() == kDisconnected && y->Send(ConfigFrame(ym, xm, false, y_kind)) &&
           y->Status() == kConnect && x->Status() == kConnect;
  }
  // Sends a frame that changes what the partner's server must know, and waits
  // until that server has heard of it.
  bool Report(Device& device, const Bytes& frame, Server& partner_server, bool answered) {
    const std::string heard = std::string("orvex_cluster_messages_received_total{transport=\"") +
                              Name(transport) + "\"}";
    const double before = Sample(partner_server.metrics_port, heard);
    Bytes answer;
    if (!device.Send(frame) || (answered && !device.Frame(answer))) return false;
    return WaitUntil([&] { return Sample(partner_server.metrics_port, heard) > before; }, 5s);
  }
  Transport transport = Transport::kTcp;
};

#define REQUIRE_ENGINE() \
  if (!testsupport::NatsProcess::Available()) GTEST_SKIP() << "nats-server is not installed (scripts/setup.sh)"

class CrossServerExchange : public ::testing::TestWithParam<Transport> {};

// The "RWVO" device (y) is put second whichever device asks: both devices get
// the same 85 bytes both times.
TEST_P(CrossServerExchange, PairAddressFrameIsTheSameOnBothSides) {
  REQUIRE_ENGINE();
  CrossPair p;
  ASSERT_TRUE(p.Make(GetParam(), "RWVO"));
  ASSERT_TRUE(p.Report(*p.x, testsupport::LanippFrame("192.168.1.10", 1111), *p.cluster.b, true));
  ASSERT_TRUE(p.Report(*p.y, testsupport::LanippFrame("10.0.0.2", 2222), *p.cluster.a, true));
  for (Device* asker : {p.x.get(), p.y.get()}) {
    ASSERT_TRUE(asker->Send(testsupport::IpPortTag()));
    Bytes at_x, at_y;
    ASSERT_TRUE(p.x->Frame(at_x));
    ASSERT_TRUE(p.y->Frame(at_y));
    EXPECT_EQ(at_x, at_y);
    const auto frame = testsupport::ParsePairAddressFrame(at_x);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->a.public_ip, "127.0.0.1");
    EXPECT_EQ(frame->a.public_port, p.x->LocalPort());
    EXPECT_EQ(frame->a.lan_ip, "192.168.1.10");
    EXPECT_EQ(frame->a.lan_port, 1111);
    EXPECT_EQ(frame->b.public_ip, "127.0.0.1");
    EXPECT_EQ(frame->b.public_port, p.y->LocalPort());
    EXPECT_EQ(frame->b.lan_ip, "10.0.0.2");
    EXPECT_EQ(frame->b.lan_port, 2222);
  }
}

// Delays 10/20/30 from x (on a) and 30/5/40 from y (on b): 40, 25, 70 in
// total, so both are told the second server with 25 ms, the reporter first,
// whichever server handles the report.
TEST_P(CrossServerExchange, ServerChoiceUsesThePartnersLastReportFromTheOtherServer) {
  REQUIRE_ENGINE();
  CrossPair p;
  ASSERT_TRUE(p.Make(GetParam(), ""));
  const Bytes x_report = testsupport::IpTimeFrame({{10, "127.0.0.1"}, {20, "127.0.0.2"}, {30, "127.0.0.3"}});
  const Bytes y_report = testsupport::IpTimeFrame({{30, "127.0.0.1"}, {5, "127.0.0.2"}, {40, "127.0.0.3"}});
  ASSERT_TRUE(p.Report(*p.x, x_report, *p.cluster.b, false));
  EXPECT_TRUE(p.x->Quiet(200ms) && p.y->Quiet(10ms)) << "y has reported nothing yet";
  for (auto [reporter, partner, server] : {std::tuple{p.y.get(), p.x.get(), p.cluster.a.get()},
                                           std::tuple{p.x.get(), p.y.get(), p.cluster.b.get()}}) {
    ASSERT_TRUE(p.Report(*reporter, reporter == p.x.get() ? x_report : y_report, *server, false));
    Bytes first, second;
    ASSERT_TRUE(reporter->Frame(first));
    ASSERT_TRUE(partner->Frame(second));
    EXPECT_EQ(first, second);
    const auto choice = testsupport::ParseSwitchServerFrame(first);
    ASSERT_TRUE(choice.has_value());
    EXPECT_EQ(choice->ip, "127.0.0.2");
    EXPECT_EQ(choice->delay_ms, 25u);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, CrossServerExchange, ::testing::Values(Transport::kTcp, Transport::kUdp),
                         [](const auto& info) { return std::string(Name(info.param)); });

}  // namespace
}  // namespace clustertest
