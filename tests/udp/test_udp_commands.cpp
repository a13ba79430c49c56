// The UDP command callback on a fake server: pairing with its statuses,
// need-reconfig, the newest candidate, address exchange, the packets, server
// choice, relay, and concurrent delivery.
#include <gtest/gtest.h>

#include <thread>

#include "udp_fixture.h"

namespace udptest {
namespace {

using testsupport::Concat;
using testsupport::DelayEntry;

using Commands = UdpService;

TEST_F(Commands, ATheBPairingWithStatusesInOrder) {
  Configure(1, kMacX, kMacY);
  EXPECT_EQ(server_.StatusesTo(1), (std::vector<int>{devDisconnected}));  // nobody yet
  server_.ClearRecorded();
  Configure(2, kMacY, kMacX);
  const auto sent = server_.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, 2u);
  EXPECT_EQ(testsupport::ParseStatusFrame(sent[0].second), devConnect);
  EXPECT_EQ(sent[1].first, 1u);
  EXPECT_EQ(testsupport::ParseStatusFrame(sent[1].second), devConnect);
  EXPECT_TRUE(IsPairDevice(Record(1), Record(2)));
  EXPECT_EQ(Record(1)->m_pair_connid, 2u);
  EXPECT_EQ(Record(2)->m_pair_connid, 1u);
  EXPECT_TRUE(server_.disconnects().empty());
}

TEST_F(Commands, NeedReconfigFromEitherSideIsToldToBothThenCleared) {
  for (bool first_asks : {true, false}) {
    SCOPED_TRACE(first_asks);
    const CONNID x = first_asks ? 1 : 11, y = x + 1;
    Configure(x, kMacX, kMacY, first_asks);
    Configure(y, kMacY, kMacX, !first_asks);
    EXPECT_EQ(server_.StatusesTo(x), (std::vector<int>{devDisconnected, devNeedReinitial}));
    EXPECT_EQ(server_.StatusesTo(y), (std::vector<int>{devNeedReinitial}));
    EXPECT_EQ(Record(x)->config.m_need_reconfig, 0);
    EXPECT_EQ(Record(y)->config.m_need_reconfig, 0);
    server_.ClearRecorded();
    Deliver(y, testsupport::ConfigFrame(kMacY, kMacX));  // again, without the flag
    EXPECT_EQ(server_.StatusesTo(y), (std::vector<int>{devConnect}));
    EXPECT_EQ(server_.StatusesTo(x), (std::vector<int>{devConnect}));
    Close(x);
    Close(y);
    server_.ClearRecorded();
  }
}

// Two configured connections of the wanted identity (the older one's close
// still pending): the later accepted wins, whatever its id; a clock of 0 never does.
TEST_F(Commands, TheNewestCandidateWins) {
  Configure(5, kMacX, kMacY);
  Configure(3, kMacX, kMacY);  // clears 5 (disconnect queued; the record stays until its close)
  Record(5)->m_accept_clock = 200;
  Record(3)->m_accept_clock = 100;
  Configure(7, kMacY, kMacX);
  EXPECT_TRUE(IsPairDevice(Record(7), Record(5)));
  EXPECT_EQ(Record(3)->m_paired, 0);
  Record(5)->m_accept_clock = 0;
  Record(3)->m_accept_clock = 0;
  server_.ClearRecorded();
  Deliver(7, testsupport::ConfigFrame(kMacY, kMacX));
  EXPECT_EQ(server_.StatusesTo(7), (std::vector<int>{devDisconnected}));
  EXPECT_EQ(Record(5)->m_paired, 0);
}

TEST_F(Commands, AddressExchangeOrderFollowsTheRWVORole) {
  struct Case {
    const char* kind_x;  // X is connection 1, Y connection 2
    const char* kind_y;
    CONNID asker;
    CONNID first;  // whose addresses come first in the frame
  };
  const Case cases[] = {
      {"RWVO", "", 1, 2}, {"RWVO", "", 2, 2}, {"", "RWVO", 1, 1},
      {"", "RWVO", 2, 1}, {"", "", 1, 1},     {"", "", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind_x << "/" << c.kind_y << " asker " << c.asker);
    Configure(1, kMacX, kMacY, false, c.kind_x);
    Configure(2, kMacY, kMacX, false, c.kind_y);
    Deliver(1, testsupport::LanippFrame("192.168.1.10", 1111));
    Deliver(2, testsupport::LanippFrame("10.0.0.20", 2222));
    server_.ClearRecorded();
    Deliver(c.asker, testsupport::IpPortTag());
    const auto sent = server_.sent();
    ASSERT_EQ(sent.size(), 2u);
    const CONNID second = c.first == 1 ? 2 : 1;
    EXPECT_EQ(sent[0].first, c.first);
    EXPECT_EQ(sent[1].first, second);
    EXPECT_EQ(sent[0].second, sent[1].second);
    auto frame = testsupport::ParsePairAddressFrame(sent[0].second);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->a.lan_ip, c.first == 1 ? "192.168.1.10" : "10.0.0.20");
    EXPECT_EQ(frame->b.lan_ip, c.first == 1 ? "10.0.0.20" : "192.168.1.10");
    EXPECT_EQ(frame->a.public_ip, "127.0.0.1");
    EXPECT_EQ(frame->a.public_port, 40000 + c.first);
    EXPECT_EQ(frame->b.public_port, 40000 + second);
    Close(1);
    Close(2);
    server_.ClearRecorded();
  }
}

TEST_F(Commands, AddressExchangeNeedsAnIntactPartner) {
  Configure(1, kMacX, kMacY);
  server_.ClearRecorded();
  Deliver(1, testsupport::IpPortTag());  // not paired
  Connect(2);
  Deliver(2, testsupport::IpPortTag());  // never configured
  EXPECT_TRUE(server_.sent().empty());
  Pair(3, 4);
  Close(4);
  server_.ClearRecorded();
  Deliver(3, testsupport::IpPortTag());  // partner gone
  EXPECT_TRUE(server_.sent().empty());
}

TEST_F(Commands, PacketsAnsweredInOrderOfTheFramesInOneDatagram) {
  Connect(1);
  Deliver(1, Concat({testsupport::IpPingTag(), testsupport::IpListTag(),
                     testsupport::LanippFrame("192.168.0.2", 9), testsupport::IpPingTag()}));
  const Bytes ping(m_server_ping_pack.m_bytes.begin(), m_server_ping_pack.m_bytes.end());
  const Bytes list(m_server_list_pack.m_bytes.begin(), m_server_list_pack.m_bytes.end());
  EXPECT_EQ(server_.SentTo(1), (std::vector<Bytes>{ping, list, ping, ping}));
  EXPECT_EQ(static_cast<int>(Record(1)->lanipp.m_local_port), 9);  // a copy: the field is packed
}

// Both devices report delays to the same two servers; the reporter's frame is
// the second one. Totals wrap at 32 bits; 0xFFFFFFFF from the partner means "not reported".
TEST_F(Commands, ServerChoice) {
  constexpr std::uint32_t kMax = 0xFFFFFFFFu;
  struct Case {
    const char* name;
    std::vector<DelayEntry> partner, reporter;
    std::optional<DelayEntry> chosen;  // nullopt: no frame
  };
  const Case cases[] = {
      {"smallest sum", {{5, "S1"}, {40, "S2"}}, {{30, "S1"}, {10, "S2"}}, DelayEntry{35, "S1"}},
      {"tie: reporter's first", {{20, "S1"}, {10, "S2"}}, {{10, "S1"}, {20, "S2"}}, DelayEntry{30, "S1"}},
      {"tie, other order", {{20, "S1"}, {10, "S2"}}, {{20, "S2"}, {10, "S1"}}, DelayEntry{30, "S2"}},
      {"wraps", {{10, "S1"}, {10, "S2"}}, {{kMax, "S1"}, {10, "S2"}}, DelayEntry{9, "S1"}},
      {"one server unknown to partner", {{10, "S9"}, {10, "S2"}}, {{1, "S1"}, {50, "S2"}}, DelayEntry{60, "S2"}},
      {"no common server", {{10, "S8"}, {10, "S9"}}, {{1, "S1"}, {1, "S2"}}, std::nullopt},
      {"partner reported none", {{kMax, "S1"}, {kMax, "S2"}}, {{1, "S1"}, {1, "S2"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair(1, 2);
    Deliver(2, testsupport::IpTimeFrame(c.partner));
    server_.ClearRecorded();  // the partner's own report found no report of X's yet
    Deliver(1, testsupport::IpTimeFrame(c.reporter));
    const auto sent = server_.sent();
    if (!c.chosen) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(sent[0].first, 1u);
      EXPECT_EQ(sent[1].first, 2u);
      EXPECT_EQ(sent[0].second, sent[1].second);
      auto advice = testsupport::ParseSwitchServerFrame(sent[0].second);
      ASSERT_TRUE(advice.has_value());
      EXPECT_EQ(advice->ip, c.chosen->ip);
      EXPECT_EQ(advice->delay_ms, c.chosen->delay_ms);
    }
    Close(1);
    Close(2);
    server_.ClearRecorded();
  }
}

TEST_F(Commands, DelayReportWithoutPartnerOrMatchingCountSendsNothing) {
  Configure(1, kMacX, kMacY);
  Deliver(1, testsupport::IpTimeFrame({{1, "S1"}, {2, "S2"}}));  // not paired
  Pair(3, 4);
  // 4 never reported (count 0 against 2), then a report that failed its checksum.
  Deliver(3, testsupport::IpTimeFrame({{1, "S1"}, {2, "S2"}}));
  Bytes bad = testsupport::IpTimeFrame({{1, "S1"}, {2, "S2"}});
  bad[12] ^= 1;
  Deliver(4, bad);
  Deliver(3, testsupport::IpTimeFrame({{1, "S1"}, {2, "S2"}}));
  for (const auto& [to, bytes] : server_.sent()) EXPECT_NE(testsupport::ParseEnvelope(bytes)->command, 28) << to;
}

TEST_F(Commands, RelayAfterBridge) {
  Pair(1, 2);
  Deliver(2, testsupport::BridgeTag());
  EXPECT_EQ(server_.StatusesTo(2), (std::vector<int>{devRelay}));
  EXPECT_EQ(server_.StatusesTo(1), (std::vector<int>{devRelay}));
  EXPECT_EQ(server_.sent()[0].first, 2u);  // the asker first
  server_.ClearRecorded();
  // Whole datagrams, one for one, both ways, commands included and unanswered.
  const std::vector<Bytes> from1 = {testsupport::IpPingTag(), Bytes(1432, 0x5A), Bytes{1},
                                    testsupport::ConfigFrame(kMacX, kMacZero)};
  for (const Bytes& d : from1) Deliver(1, d);
  Deliver(2, testsupport::Concat({testsupport::IpListTag(), testsupport::IpPingTag()}));
  EXPECT_EQ(server_.SentTo(2), from1);
  EXPECT_EQ(server_.SentTo(1), (std::vector<Bytes>{Concat({testsupport::IpListTag(), testsupport::IpPingTag()})}));
  EXPECT_TRUE(IsPairDevice(Record(1), Record(2)));  // the forwarded "config:" changed nothing
  // The partner's connection closing: the other is scanned again from its next datagram.
  server_.ClearRecorded();
  ASSERT_TRUE(server_.Disconnect(2, true));
  Deliver(1, testsupport::IpPingTag());
  EXPECT_EQ(server_.SentTo(1).size(), 1u);
  EXPECT_TRUE(server_.SentTo(2).empty());
}

TEST_F(Commands, BridgeWithoutAnIntactPairTellsTheAskerDisconnected) {
  Connect(1);
  Deliver(1, testsupport::BridgeTag());  // never configured
  Pair(2, 3);
  Deliver(2, testsupport::ConfigFrame(kMacX, kMacZero));  // 2 starts over: 3's pair is broken
  server_.ClearRecorded();
  Deliver(3, testsupport::BridgeTag());
  EXPECT_EQ(server_.StatusesTo(3), (std::vector<int>{devDisconnected}));
  EXPECT_TRUE(server_.StatusesTo(2).empty());
  EXPECT_EQ(Record(2)->m_relay, 0);
  EXPECT_EQ(Record(3)->m_relay, 0);
}

// Two workers may deliver datagrams of one connection at once: each "ipping:"
// datagram must still be recognised exactly once. Also run under ThreadSanitizer.
TEST_F(Commands, ConcurrentDatagramsOfOneConnection) {
  Connect(1);
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) Deliver(1, testsupport::IpPingTag());
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(server_.SentTo(1).size(), static_cast<std::size_t>(kThreads * kEach));
}

// Pairs configure, report, bridge, relay and close from several threads while
// the sweep and the old-connection clearing walk the same table.
TEST_F(Commands, ConcurrentPairingStorm) {
  constexpr int kThreads = 4, kPairs = 40;
  std::vector<std::thread> threads;
  std::atomic<int> paired{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int p = 0; p < kPairs; ++p) {
        const CONNID a = 1000 + (t * kPairs + p) * 2, b = a + 1;
        const std::uint8_t tag = static_cast<std::uint8_t>(t * kPairs + p);
        const Mac ma{1, 0, 0, 0, static_cast<std::uint8_t>(t), tag}, mb{2, 0, 0, 0, static_cast<std::uint8_t>(t), tag};
        server_.Open(a);
        server_.Open(b);
        listener_.OnAccept(&server_, a, 0);
        listener_.OnAccept(&server_, b, 0);
        std::thread second([&] { Deliver(b, testsupport::ConfigFrame(mb, ma)); });
        Deliver(a, testsupport::ConfigFrame(ma, mb));
        second.join();
        if (IsPairDevice(Record(a), Record(b))) {
          ++paired;
          Deliver(a, testsupport::BridgeTag());
          std::thread relay([&] { Deliver(b, Bytes(100, 7)); });
          Deliver(a, testsupport::IpTimeFrame({{1, "S1"}, {2, "S2"}}));
          relay.join();
        }
        now_ += 3600 * 5;  // a sweep now and then
        Close(a);
        Close(b);
      }
    });
  }
  for (auto& th : threads) th.join();
  // The later of two simultaneous "config:" frames always finds the earlier one.
  EXPECT_EQ(paired.load(), kThreads * kPairs);
  EXPECT_TRUE(listener_.SnapshotConnectTimes().empty());
}

}  // namespace
}  // namespace udptest
