// Two (or more) devices against the real executable over TCP: pairing, address
// exchange, server choice, relay and its flow control.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "support/device_client.h"
#include "support/device_frames.h"
#include "support/support.h"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

// A device: its connection and its identity.
struct Device {
  TcpDeviceClient link;
  Mac mac{};
  Mac wants{};

  Device(std::uint16_t port, std::uint8_t own, std::uint8_t partner) {
    mac.fill(own);
    wants.fill(partner);
    EXPECT_TRUE(link.Connect(port));
  }
  void Configure(bool need_reconfig = false, const std::string& kind = "") {
    ASSERT_TRUE(link.Send(ConfigFrame(mac, wants, need_reconfig, kind)));
  }
  // The status of the next frame, or -1 when none (or another kind) arrives.
  int NextStatus(std::chrono::milliseconds timeout = 5s) {
    Bytes frame;
    if (!link.ReadFrame(frame, timeout)) return -1;
    auto status = ParseStatusFrame(frame);
    return status ? *status : -1;
  }
  Bytes NextFrame(std::chrono::milliseconds timeout = 5s) {
    Bytes frame;
    link.ReadFrame(frame, timeout);
    return frame;
  }
};

constexpr int kDisconnected = 0, kConnect = 1, kRelay = 2, kNeedReinitial = 4;

class TcpPairing : public ::testing::Test {
 protected:
  ServerProcess server;
  void SetUp() override { ASSERT_TRUE(server.StartOnFreePorts()); }
  std::uint16_t port() const { return server.tcp_port(); }

  // X then Y configure; both end paired.
  void Pair(Device& x, Device& y) {
    x.Configure();
    ASSERT_EQ(x.NextStatus(), kDisconnected);
    y.Configure();
    ASSERT_EQ(y.NextStatus(), kConnect);
    ASSERT_EQ(x.NextStatus(), kConnect);
  }
  void Bridge(Device& asker, Device& other) {
    ASSERT_TRUE(asker.link.Send(BridgeTag()));
    ASSERT_EQ(asker.NextStatus(), kRelay);
    ASSERT_EQ(other.NextStatus(), kRelay);
  }
};

TEST_F(TcpPairing, SecondDeviceCompletesThePairAndBothAreTold) {
  Device x(port(), 0xA1, 0xB2), y(port(), 0xB2, 0xA1);
  Pair(x, y);
  EXPECT_TRUE(x.link.ExpectSilence());
  EXPECT_TRUE(y.link.ExpectSilence());
  std::string log = server.Log();
  EXPECT_NE(log.find("device paried :self("), std::string::npos);
  EXPECT_EQ(CountLines(log, "B2:B2:B2:B2:B2:B2 : device connect"), 1);
  EXPECT_EQ(CountLines(log, "A1:A1:A1:A1:A1:A1 : device connect"), 1);
}

TEST_F(TcpPairing, NeedReconfigFromEitherSideThenCleared) {
  for (bool flag_on_first : {true, false}) {
    SCOPED_TRACE(flag_on_first ? "first device asks" : "second device asks");
    std::uint8_t a = flag_on_first ? 0x11 : 0x21, b = flag_on_first ? 0x12 : 0x22;
    Device x(port(), a, b), y(port(), b, a);
    x.Configure(flag_on_first);
    ASSERT_EQ(x.NextStatus(), kDisconnected);
    y.Configure(!flag_on_first);
    EXPECT_EQ(y.NextStatus(), kNeedReinitial);
    EXPECT_EQ(x.NextStatus(), kNeedReinitial);
    // Both flags were cleared: configuring again without the flag connects plainly.
    y.Configure(false);
    EXPECT_EQ(y.NextStatus(), kConnect);
    EXPECT_EQ(x.NextStatus(), kConnect);
  }
}

TEST_F(TcpPairing, ANewerConnectionOfTheSameIdentityTakesOver) {
  Device x(port(), 0x31, 0x32), y(port(), 0x32, 0x31);
  Pair(x, y);
  Device y2(port(), 0x32, 0x31);
  y2.Configure();
  EXPECT_EQ(y2.NextStatus(), kConnect);
  EXPECT_EQ(x.NextStatus(), kConnect);
  EXPECT_TRUE(y.link.ExpectSilence()) << "the replaced connection is not told";
  y.link.Close();
  EXPECT_TRUE(x.link.ExpectSilence(300ms)) << "nothing reaches X when the old connection leaves";
  EXPECT_TRUE(WaitUntil(
      [&] { return server.Log().find("(OnClose) Paired device to other pear, not send disconnect event") != std::string::npos; },
      5s));
}

TEST_F(TcpPairing, PartnerLeavingIsToldOnceAndBytesAreScannedAgain) {
  Device x(port(), 0x41, 0x42), y(port(), 0x42, 0x41);
  Pair(x, y);
  Bridge(y, x);
  y.link.Close();
  EXPECT_EQ(x.NextStatus(), kDisconnected);
  EXPECT_TRUE(x.link.ExpectSilence());
  // X relayed before; now its "ipping:" is a command again.
  ASSERT_TRUE(x.link.Send(IpPingTag()));
  Bytes ping = x.NextFrame();
  EXPECT_EQ(ping.size(), 11u);
}

TEST_F(TcpPairing, ListAndPingAreAnsweredWithTheReadyPackets) {
  Device d(port(), 0x51, 0x52);
  // One byte per write: the scanner must not care how the stream is cut.
  for (std::uint8_t b : IpPingTag()) {
    ASSERT_TRUE(d.link.Send(Bytes{b}));
    std::this_thread::sleep_for(2ms);
  }
  Bytes ping = d.NextFrame();
  ASSERT_EQ(ping.size(), 11u);
  auto head = ParseEnvelope(ping);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->command, 29);
  ASSERT_TRUE(d.link.Send(Concat({IpListTag(), IpPingTag()})));
  Bytes list = d.NextFrame();
  EXPECT_EQ(list.size(), 175u) << "five servers in the shipped config.json";
  EXPECT_EQ(d.NextFrame(), ping);
  // "lanipp:" is answered with the ping packet too.
  ASSERT_TRUE(d.link.Send(LanippFrame("192.168.1.20", 4321)));
  EXPECT_EQ(d.NextFrame(), ping);
  EXPECT_TRUE(WaitUntil([&] { return server.Log().find("device 0 local ip#port: 192.168.1.20#4321") != std::string::npos; }, 5s));
}

TEST_F(TcpPairing, AddressExchangePutsTheRWVODeviceSecond) {
  struct Case {
    const char* name;
    std::string x_kind, y_kind;
    bool x_asks;
    bool x_first;  // whose addresses come first in the frame
  };
  const Case cases[] = {
      {"no role tags, X asks", "", "", true, true},
      {"no role tags, Y asks", "", "", false, false},
      {"X is RWVO, X asks", "RWVO", "", true, false},
      {"X is RWVO, Y asks", "RWVO", "", false, false},
  };
  std::uint8_t id = 0x60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint8_t a = ++id, b = ++id;
    Device x(port(), a, b), y(port(), b, a);
    ASSERT_TRUE(x.link.Send(LanippFrame("10.1.1.1", 1111)));
    ASSERT_TRUE(y.link.Send(LanippFrame("10.2.2.2", 2222)));
    x.NextFrame();
    y.NextFrame();
    x.Configure(false, c.x_kind);
    ASSERT_EQ(x.NextStatus(), kDisconnected);
    y.Configure(false, c.y_kind);
    ASSERT_EQ(y.NextStatus(), kConnect);
    ASSERT_EQ(x.NextStatus(), kConnect);
    ASSERT_TRUE((c.x_asks ? x : y).link.Send(IpPortTag()));
    Bytes fx = x.NextFrame(), fy = y.NextFrame();
    ASSERT_EQ(fx.size(), 85u);
    EXPECT_EQ(fx, fy) << "both devices get the identical frame";
    auto parsed = ParsePairAddressFrame(fx);
    ASSERT_TRUE(parsed);
    const PairAddressSide& first = parsed->a;
    const PairAddressSide& second = parsed->b;
    EXPECT_EQ(first.lan_ip, c.x_first ? "10.1.1.1" : "10.2.2.2");
    EXPECT_EQ(second.lan_ip, c.x_first ? "10.2.2.2" : "10.1.1.1");
    EXPECT_EQ(first.public_ip, "127.0.0.1");
    EXPECT_NE(first.public_port, 0);
    EXPECT_NE(first.public_port, second.public_port);
  }
}

TEST_F(TcpPairing, AddressExchangeUnpairedSendsNothing) {
  Device d(port(), 0x71, 0x72);
  ASSERT_TRUE(d.link.Send(IpPortTag()));
  EXPECT_TRUE(d.link.ExpectSilence());
  EXPECT_TRUE(WaitUntil([&] { return server.Log().find("error :device 0 local ip#port: #0 , is not paried") != std::string::npos; }, 5s));
}

std::vector<DelayEntry> Report(std::vector<std::uint32_t> delays, std::vector<std::string> ips = {}) {
  if (ips.empty()) ips = {"203.0.113.1", "203.0.113.2", "203.0.113.3", "203.0.113.4", "203.0.113.5"};
  std::vector<DelayEntry> out;
  for (std::size_t i = 0; i < delays.size(); ++i) out.push_back({delays[i], ips[i]});
  return out;
}

TEST_F(TcpPairing, ServerChoiceTellsBothDevices) {
  Device x(port(), 0x81, 0x82), y(port(), 0x82, 0x81);
  Pair(x, y);
  // X reports first: Y has not reported, so nothing is sent.
  ASSERT_TRUE(x.link.Send(IpTimeFrame(Report({10, 20, 30, 40, 50}))));
  EXPECT_TRUE(x.link.ExpectSilence());
  ASSERT_TRUE(y.link.Send(IpTimeFrame(Report({30, 5, 40, 60, 70}))));
  auto for_y = ParseSwitchServerFrame(y.NextFrame());
  auto for_x = ParseSwitchServerFrame(x.NextFrame());
  ASSERT_TRUE(for_y && for_x);
  EXPECT_EQ(for_y->ip, "203.0.113.2");
  EXPECT_EQ(for_y->delay_ms, 25u);
  EXPECT_EQ(for_x->ip, for_y->ip);
  // A tie goes to the reporter's first server; the wrap-around sum wins.
  ASSERT_TRUE(x.link.Send(IpTimeFrame(Report({0xFFFFFFFFu, 100, 100, 100, 100}))));
  auto wrapped = ParseSwitchServerFrame(x.NextFrame());
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->ip, "203.0.113.1");
  EXPECT_EQ(wrapped->delay_ms, 29u);
  EXPECT_TRUE(ParseSwitchServerFrame(y.NextFrame()));
  // No server in common: nothing is sent.
  ASSERT_TRUE(x.link.Send(IpTimeFrame(Report({1, 2, 3, 4, 5}, {"a", "b", "c", "d", "e"}))));
  EXPECT_TRUE(x.link.ExpectSilence());
  EXPECT_TRUE(y.link.ExpectSilence());
}

TEST_F(TcpPairing, BridgeUnpairedIsRefused) {
  Device d(port(), 0x91, 0x92);
  ASSERT_TRUE(d.link.Send(BridgeTag()));
  EXPECT_EQ(d.NextStatus(), kDisconnected);
  // Still scanned: not relaying.
  ASSERT_TRUE(d.link.Send(IpPingTag()));
  EXPECT_EQ(d.NextFrame().size(), 11u);
}

TEST_F(TcpPairing, RelayCarriesEveryByteBothWaysUnchanged) {
  Device x(port(), 0xA1, 0xA2), y(port(), 0xA2, 0xA1);
  Pair(x, y);
  Bridge(x, y);
  // A megabyte each way, sprinkled with bytes that look like commands.
  std::mt19937 rng(7);
  auto make = [&](std::size_t n) {
    Bytes b(n);
    for (auto& v : b) v = static_cast<std::uint8_t>(rng());
    for (std::size_t off = 0; off + 40 < n; off += 4099) {
      Bytes cmd = (off / 4099) % 2 ? IpPingTag() : ConfigFrame(x.mac, y.mac);
      std::copy(cmd.begin(), cmd.end(), b.begin() + static_cast<std::ptrdiff_t>(off));
    }
    return b;
  };
  const Bytes to_y = make(1 << 20), to_x = make(1 << 20);
  std::thread wx([&] { x.link.Send(to_y); });
  std::thread wy([&] { y.link.Send(to_x); });
  Bytes got_y, got_x;
  EXPECT_TRUE(y.link.ReadExact(to_y.size(), got_y, 30s));
  EXPECT_TRUE(x.link.ReadExact(to_x.size(), got_x, 30s));
  wx.join();
  wy.join();
  EXPECT_TRUE(got_y == to_y);
  EXPECT_TRUE(got_x == to_x);
  EXPECT_TRUE(x.link.ExpectSilence());
}

using testsupport::RssKiB;

TEST_F(TcpPairing, ASlowReaderDoesNotMakeTheServiceQueueWithoutLimit) {
  Device x(port(), 0xB1, 0xB2), y(port(), 0xB2, 0xB1);
  Pair(x, y);
  Bridge(x, y);
  const long rss_before = RssKiB(server.pid());
  constexpr std::size_t kTotal = 64u << 20;
  constexpr std::size_t kBlock = 64u << 10;
  std::atomic<bool> writer_ok{true};
  std::atomic<std::size_t> written{0};
  std::thread writer([&] {
    Bytes block(kBlock);
    for (std::size_t sent = 0; sent < kTotal && writer_ok; sent += kBlock) {
      for (std::size_t i = 0; i < kBlock; ++i) block[i] = static_cast<std::uint8_t>((sent + i) * 31 + ((sent + i) >> 16));
      if (!x.link.Send(block)) writer_ok = false;
      written += kBlock;
    }
  });
  // Read slowly at first, so the service has to hold back X.
  long rss_peak = 0;
  std::size_t got = 0;
  std::size_t ahead_peak = 0;  // how far the writer got ahead of the reader
  bool in_order = true;
  Bytes chunk;
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (got < kTotal && std::chrono::steady_clock::now() < deadline) {
    std::size_t want = std::min<std::size_t>(got < (8u << 20) ? 16u << 10 : 1u << 20, kTotal - got);
    if (!y.link.ReadExact(want, chunk, 20s)) break;
    for (std::size_t i = 0; i < chunk.size() && in_order; ++i) {
      std::size_t at = got + i;
      in_order = chunk[i] == static_cast<std::uint8_t>(at * 31 + (at >> 16));
    }
    got += chunk.size();
    ahead_peak = std::max(ahead_peak, written.load() - std::min(written.load(), got));
    if (got < (8u << 20)) std::this_thread::sleep_for(1ms);
    if ((got & ((4u << 20) - 1)) == 0) rss_peak = std::max(rss_peak, RssKiB(server.pid()));
  }
  writer_ok = false;
  writer.join();
  EXPECT_EQ(got, kTotal);
  EXPECT_TRUE(in_order);
  // The writer is held back: what it got ahead is what the socket buffers on
  // the way (a few MiB each on loopback) and the service's 1 MiB can hold.
  // Without flow control it would be done long before the slow reader.
  EXPECT_LT(ahead_peak, 32u << 20);
#ifndef ORVEX_SANITIZER_BUILD
  // And the service's memory shows it: without flow control it would hold most
  // of the 64 MiB. What it does hold (9 to 18 MiB, the same with 256 MiB sent)
  // is the 1 MiB queue plus the send buffers the workers' allocator keeps.
  EXPECT_LT(rss_peak - rss_before, 24 * 1024) << "RSS grew from " << rss_before << " KiB to " << rss_peak << " KiB";
#endif
}

TEST_F(TcpPairing, ManyPairsAtOnceFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kPairsPerThread = 25;
  std::atomic<int> complete{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int p = 0; p < kPairsPerThread; ++p) {
        Mac a{}, b{};
        a = {0x10, static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(p), 1, 0, 0};
        b = {0x10, static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(p), 2, 0, 0};
        TcpDeviceClient x, y;
        if (!x.Connect(port()) || !y.Connect(port())) continue;
        Bytes frame;
        x.Send(ConfigFrame(a, b));
        if (!x.ReadFrame(frame) || ParseStatusFrame(frame) != kDisconnected) continue;
        y.Send(ConfigFrame(b, a));
        if (!y.ReadFrame(frame) || ParseStatusFrame(frame) != kConnect) continue;
        if (!x.ReadFrame(frame) || ParseStatusFrame(frame) != kConnect) continue;
        y.Send(IpPortTag());
        Bytes fx, fy;
        if (!x.ReadFrame(fx) || !y.ReadFrame(fy) || fx != fy || fx.size() != 85) continue;
        if (p % 2 == 0) {
          y.Close();  // leaves: X is told
          if (!x.ReadFrame(frame) || ParseStatusFrame(frame) != kDisconnected) continue;
        }
        complete++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(complete.load(), kThreads * kPairsPerThread);
  EXPECT_TRUE(server.Running());
}

}  // namespace
