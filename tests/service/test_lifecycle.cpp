// Records from accept to close, what a pair hears when one device goes, the
// gauges, the log lines each transport words its own way, and handlers of
// many connections running at once.
#include <thread>

#include "service_fixture.h"
#include "service/log_budget.h"
#include "support/support.h"

namespace servicetest {
namespace {

using Lifecycle = ServiceTest;
SERVICE_TEST_BOTH_TRANSPORTS(Lifecycle);

TEST_P(Lifecycle, AcceptMakesOneRecordAndCloseFreesIt) {
  Connect(7);
  S_DevicePair* r = Record(7);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->m_configured, 0);
  EXPECT_EQ(r->m_connid, 0u);
  EXPECT_GT(r->m_accept_clock, 0);
  EXPECT_EQ(r->m_iptime_window.size(), IpTimeWindowSize(2));
  service_.OnAccept(port_, 7, 99);  // a record already attached is kept
  EXPECT_EQ(Record(7), r);
  service_.OnAccept(port_, 8, 100);  // the connection vanished before its accept: no record
  EXPECT_EQ(Record(8), nullptr);
  service_.OnClose(port_, 7);
  S_DevicePair* after = reinterpret_cast<S_DevicePair*>(1);
  ASSERT_TRUE(port_.GetRecord(7, after));
  EXPECT_EQ(after, nullptr);
  // A close without a record, or without a connection, is harmless.
  service_.OnClose(port_, 7);
  Close(7);
  service_.OnClose(port_, 7);
  EXPECT_TRUE(port_.sent().empty());
  EXPECT_EQ(service_.ReadGauges().connections, 0u);
}

TEST_P(Lifecycle, ClosingAPairedDeviceTellsAnIntactPartnerOnce) {
  Pair(1, 2);
  Deliver(1, testsupport::BridgeTag());
  port_.ClearRecorded();
  Close(1);
  EXPECT_EQ(port_.StatusesTo(2), (std::vector<int>{devDisconnected}));
  EXPECT_EQ(Record(2)->m_paired, 0);
  EXPECT_EQ(Record(2)->m_relay, 0);
  EXPECT_EQ(Record(2)->m_pair_connid, 1u);  // kept
  // Its bytes are scanned again.
  port_.ClearRecorded();
  Deliver(2, testsupport::IpPingTag());
  EXPECT_EQ(port_.SentTo(2).size(), 1u);
  port_.ClearRecorded();
  Close(2);  // its partner is gone: nothing
  EXPECT_TRUE(port_.sent().empty());
}

// The gauges follow every change of a record's state, whoever makes it.
TEST_P(Lifecycle, GaugesCountTheRecordsByState) {
  auto gauges = [this] {
    const metrics::Gauges g = service_.ReadGauges();
    return std::vector<std::uint64_t>{g.connections, g.configured, g.paired, g.relaying};
  };
  Connect(1);
  Connect(2);
  EXPECT_EQ(gauges(), (std::vector<std::uint64_t>{2, 0, 0, 0}));
  Pair(1, 2);
  EXPECT_EQ(gauges(), (std::vector<std::uint64_t>{2, 2, 2, 0}));
  Deliver(1, testsupport::BridgeTag());
  EXPECT_EQ(gauges(), (std::vector<std::uint64_t>{2, 2, 2, 2}));
  // 3 takes X from 2 (and, over UDP, closes 2); 2 keeps its flags, stale,
  // until it starts over, is matched by a search or goes.
  Configure(3, kMacY, kMacX);
  EXPECT_EQ(gauges(), (std::vector<std::uint64_t>{3, 3, 3, 1}));
  Deliver(1, testsupport::ConfigFrame(kMacX, kMacY));  // starts over: matches 2 and 3, pairs with 3
  EXPECT_EQ(gauges(), (std::vector<std::uint64_t>{3, 3, 2, 0}));
  Close(3);
  EXPECT_EQ(gauges(), (std::vector<std::uint64_t>{2, 2, 0, 0}));
  Close(1);
  Close(2);
  EXPECT_EQ(gauges(), (std::vector<std::uint64_t>{0, 0, 0, 0}));
}

// The log lines of one scenario on each transport, word for word where the
// transports differ; failed sends are logged over UDP only.
TEST(ServiceLog, EachTransportWordsItsLines) {
  struct Case {
    Transport transport;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::string bad_slot = std::strerror(EBADSLT);
  // Present lines in the order they are written.
  const Case cases[] = {
      {kTcp,
       {"info: new device online, connect id: 1,total online device : 1", "device 0 local ip#port: 10.0.0.1#5",
        "(1)0A:1B:2C:3D:4E:5F : device disconnected \n", "(99)0A:1B:2C:3D:4E:5F : device connect \n",
        "fatal error : cant't get S_DevicePair data ...", "fatal error : get extra objetc is null",
        "(OnClose) sigle device offline notification : 0A:1B:2C:3D:4E:5F",
        "info: diconnected id: 1,total online device : 1"},
       {"Send error", "udp ", "device paried failed", "(fatal error)"}},
      {kUdp,
       {"[udp new device online info]: new device online, connect id: 1,total online device : 1",
        "udp cmdLocalIPPort: 00:00:00:00:00:00 ...", "UDP device 0 local ip/port: 10.0.0.1 # 5",
        // The identity a datagram's commands are logged with is the one it arrived with.
        "udp cmdConfig: 00:00:00:00:00:00 ...", "device paried failed : no pair device found ... ",
        "UDP (1) 0A:1B:2C:3D:4E:5F : device disconnected \n", "udp cmdIpPing: 00:00:00:00:00:00 ...",
        "Send error : " + bad_slot + "\n", "UDP (99) 0A:1B:2C:3D:4E:5F : device connect \n",
        "UDP fatal error : cant't get S_DevicePair data ...", "(fatal error) id -> 5 has no extra object data ...",
        "(fatal error) id -> 6 extra object is null ...", "udp fatal error : get extra object is null",
        "udp (OnClose) sigle device offline notification : 0A:1B:2C:3D:4E:5F",
        "udp info: diconnected id: 1,total online device : 1"},
       {}},
  };
  // The log is set up once per process: each case reads what it added.
  const std::string& path = ServiceLogPath();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transport.name);
    const std::size_t before = testsupport::ReadFile(path).size();
    log_set_enabled(true);
    {
      struct Scenario : ServiceTest {
        explicit Scenario(const Transport& t) : ServiceTest(t) {}
        void TestBody() override {
          Connect(1);
          Deliver(1, testsupport::Concat({testsupport::LanippFrame("10.0.0.1", 5),
                                          testsupport::ConfigFrame(kMacX, kMacY), testsupport::IpPingTag()}));
          service_.notifier().SendDeviceNotify(port_, 99, kMacX.data(), devConnect);
          service_.notifier().SendDeviceRemoteIPPort(port_, 1, 99);
          Deliver(5, testsupport::IpPingTag());  // no such connection
          port_.Open(6);
          Deliver(6, testsupport::IpPingTag());  // no record
          Close(6);
          Close(1);
        }
      } scenario(c.transport);
      scenario.TestBody();
    }
    log_set_enabled(false);
    const std::string log = testsupport::ReadFile(path).substr(before);
    std::size_t at = 0;
    for (const std::string& line : c.present) {
      const std::size_t found = log.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << "\n" << log;
      at = found + line.size();
    }
    for (const std::string& text : c.absent) EXPECT_EQ(log.find(text), std::string::npos) << text << "\n" << log;
  }
}

// Receives of several connections at once (the UDP server's readers deliver
// different connections side by side, each on one thread at a time): each
// "ipping:" is recognised exactly once.
TEST_F(UdpService, ConcurrentReceivesOfSeveralConnections) {
  constexpr int kThreads = 4, kEach = 500;
  for (CONNID id = 1; id <= kThreads; ++id) {
    Connect(id);
    Deliver(id, testsupport::LanippFrame("10.0.0.1", 1));  // proven: its answers are not bounded
  }
  port_.ClearRecorded();
  std::vector<std::thread> threads;
  for (CONNID id = 1; id <= kThreads; ++id) {
    threads.emplace_back([&, id] {
      for (int i = 0; i < kEach; ++i) Deliver(id, testsupport::IpPingTag());
    });
  }
  for (auto& th : threads) th.join();
  for (CONNID id = 1; id <= kThreads; ++id) {
    EXPECT_EQ(port_.SentTo(id).size(), static_cast<std::size_t>(kEach)) << "connection " << id;
  }
}

// Pairs configure, report, bridge, relay and close from several threads at once.
TEST_P(Lifecycle, ConcurrentPairingStorm) {
  constexpr int kThreads = 4, kPairs = 40;
  std::vector<std::thread> threads;
  std::atomic<int> paired{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int p = 0; p < kPairs; ++p) {
        const CONNID a = 1000 + (t * kPairs + p) * 2, b = a + 1;
        const auto tag = static_cast<std::uint8_t>(t * kPairs + p);
        const Mac ma{1, 0, 0, 0, static_cast<std::uint8_t>(t), tag}, mb{2, 0, 0, 0, static_cast<std::uint8_t>(t), tag};
        Connect(a);
        Connect(b);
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
        Close(a);
        Close(b);
      }
    });
  }
  for (auto& th : threads) th.join();
  // The later of two simultaneous "config:" frames always finds the earlier one.
  EXPECT_EQ(paired.load(), kThreads * kPairs);
  const metrics::Gauges g = service_.ReadGauges();
  EXPECT_EQ(g.connections + g.configured + g.paired + g.relaying, 0u);
}

}  // namespace
}  // namespace servicetest

namespace servicetest {
namespace {

// The allowance of log lines per connection and window, and the count of
// what was left out, told with the first line of a later window.
TEST(LogBudget, AllowanceThenCountThenSummary) {
  S_LogBudget budget{};
  std::uint32_t suppressed = 0;
  for (std::uint32_t i = 0; i < kLogLinesPerWindow; ++i) ASSERT_TRUE(TakeLogLine(budget, 1000, suppressed));
  EXPECT_FALSE(TakeLogLine(budget, 1000, suppressed));
  EXPECT_FALSE(TakeLogLine(budget, 1000 + kLogWindowSeconds - 1, suppressed));
  EXPECT_TRUE(TakeLogLine(budget, 1000 + kLogWindowSeconds, suppressed));
  EXPECT_EQ(suppressed, 2u);
  EXPECT_TRUE(TakeLogLine(budget, 1000 + kLogWindowSeconds, suppressed));
  EXPECT_EQ(suppressed, 0u);
  EXPECT_TRUE(TakeLogLine(budget, 5, suppressed)) << "a clock that went back starts a window";
}

// A peer sending junk (delay reports that fail their checksum, each worth
// three lines here) writes no more than its allowance; another device's lines
// are written as usual.
TEST_F(UdpService, JunkFromOnePeerIsBoundedInTheLog) {
  const std::string& path = ServiceLogPath();
  const std::size_t before = testsupport::ReadFile(path).size();
  log_set_enabled(true);
  Connect(1);
  Connect(2);
  Bytes bad = testsupport::IpTimeFrame({{1, "203.0.113.1"}, {2, "203.0.113.2"}});
  bad[12] ^= 1;
  for (int i = 0; i < 200; ++i) Deliver(1, bad);
  Deliver(2, testsupport::IpPingTag());
  log_set_enabled(false);
  const std::string log = testsupport::ReadFile(path).substr(before);
  EXPECT_LE(testsupport::CountLines(log, "error:ip time package crc error"), static_cast<int>(kLogLinesPerWindow));
  EXPECT_LE(testsupport::CountLines(log, "->203.0.113."), static_cast<int>(kLogLinesPerWindow));
  EXPECT_GE(testsupport::CountLines(log, "error:ip time package crc error"), 20);
  EXPECT_EQ(testsupport::CountLines(log, "udp cmdIpPing: 00:00:00:00:00:00 ..."), 1);
}

}  // namespace
}  // namespace servicetest
