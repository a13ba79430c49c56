// A second service on the UDP port of a running one fails to start, as on a
// port held by any other socket, and leaves the first serving; once the first
// is killed, its port is free again.
#include <gtest/gtest.h>

#include <string>

#include "support/device_client.h"
#include "support/support.h"

using namespace std::chrono_literals;
using testsupport::ServerProcess;

TEST(UdpPortInUse, ASecondServiceOnTheUdpPortFailsToStart) {
  ServerProcess first;
  ASSERT_TRUE(first.StartOnFreePorts({"-d", "0"}));
  ASSERT_TRUE(testsupport::WaitUdpServing(first.udp_port(), 10s));

  ServerProcess second;
  const std::string tcp_port = std::to_string(testsupport::FreePort());
  ASSERT_TRUE(second.Start({"-p", tcp_port, "-u", std::to_string(first.udp_port()), "-d", "0"}));
  EXPECT_GE(second.WaitExit(30s), 0) << "the second service still runs";
  EXPECT_NE(second.Stdout().find("Bind SOCKET Fail"), std::string::npos) << second.Stdout();
  EXPECT_TRUE(first.Running());
  EXPECT_TRUE(testsupport::WaitUdpServing(first.udp_port(), 5s));

  first.Kill();
  ServerProcess third;
  ASSERT_TRUE(third.Start({"-p", tcp_port, "-u", std::to_string(first.udp_port()), "-d", "0"}));
  EXPECT_TRUE(testsupport::WaitUdpServing(first.udp_port(), 20s)) << third.Stdout();
}
