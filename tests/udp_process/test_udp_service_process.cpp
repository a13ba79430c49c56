// The UDP device service in the real executable: devices are UDP sockets on
// loopback. The shipped config.json lists five servers (N = 5).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "net/udp_server.h"
#include "support/device_client.h"
#include "support/device_frames.h"
#include "support/support.h"

using namespace std::chrono_literals;
using testsupport::Bytes;
using testsupport::Concat;
using testsupport::CountLines;
using testsupport::DelayEntry;
using testsupport::Mac;
using testsupport::ServerProcess;
using testsupport::UdpDeviceClient;
using testsupport::WaitUntil;

namespace {

const Mac kMacX{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
const Mac kMacY{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
const Mac kMacZero{};
const Bytes kCloseNotify(s_szUdpCloseNotify, s_szUdpCloseNotify + 16);

class UdpServiceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.StartOnFreePorts(args_));
    // The UDP server starts just after TCP: a device that is answered is in.
    // It stays open for the whole test: closed, its port could come back to
    // a test's own device, which would then find this connection in place.
    first_ = Device();
    ASSERT_NE(first_, nullptr);
    ping_ = last_reply_;
  }

  // A device with its own source port, already known to the service (it
  // asked "ipping:" and was answered).
  std::unique_ptr<UdpDeviceClient> Device() {
    auto d = std::make_unique<UdpDeviceClient>();
    if (!d->Open(server_.udp_port())) return nullptr;
    // A refused datagram (port not bound yet) ends Receive at once: pace the tries.
    for (int i = 0; i < 50; ++i) {
      d->Send(testsupport::IpPingTag());
      if (d->Receive(last_reply_, 200ms)) return d;
      std::this_thread::sleep_for(50ms);
    }
    return nullptr;
  }
  static std::optional<int> Status(UdpDeviceClient& d) {
    Bytes b;
    if (!d.Receive(b)) return std::nullopt;
    return testsupport::ParseStatusFrame(b);
  }
  static bool Silent(UdpDeviceClient& d, std::chrono::milliseconds wait = 300ms) {
    Bytes b;
    return !d.Receive(b, wait);
  }
  bool LogHas(const std::string& text, int count = 1) {
    return WaitUntil([&] { return CountLines(server_.Log(), text) >= count; }, 5s);
  }
  // X on `x`, Y on `y`, paired (both told devConnect).
  void Pair(UdpDeviceClient& x, UdpDeviceClient& y, const std::string& kind_x = "", const std::string& kind_y = "") {
    x.Send(testsupport::ConfigFrame(kMacX, kMacY, false, kind_x));
    ASSERT_EQ(Status(x), 0);
    y.Send(testsupport::ConfigFrame(kMacY, kMacX, false, kind_y));
    ASSERT_EQ(Status(y), 1);
    ASSERT_EQ(Status(x), 1);
  }

  std::vector<std::string> args_;
  ServerProcess server_;
  std::unique_ptr<UdpDeviceClient> first_;
  Bytes ping_;
  Bytes last_reply_;
};

TEST_F(UdpServiceProcess, PairingThenTheFirstDeviceLeaves) {
  auto x = Device(), y = Device();
  Pair(*x, *y);
  EXPECT_TRUE(Silent(*x, 100ms));
  EXPECT_TRUE(LogHas("udp cmdConfig: 00:00:00:00:00:00 ..."));
  EXPECT_TRUE(LogHas("device paried :self("));
  EXPECT_TRUE(LogHas("] remote address : 127.0.0.1#" + std::to_string(x->local_port())));
  // X closes: Y is told once and scanned again.
  x->Send(kCloseNotify);
  EXPECT_EQ(Status(*y), 0);
  EXPECT_TRUE(Silent(*y));
  y->Send(testsupport::IpPingTag());
  Bytes reply;
  ASSERT_TRUE(y->Receive(reply));
  EXPECT_EQ(reply, ping_);
  EXPECT_TRUE(LogHas("udp (OnClose) Send disconnect event to paired device : "));
  EXPECT_TRUE(LogHas("udp info: diconnected id: "));
}

TEST_F(UdpServiceProcess, NeedReconfig) {
  auto x = Device(), y = Device();
  x->Send(testsupport::ConfigFrame(kMacX, kMacY));
  ASSERT_EQ(Status(*x), 0);
  y->Send(testsupport::ConfigFrame(kMacY, kMacX, true));
  EXPECT_EQ(Status(*y), 4);
  EXPECT_EQ(Status(*x), 4);
  y->Send(testsupport::ConfigFrame(kMacY, kMacX));  // flags were cleared on both
  EXPECT_EQ(Status(*y), 1);
  EXPECT_EQ(Status(*x), 1);
  EXPECT_TRUE(LogHas("(need reconfig true)configure device ,id : "));
}

TEST_F(UdpServiceProcess, DeviceReconfiguringFromANewAddress) {
  auto x = Device(), y = Device();
  Pair(*x, *y);
  auto y2 = Device();
  y2->Send(testsupport::ConfigFrame(kMacY, kMacX));
  Bytes b;
  ASSERT_TRUE(y->Receive(b));
  EXPECT_EQ(b, kCloseNotify);
  EXPECT_EQ(Status(*x), 0);  // the old pair is over...
  EXPECT_EQ(Status(*x), 1);  // ...before the new one
  EXPECT_EQ(Status(*y2), 1);
  EXPECT_TRUE(LogHas("udp (Clear old connect info ) Send disconnect event to paired device : "));
  EXPECT_TRUE(LogHas("udp (OnClose) Paired device to other pear, not send disconnect event : ->paird: "));
  EXPECT_TRUE(Silent(*x));
  EXPECT_TRUE(Silent(*y));  // one close notification only
  // The new pair works.
  y2->Send(testsupport::IpPortTag());
  ASSERT_TRUE(x->Receive(b));
  EXPECT_TRUE(testsupport::ParsePairAddressFrame(b).has_value());
}

// A configured all-zero identity leaves connections that never configured alone.
TEST_F(UdpServiceProcess, AllZeroIdentityLeavesUnconfiguredConnectionsAlone) {
  auto a = Device(), b = Device(), z = Device();
  z->Send(testsupport::ConfigFrame(kMacZero, kMacY));
  EXPECT_EQ(Status(*z), 0);
  EXPECT_TRUE(Silent(*a));
  EXPECT_TRUE(Silent(*b));
  for (auto* d : {a.get(), b.get()}) {
    d->Send(testsupport::IpPingTag());
    Bytes reply;
    ASSERT_TRUE(d->Receive(reply));
    EXPECT_EQ(reply, ping_);
  }
}

TEST_F(UdpServiceProcess, AddressExchangeWithAndWithoutRWVO) {
  auto x = Device(), y = Device();
  Pair(*x, *y, "RWVO", "");
  x->Send(testsupport::LanippFrame("192.168.1.10", 1111));
  y->Send(testsupport::LanippFrame("10.0.0.20", 2222));
  Bytes reply;
  ASSERT_TRUE(x->Receive(reply));
  EXPECT_EQ(reply, ping_);
  ASSERT_TRUE(y->Receive(reply));
  EXPECT_EQ(reply, ping_);
  EXPECT_TRUE(LogHas("UDP device "));
  for (UdpDeviceClient* asker : {x.get(), y.get()}) {
    asker->Send(testsupport::IpPortTag());
    Bytes fx, fy;
    ASSERT_TRUE(x->Receive(fx));
    ASSERT_TRUE(y->Receive(fy));
    EXPECT_EQ(fx, fy);
    auto frame = testsupport::ParsePairAddressFrame(fx);
    ASSERT_TRUE(frame.has_value());
    // The "RWVO" device is second, whoever asks.
    EXPECT_EQ(frame->a.public_ip, "127.0.0.1");
    EXPECT_EQ(frame->a.public_port, y->local_port());
    EXPECT_EQ(frame->a.lan_ip, "10.0.0.20");
    EXPECT_EQ(frame->a.lan_port, 2222);
    EXPECT_EQ(frame->b.public_port, x->local_port());
    EXPECT_EQ(frame->b.lan_ip, "192.168.1.10");
    EXPECT_EQ(frame->b.lan_port, 1111);
  }
  // Neither with a role tag: the asker comes first.
  auto p = Device(), q = Device();
  p->Send(testsupport::ConfigFrame({1, 1, 1, 1, 1, 1}, {2, 2, 2, 2, 2, 2}));
  ASSERT_EQ(Status(*p), 0);
  q->Send(testsupport::ConfigFrame({2, 2, 2, 2, 2, 2}, {1, 1, 1, 1, 1, 1}));
  ASSERT_EQ(Status(*q), 1);
  ASSERT_EQ(Status(*p), 1);
  q->Send(testsupport::IpPortTag());
  Bytes fp, fq;
  ASSERT_TRUE(p->Receive(fp));
  ASSERT_TRUE(q->Receive(fq));
  auto frame = testsupport::ParsePairAddressFrame(fq);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->a.public_port, q->local_port());
  EXPECT_EQ(frame->b.public_port, p->local_port());
  // Unpaired: nothing, one log line.
  auto lone = Device();
  lone->Send(testsupport::IpPortTag());
  EXPECT_TRUE(Silent(*lone));
  EXPECT_TRUE(LogHas("error :device 0 local ip#port: #0 , is not paried"));
}

TEST_F(UdpServiceProcess, PingThenListInOneDatagram) {
  auto d = Device();
  d->Send(Concat({testsupport::IpPingTag(), testsupport::IpListTag()}));
  Bytes first, second;
  ASSERT_TRUE(d->Receive(first));
  ASSERT_TRUE(d->Receive(second));
  EXPECT_EQ(first, ping_);
  auto list = testsupport::ParseEnvelope(second);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->command, 30);
  EXPECT_EQ(second.size(), 32u * 5 + 15);  // the shipped config.json's five servers
  EXPECT_TRUE(LogHas("udp cmdIpList: "));
}

TEST_F(UdpServiceProcess, ServerChoiceForFiveServers) {
  auto x = Device(), y = Device();
  Pair(*x, *y);
  auto report = [](std::vector<std::uint32_t> delays) {
    std::vector<DelayEntry> e;
    for (std::size_t i = 0; i < delays.size(); ++i) e.push_back({delays[i], "203.0.113." + std::to_string(i + 1)});
    return testsupport::IpTimeFrame(e);
  };
  x->Send(report({10, 20, 30, 40, 50}));  // Y has not reported: count warning only
  EXPECT_TRUE(Silent(*x));
  EXPECT_TRUE(LogHas("device tx & rx iptime.m_server_count not equl !"));
  y->Send(report({30, 5, 40, 60, 70}));   // totals 40, 25, 70, 100, 120
  Bytes fy, fx;
  ASSERT_TRUE(y->Receive(fy));
  ASSERT_TRUE(x->Receive(fx));
  EXPECT_EQ(fx, fy);
  auto advice = testsupport::ParseSwitchServerFrame(fy);
  ASSERT_TRUE(advice.has_value());
  EXPECT_EQ(advice->ip, "203.0.113.2");
  EXPECT_EQ(advice->delay_ms, 25u);
  EXPECT_TRUE(LogHas("change server to 203.0.113.2 ,total delay 25 ms."));
  // A report of four entries where five are expected is never recognised.
  x->Send(testsupport::IpTimeFrame({{1, "203.0.113.1"}, {1, "203.0.113.2"}, {1, "203.0.113.3"}, {1, "203.0.113.4"}}));
  EXPECT_TRUE(Silent(*x));
}

TEST_F(UdpServiceProcess, RelayAfterBridge) {
  auto x = Device(), y = Device();
  Pair(*x, *y);
  x->Send(testsupport::BridgeTag());
  EXPECT_EQ(Status(*x), 2);
  EXPECT_EQ(Status(*y), 2);
  // Whole datagrams, one for one, in order; commands are forwarded, not answered.
  const std::vector<Bytes> from_x = {testsupport::IpPingTag(), Bytes(1432, 0xA5), Bytes{0},
                                     Concat({testsupport::IpListTag(), testsupport::IpPortTag()})};
  for (const Bytes& d : from_x) x->Send(d);
  for (const Bytes& d : from_x) {
    Bytes got;
    ASSERT_TRUE(y->Receive(got));
    EXPECT_EQ(got, d);
  }
  y->Send(testsupport::IpPingTag());
  Bytes got;
  ASSERT_TRUE(x->Receive(got));
  EXPECT_EQ(got, testsupport::IpPingTag());
  EXPECT_TRUE(Silent(*x));
  EXPECT_TRUE(Silent(*y));
  // "bridge:" from a device without a pair: devDisconnected.
  auto lone = Device();
  lone->Send(testsupport::BridgeTag());
  EXPECT_EQ(Status(*lone), 0);
}

// The default receive buffer (-b 4096) holds only a few datagrams: a burst
// from many devices at once overflows it and the kernel drops datagrams, as
// UDP may. The storm is about the service, so it gets room.
class UdpStormProcess : public UdpServiceProcess {
 protected:
  UdpStormProcess() { args_ = {"-b", "262144"}; }
};

// Many pairs at once from several threads: every pair is told devConnect on
// both sides, switches to relay and relays one datagram each way. Run under
// ThreadSanitizer in the sanitizer build: the service reports any race on its
// standard error, which fails the test.
TEST_F(UdpStormProcess, ConcurrentPairingStorm) {
  constexpr int kThreads = 6, kPairs = 25;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  std::vector<std::vector<std::unique_ptr<UdpDeviceClient>>> clients(kThreads);
  std::atomic<int> failed_pairing{0}, failed_relay_switch{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int p = 0; p < kPairs; ++p) {
        const std::uint8_t tag = static_cast<std::uint8_t>(p);
        const Mac ma{1, 0, 0, 0, static_cast<std::uint8_t>(t), tag}, mb{2, 0, 0, 0, static_cast<std::uint8_t>(t), tag};
        // Kept open to the end: a closed client's port may come back to another
        // client while the service still holds the old connection of that address.
        clients[t].emplace_back(std::make_unique<UdpDeviceClient>());
        clients[t].emplace_back(std::make_unique<UdpDeviceClient>());
        UdpDeviceClient& a = *clients[t][clients[t].size() - 2];
        UdpDeviceClient& b = *clients[t].back();
        if (!a.Open(server_.udp_port()) || !b.Open(server_.udp_port())) continue;
        // However the pair ends, both connections are closed.
        struct CloseBoth {
          UdpDeviceClient &a, &b;
          ~CloseBoth() {
            a.Send(kCloseNotify);
            b.Send(kCloseNotify);
          }
        } close_both{a, b};
        // Both at once: whichever is handled second finds the other.
        a.Send(testsupport::ConfigFrame(ma, mb));
        b.Send(testsupport::ConfigFrame(mb, ma));
        // The one handled first is told devDisconnected before devConnect.
        auto last_status = [](UdpDeviceClient& d) {
          std::optional<int> st;
          for (int i = 0; i < 2 && st != 1; ++i) {
            Bytes f;
            if (!d.Receive(f)) break;
            st = testsupport::ParseStatusFrame(f);
          }
          return st;
        };
        auto sa = last_status(a);
        auto sb = last_status(b);
        if (sa != 1 || sb != 1) {
          ++failed_pairing;
          continue;
        }
        a.Send(testsupport::BridgeTag());
        Bytes f;
        if (!a.Receive(f) || testsupport::ParseStatusFrame(f) != 2 || !b.Receive(f) ||
            testsupport::ParseStatusFrame(f) != 2) {
          ++failed_relay_switch;
          continue;
        }
        const Bytes ab(50, static_cast<std::uint8_t>(t)), ba(60, tag);
        a.Send(ab);
        b.Send(ba);
        Bytes at_b, at_a;
        if (b.Receive(at_b) && a.Receive(at_a) && at_b == ab && at_a == ba) ++done;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(done.load(), kThreads * kPairs);
  EXPECT_EQ(failed_pairing.load(), 0);
  EXPECT_EQ(failed_relay_switch.load(), 0);
  EXPECT_TRUE(server_.Running());
  // Every record was freed: one close line per accepted connection (+1: SetUp's device is still open).
  auto accepted = [&] { return CountLines(server_.Log(), "[udp new device online info]"); };
  auto closed = [&] { return CountLines(server_.Log(), "udp info: diconnected id:"); };
  bool all_closed = WaitUntil([&] { return closed() == accepted() - 1; }, 20s);
  if (!all_closed && testsupport::UdpDrops(server_.udp_port()) > 0) {
    // The kernel dropped datagrams at the service's socket, goodbyes among
    // them maybe: everyone says it again (an address already gone opens and
    // closes a connection at once, which keeps the count even).
    for (auto& per_thread : clients)
      for (auto& c : per_thread) c->Send(kCloseNotify);
    all_closed = WaitUntil([&] { return closed() == accepted() - 1; }, 20s);
  }
  EXPECT_TRUE(all_closed) << "accepted " << accepted() << ", closed " << closed() << ", datagrams dropped by the kernel "
                          << testsupport::UdpDrops(server_.udp_port());
}

}  // namespace
