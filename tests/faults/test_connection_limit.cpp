// The connection limit (-m) reached: the excess is turned away at once, the
// devices already in keep being served, and a freed place is taken again.
#include <gtest/gtest.h>

#include "faults_util.h"

using namespace faults;
using testsupport::CountLines;
using testsupport::ServerProcess;
using testsupport::TcpDeviceClient;
using testsupport::WaitUntil;

namespace {

constexpr int kMax = 4;

TEST(ConnectionLimit, TcpExcessIsClosedAndServedDevicesCarryOn) {
  ServerProcess server;
  ASSERT_TRUE(server.StartOnFreePorts({"-m", std::to_string(kMax)}));
  auto accepted = [&] { return CountLines(server.Log(), "info: new device online"); };
  auto closed = [&] { return CountLines(server.Log(), "info: diconnected id:"); };
  ASSERT_TRUE(WaitUntil([&] { return closed() == 1; }, 10s));  // the start-up probe

  // Devices that configure as they come: proven, so none of them is closed
  // to make room for the next.
  TcpDevice x(server.tcp_port(), 0x31, 0x32), y(server.tcp_port(), 0x32, 0x31);
  PairTcp(x, y, true);
  TcpDevice a(server.tcp_port(), 0x33, 0x34);
  ASSERT_TRUE(a.Configure());
  EXPECT_EQ(a.NextStatus(), kDisconnected);
  TcpDevice b(server.tcp_port(), 0x34, 0x33);
  ASSERT_TRUE(WaitUntil([&] { return accepted() == 1 + kMax; }, 10s));

  for (int i = 0; i < 3; ++i) {
    TcpDeviceClient excess;
    ASSERT_TRUE(excess.Connect(server.tcp_port()));
    EXPECT_TRUE(excess.WaitClosedByPeer(5s)) << "a connection over the limit is closed at once";
  }
  EXPECT_EQ(accepted(), 1 + kMax) << "and never reaches the device service";
  ASSERT_TRUE(b.Configure());
  EXPECT_EQ(b.NextStatus(), kConnect);
  EXPECT_EQ(a.NextStatus(), kConnect);

  const Bytes payload = RelayPattern(100000);
  ASSERT_TRUE(x.link.Send(payload));
  Bytes got;
  ASSERT_TRUE(y.link.ReadExact(payload.size(), got, 10s));
  EXPECT_TRUE(got == payload);

  a.link.Close();
  ASSERT_TRUE(WaitUntil([&] { return closed() == 2; }, 10s));
  EXPECT_EQ(b.NextStatus(), kDisconnected);
  TcpDevice c(server.tcp_port(), 0x33, 0x34);  // a's identity, on the freed place
  ASSERT_TRUE(c.Configure());
  EXPECT_EQ(c.NextStatus(), kConnect);
  EXPECT_EQ(b.NextStatus(), kConnect);
  EXPECT_TRUE(server.Running());
}

// A device the service knows: it asked for the ping packet and got it.
bool Announce(UdpDevice& d) {
  Bytes reply;
  return d.Ask(testsupport::IpPingTag(), reply) && reply.size() == 11;
}

TEST(ConnectionLimit, UdpExcessIsToldAndServedDevicesCarryOn) {
  ServerProcess server;
  ASSERT_TRUE(server.StartOnFreePorts({"-m", std::to_string(kMax)}));
  auto accepted = [&] { return CountLines(server.Log(), "[udp new device online info]"); };
  auto closed = [&] { return CountLines(server.Log(), "udp info: diconnected id:"); };
  ASSERT_TRUE(UdpServing(server.udp_port()));
  ASSERT_TRUE(WaitUntil([&] { return closed() == 1; }, 10s));

  const std::uint16_t port = server.udp_port();
  // Devices that configure as they come: proven, so none of them is closed
  // to make room for the next.
  UdpDevice x(port, 0x51, 0x52), y(port, 0x52, 0x51), a(port, 0x53, 0x54), b(port, 0x54, 0x53);
  for (UdpDevice* d : {&x, &y}) ASSERT_TRUE(Announce(*d));
  PairUdp(x, y, true);
  ASSERT_TRUE(Announce(a));
  ASSERT_TRUE(a.Configure());
  EXPECT_EQ(a.NextStatus(), kDisconnected);
  ASSERT_TRUE(Announce(b));

  UdpDevice excess(port, 0x55, 0x56);
  for (int i = 0; i < 3; ++i) {
    Bytes reply;
    ASSERT_TRUE(excess.Ask(testsupport::IpPingTag(), reply)) << "every datagram from a new address is answered";
    EXPECT_EQ(reply, kCloseNotify) << "with a close notification";
  }
  EXPECT_EQ(accepted(), 1 + kMax) << "and never reaches the device service";
  ASSERT_TRUE(b.Configure());
  EXPECT_EQ(b.NextStatus(), kConnect);
  EXPECT_EQ(a.NextStatus(), kConnect);

  const Bytes datagram = RelayPattern(1000);
  ASSERT_TRUE(x.link.Send(datagram));
  Bytes got;
  ASSERT_TRUE(y.link.Receive(got));
  EXPECT_EQ(got, datagram);

  a.Leave();
  ASSERT_TRUE(WaitUntil([&] { return closed() == 2; }, 10s));
  EXPECT_EQ(b.NextStatus(), kDisconnected);
  ASSERT_TRUE(Announce(excess)) << "a freed place is taken by the next new address";
  UdpDevice& c = excess;
  c.mac = a.mac;
  c.wants = a.wants;
  ASSERT_TRUE(c.Configure());
  EXPECT_EQ(c.NextStatus(), kConnect);
  EXPECT_EQ(b.NextStatus(), kConnect);
  EXPECT_TRUE(server.Running());
}

}  // namespace
