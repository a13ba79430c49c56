// The commands: the ready packets, address exchange, server choice, the relay
// switch and relaying, and the frames the service builds.
#include <optional>

#include "service_fixture.h"

namespace servicetest {
namespace {

using testsupport::Concat;
using testsupport::DelayEntry;

using Commands = ServiceTest;
SERVICE_TEST_BOTH_TRANSPORTS(Commands);

Bytes Ping() { return Bytes(m_server_ping_pack.m_bytes.begin(), m_server_ping_pack.m_bytes.end()); }
Bytes List() { return Bytes(m_server_list_pack.m_bytes.begin(), m_server_list_pack.m_bytes.end()); }

// A frame split over one-byte receives is found when its last byte arrives,
// and every command resets the windows, so frames back to back are all found.
TEST_P(Commands, PacketsAnsweredInOrderWhateverTheReceivesCarry) {
  Connect(1);
  const Bytes ping = testsupport::IpPingTag();
  for (std::size_t i = 0; i < ping.size(); ++i) {
    EXPECT_TRUE(port_.sent().empty()) << i;
    Deliver(1, Bytes{ping[i]});
  }
  EXPECT_EQ(port_.SentTo(1), std::vector<Bytes>{Ping()});
  port_.ClearRecorded();
  Deliver(1, Concat({testsupport::IpPingTag(), testsupport::IpListTag(), testsupport::LanippFrame("192.168.0.2", 9),
                     testsupport::IpPingTag()}));
  EXPECT_EQ(port_.SentTo(1), (std::vector<Bytes>{Ping(), List(), Ping(), Ping()}));
  EXPECT_EQ(static_cast<int>(Record(1)->lanipp.m_local_port), 9);  // a copy: the field is packed
}

TEST_P(Commands, AddressExchangeOrderFollowsTheRWVORole) {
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
    port_.ClearRecorded();
    Deliver(c.asker, testsupport::IpPortTag());
    const auto sent = port_.sent();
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
    port_.ClearRecorded();
  }
}

TEST_P(Commands, AddressExchangeNeedsAnIntactPartner) {
  Configure(1, kMacX, kMacY);
  port_.ClearRecorded();
  Deliver(1, testsupport::IpPortTag());  // not paired
  Connect(2);
  Deliver(2, testsupport::IpPortTag());  // never configured
  EXPECT_TRUE(port_.sent().empty());
  Pair(3, 4);
  Close(4);
  port_.ClearRecorded();
  Deliver(3, testsupport::IpPortTag());  // partner gone
  EXPECT_TRUE(port_.sent().empty());
}

// The pair-address frame as sent: a device that never reported its LAN
// address has zeros there, as has a peer whose address the transport cannot
// give; without both records nothing is sent.
TEST_P(Commands, PairAddressFrameFromWhatIsKnown) {
  Connect(1);
  Connect(2);
  Deliver(1, testsupport::LanippFrame("192.168.7.8", 7000));
  port_.ForgetPeer(2);
  port_.ClearRecorded();
  service_.notifier().SendDeviceRemoteIPPort(port_, 2, 1);
  const auto sent = port_.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, 2u);
  EXPECT_EQ(sent[1].first, 1u);
  EXPECT_EQ(sent[0].second, sent[1].second);
  auto parsed = testsupport::ParsePairAddressFrame(sent[0].second);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->a.public_ip, "");
  EXPECT_EQ(parsed->a.public_port, 0);
  EXPECT_EQ(parsed->a.lan_ip, "");
  EXPECT_EQ(parsed->a.lan_port, 0);
  EXPECT_EQ(parsed->b.public_ip, "127.0.0.1");
  EXPECT_EQ(parsed->b.public_port, 40001);
  EXPECT_EQ(parsed->b.lan_ip, "192.168.7.8");
  EXPECT_EQ(parsed->b.lan_port, 7000);
  port_.ClearRecorded();
  service_.notifier().SendDeviceRemoteIPPort(port_, 1, 77);
  service_.notifier().SendDeviceRemoteIPPort(port_, 77, 1);
  port_.Open(5);  // a connection without a record
  service_.notifier().SendDeviceRemoteIPPort(port_, 5, 1);
  EXPECT_TRUE(port_.sent().empty());
}

TEST_P(Commands, StatusFrameForEveryStatus) {
  Connect(4);
  for (E_DeviceStatus st : {devDisconnected, devConnect, devRelay, devNeedReinitial}) {
    port_.ClearRecorded();
    service_.notifier().SendDeviceNotify(port_, 4, kMacX.data(), st);
    ASSERT_EQ(port_.sent().size(), 1u);
    EXPECT_EQ(port_.sent()[0].first, 4u);
    EXPECT_EQ(testsupport::ParseStatusFrame(port_.sent()[0].second), static_cast<int>(st));
  }
}

// Both devices report delays to the same two servers; the reporter's frame is
// the second one. Totals wrap at 32 bits; 0xFFFFFFFF from the partner means "not reported".
TEST_P(Commands, ServerChoice) {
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
    port_.ClearRecorded();  // the partner's own report found no report of X's yet
    Deliver(1, testsupport::IpTimeFrame(c.reporter));
    const auto sent = port_.sent();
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
    port_.ClearRecorded();
  }
}

TEST_P(Commands, DelayReportWithoutPartnerOrMatchingCountSendsNothing) {
  Configure(1, kMacX, kMacY);
  Deliver(1, testsupport::IpTimeFrame({{1, "S1"}, {2, "S2"}}));  // not paired
  Pair(3, 4);
  // 4 never reported (count 0 against 2), then a report that failed its checksum.
  Deliver(3, testsupport::IpTimeFrame({{1, "S1"}, {2, "S2"}}));
  Bytes bad = testsupport::IpTimeFrame({{1, "S1"}, {2, "S2"}});
  bad[12] ^= 1;
  Deliver(4, bad);
  Deliver(3, testsupport::IpTimeFrame({{1, "S1"}, {2, "S2"}}));
  for (const auto& [to, bytes] : port_.sent()) EXPECT_NE(testsupport::ParseEnvelope(bytes)->command, 28) << to;
}

TEST_P(Commands, RelayAfterBridge) {
  Pair(1, 2);
  Deliver(2, testsupport::BridgeTag());
  EXPECT_EQ(port_.StatusesTo(2), (std::vector<int>{devRelay}));
  EXPECT_EQ(port_.StatusesTo(1), (std::vector<int>{devRelay}));
  EXPECT_EQ(port_.sent()[0].first, 2u);  // the asker first
  port_.ClearRecorded();
  // Every block goes through unchanged and unread, commands included.
  const std::vector<Bytes> from1 = {testsupport::IpPingTag(), Bytes(1432, 0x5A), Bytes{1},
                                    testsupport::ConfigFrame(kMacX, kMacZero)};
  for (const Bytes& d : from1) {
    const S_Delivery delivery = service_.OnReceive(port_, 1, d.data(), static_cast<int>(d.size()));
    EXPECT_TRUE(delivery.relayed);
    EXPECT_EQ(delivery.partner, 2u);
  }
  Deliver(2, Concat({testsupport::IpListTag(), testsupport::IpPingTag()}));
  EXPECT_EQ(port_.SentTo(2), from1);
  EXPECT_EQ(port_.SentTo(1), (std::vector<Bytes>{Concat({testsupport::IpListTag(), testsupport::IpPingTag()})}));
  EXPECT_TRUE(IsPairDevice(Record(1), Record(2)));  // the forwarded "config:" changed nothing
  // The partner's connection closing: the other is scanned again from its next bytes.
  port_.ClearRecorded();
  ASSERT_TRUE(port_.Disconnect(2));
  Deliver(1, testsupport::IpPingTag());
  EXPECT_EQ(port_.SentTo(1), std::vector<Bytes>{Ping()});
  EXPECT_TRUE(port_.SentTo(2).empty());
}

TEST_P(Commands, BridgeWithoutAnIntactPairTellsTheAskerDisconnected) {
  Connect(1);
  Deliver(1, testsupport::BridgeTag());  // never configured
  EXPECT_EQ(port_.StatusesTo(1), (std::vector<int>{devDisconnected}));
  Pair(2, 3);
  Deliver(2, testsupport::ConfigFrame(kMacX, kMacZero));  // 2 starts over: 3's pair is broken
  port_.ClearRecorded();
  Deliver(3, testsupport::BridgeTag());
  EXPECT_EQ(port_.StatusesTo(3), (std::vector<int>{devDisconnected}));
  EXPECT_TRUE(port_.StatusesTo(2).empty());
  EXPECT_EQ(Record(2)->m_relay, 0);
  EXPECT_EQ(Record(3)->m_relay, 0);
}

}  // namespace
}  // namespace servicetest
