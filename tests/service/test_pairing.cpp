// Pairing: who is paired with whom, what both devices are told and in which
// order, and what happens to older connections of a device.
#include "service_fixture.h"

namespace servicetest {
namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

using Pairing = ServiceTest;
SERVICE_TEST_BOTH_TRANSPORTS(Pairing);

TEST_P(Pairing, SecondDeviceCompletesThePairAndBothAreToldItFirst) {
  Configure(1, kMacX, kMacY);
  EXPECT_EQ(port_.StatusesTo(1), (std::vector<int>{devDisconnected}));  // nobody yet
  port_.ClearRecorded();
  Configure(2, kMacY, kMacX);
  const auto sent = port_.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, 2u);
  EXPECT_EQ(testsupport::ParseStatusFrame(sent[0].second), devConnect);
  EXPECT_EQ(sent[1].first, 1u);
  EXPECT_EQ(testsupport::ParseStatusFrame(sent[1].second), devConnect);
  EXPECT_TRUE(IsPairDevice(Record(1), Record(2)));
  EXPECT_EQ(Record(1)->m_pair_connid, 2u);
  EXPECT_EQ(Record(2)->m_pair_connid, 1u);
  EXPECT_TRUE(port_.disconnects().empty());
}

TEST_P(Pairing, NeedReconfigFromEitherSideIsToldToBothThenCleared) {
  for (bool first_asks : {true, false}) {
    SCOPED_TRACE(first_asks);
    const CONNID x = first_asks ? 1 : 11, y = x + 1;
    Configure(x, kMacX, kMacY, first_asks);
    Configure(y, kMacY, kMacX, !first_asks);
    EXPECT_EQ(port_.StatusesTo(x), (std::vector<int>{devDisconnected, devNeedReinitial}));
    EXPECT_EQ(port_.StatusesTo(y), (std::vector<int>{devNeedReinitial}));
    EXPECT_EQ(Record(x)->config.m_need_reconfig, 0);
    EXPECT_EQ(Record(y)->config.m_need_reconfig, 0);
    port_.ClearRecorded();
    Deliver(y, testsupport::ConfigFrame(kMacY, kMacX));  // again, without the flag
    EXPECT_EQ(port_.StatusesTo(y), (std::vector<int>{devConnect}));
    EXPECT_EQ(port_.StatusesTo(x), (std::vector<int>{devConnect}));
    Close(x);
    Close(y);
    port_.ClearRecorded();
  }
}

// Two configured connections of the wanted identity: the one accepted later
// (larger clock) wins, whatever its place; a clock of 0 never does, and every
// match loses its former pairing.
TEST_P(Pairing, TheNewestCandidateWins) {
  Configure(5, kMacX, kMacY);
  Configure(3, kMacX, kMacY);  // over UDP this queues 5's close; its record stays until then
  Record(5)->m_accept_clock = 200;
  Record(3)->m_accept_clock = 100;
  Configure(7, kMacY, kMacX);
  EXPECT_TRUE(IsPairDevice(Record(7), Record(5)));
  EXPECT_EQ(Record(3)->m_paired, 0);
  Record(5)->m_accept_clock = 0;
  Record(3)->m_accept_clock = 0;
  port_.ClearRecorded();
  Deliver(7, testsupport::ConfigFrame(kMacY, kMacX));
  EXPECT_EQ(port_.StatusesTo(7), (std::vector<int>{devDisconnected}));
  EXPECT_EQ(Record(5)->m_paired, 0);
  EXPECT_EQ(Record(5)->m_relay, 0);
}

// X and Y paired, then Y configures from a new connection Y2. TCP re-pairs X
// with Y2 and leaves Y alone; UDP first closes Y, telling X, so X hears
// devDisconnected before the new pair's devConnect. Y's later close tells
// nobody either way: X has moved on.
TEST_P(Pairing, ANewConnectionOfTheSameDevice) {
  Pair(1, 2);
  Deliver(1, testsupport::BridgeTag());
  port_.ClearRecorded();
  Configure(3, kMacY, kMacX);
  if (transport_.clears_older) {
    EXPECT_EQ(port_.disconnects(), (std::vector<CONNID>{2}));
    EXPECT_EQ(port_.StatusesTo(1), (std::vector<int>{devDisconnected, devConnect}));
  } else {
    EXPECT_TRUE(port_.disconnects().empty());
    EXPECT_EQ(port_.StatusesTo(1), (std::vector<int>{devConnect}));
  }
  EXPECT_EQ(port_.StatusesTo(3), (std::vector<int>{devConnect}));
  EXPECT_TRUE(port_.StatusesTo(2).empty());
  const auto sent = port_.sent();
  EXPECT_EQ(sent[sent.size() - 2].first, 3u);  // the new device first
  EXPECT_TRUE(IsPairDevice(Record(1), Record(3)));
  EXPECT_EQ(Record(1)->m_relay, 0);
  port_.ClearRecorded();
  Close(2);
  EXPECT_TRUE(port_.sent().empty());
  EXPECT_TRUE(IsPairDevice(Record(1), Record(3)));
}

// The clearing of older connections (UDP): each older configured connection
// of the identity is closed, highest place first; only an intact partner is told.
TEST_F(UdpService, ClearingOlderConnectionsTellsOnlyIntactPartners) {
  Pair(1, 2);
  Configure(3, kMacX, kMacY);  // a newer X: 1 is cleared (2 told), 3 takes Y
  port_.ClearRecorded();
  Configure(4, kMacX, kMacY);  // X again: 3 is intact with 2, 1 is closing but still filed
  EXPECT_EQ(port_.disconnects(), (std::vector<CONNID>{3, 1}));
  EXPECT_EQ(port_.StatusesTo(2), (std::vector<int>{devDisconnected, devConnect}));
  EXPECT_TRUE(port_.StatusesTo(1).empty());
  EXPECT_TRUE(IsPairDevice(Record(4), Record(2)));
}

// The all-zero identity: only configured connections carry an identity, so
// connections that never configured are not taken for older ones.
TEST_F(UdpService, AllZeroIdentityLeavesUnconfiguredConnectionsAlone) {
  Connect(1);
  Connect(2);
  Configure(3, kMacZero, kMacY);
  port_.ClearRecorded();
  Configure(4, kMacZero, kMacY);
  EXPECT_EQ(port_.disconnects(), (std::vector<CONNID>{3}));
  EXPECT_TRUE(port_.IsConnected(1));
  EXPECT_TRUE(port_.IsConnected(2));
  EXPECT_EQ(port_.StatusesTo(4), (std::vector<int>{devDisconnected}));  // no partner
}

// A connection id accepted again without having closed (UDP): its record is
// linked, not paired, with the newest configured match; relaying matches are
// told devDisconnected; its delay-report window starts empty.
TEST_F(UdpService, RepeatedConnectionRelinksWithoutPairingAndEmptiesTheWindow) {
  Pair(1, 2);
  Configure(3, kMacX, kMacY);  // a newer X takes Y
  ASSERT_TRUE(IsPairDevice(Record(3), Record(2)));
  Deliver(3, testsupport::BridgeTag());
  ASSERT_EQ(Record(2)->m_relay, 1);
  const Bytes report = testsupport::IpTimeFrame({{10, "203.0.113.1"}, {20, "203.0.113.2"}});
  Deliver(2, Bytes(report.begin(), report.begin() + 20));  // half a report waits in 2's window
  port_.ClearRecorded();

  S_DevicePair* y;
  {
    ServiceLockGuard lock(lock_);
    y = service_.RelinkRepeatedConnection(port_, 2);
  }
  ASSERT_EQ(y, Record(2));
  service_.ResetDelayWindow(2, y);
  EXPECT_EQ(port_.StatusesTo(3), (std::vector<int>{devDisconnected}));  // it relayed
  EXPECT_TRUE(port_.StatusesTo(1).empty());
  EXPECT_EQ(y->m_paired + y->m_relay, 0);
  EXPECT_EQ(y->m_pair_connid, 3u);
  EXPECT_EQ(Record(3)->m_paired + Record(3)->m_relay, 0);
  EXPECT_EQ(Record(3)->m_pair_connid, 2u);
  EXPECT_EQ(service_.ReadGauges().paired, 0u);
  // The rest of the old report completes nothing; a whole new one is recognised.
  Deliver(2, Bytes(report.begin() + 20, report.end()));
  EXPECT_EQ(y->iptime.m_server_count, 0);
  Deliver(2, report);
  EXPECT_EQ(y->iptime.m_server_count, 2);
}

}  // namespace
}  // namespace servicetest
