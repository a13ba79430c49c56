// A second service on the TCP or the UDP port of a running one fails to
// start, as on a port held by any other socket, and leaves the first serving;
// once the first is killed, its port is free again. Both servers set
// SO_REUSEPORT, so without the port's lock the second would share the port.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "support/device_client.h"
#include "support/support.h"

using namespace std::chrono_literals;
using testsupport::ServerProcess;

namespace {

struct SharedPort {
  const char* name;
  bool tcp;  // the TCP port is the shared one, else the UDP port
};

class PortInUse : public ::testing::TestWithParam<SharedPort> {
 protected:
  // The options of a service on the first's shared port and a free other one.
  std::vector<std::string> OnTheSharedPort(const ServerProcess& first, const std::string& free_port) const {
    const std::string shared = std::to_string(GetParam().tcp ? first.tcp_port() : first.udp_port());
    return {"-p", GetParam().tcp ? shared : free_port, "-u", GetParam().tcp ? free_port : shared, "-d", "0"};
  }
  static bool Serving(const ServerProcess& service) {
    if (!testsupport::WaitUdpServing(service.udp_port(), 10s)) return false;
    const int fd = testsupport::ConnectTcp(service.tcp_port(), 5s);
    if (fd < 0) return false;
    close(fd);
    return true;
  }
};

TEST_P(PortInUse, ASecondServiceOnThePortFailsToStart) {
  ServerProcess first;
  ASSERT_TRUE(first.StartOnFreePorts({"-d", "0"}));
  ASSERT_TRUE(Serving(first));

  ServerProcess second;
  const std::string free_port = std::to_string(testsupport::FreePort());
  ASSERT_TRUE(second.Start(OnTheSharedPort(first, free_port)));
  EXPECT_GE(second.WaitExit(30s), 0) << "the second service still runs";
  EXPECT_NE(second.Stdout().find("Bind SOCKET Fail"), std::string::npos) << second.Stdout();
  EXPECT_TRUE(first.Running());
  EXPECT_TRUE(Serving(first));

  const std::vector<std::string> again = OnTheSharedPort(first, free_port);
  first.Kill();
  ServerProcess third;
  ASSERT_TRUE(third.Start(again));
  const std::uint16_t shared = static_cast<std::uint16_t>(std::stoi(GetParam().tcp ? again[1] : again[3]));
  if (GetParam().tcp) {
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          const int fd = testsupport::ConnectTcp(shared, 200ms);
          if (fd >= 0) close(fd);
          return fd >= 0;
        },
        20s))
        << third.Stdout();
  } else {
    EXPECT_TRUE(testsupport::WaitUdpServing(shared, 20s)) << third.Stdout();
  }
}

INSTANTIATE_TEST_SUITE_P(Ports, PortInUse, ::testing::Values(SharedPort{"tcp", true}, SharedPort{"udp", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
