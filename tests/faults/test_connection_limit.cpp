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

  TcpDevice x(server.tcp_port(), 0x31, 0x32), y(server.tcp_port(), 0x32, 0x31);
  TcpDevice a(server.tcp_port(), 0x33, 0x34), b(server.tcp_port(), 0x34, 0x33);
  ASSERT_TRUE(WaitUntil([&] { return accepted() == 1 + kMax; }, 10s));
  PairTcp(x, y, true);

  for (int i = 0; i < 3; ++i) {
    TcpDeviceClient excess;
    ASSERT_TRUE(excess.Connect(server.tcp_port()));
    EXPECT_TRUE(excess.WaitClosedByPeer(5s)) << "a connection over the limit is closed at once";
  }
  EXPECT_EQ(accepted(), 1 + kMax) << "and never reaches the device service";

  const Bytes payload = RelayPattern(100000);
  ASSERT_TRUE(x.link.Send(payload));
  Bytes got;
  ASSERT_TRUE(y.link.ReadExact(payload.size(), got, 10s));
  EXPECT_TRUE(got == payload);

  a.link.Close();
  ASSERT_TRUE(WaitUntil([&] { return closed() == 2; }, 10s));
  TcpDevice c(server.tcp_port(), 0x33, 0x34);  // a's identity, on the freed place
  ASSERT_TRUE(c.Configure());
  EXPECT_EQ(c.NextStatus(), kDisconnected);
  ASSERT_TRUE(b.Configure());
  EXPECT_EQ(b.NextStatus(), kConnect);
  EXPECT_EQ(c.NextStatus(), kConnect);
  EXPECT_TRUE(server.Running());
}

}  // namespace
