// The real executable, started in a temporary directory on free ports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "support/device_client.h"
#include "support/support.h"

using namespace std::chrono_literals;
using testsupport::CountLines;
using testsupport::ServerProcess;
using testsupport::TcpDeviceClient;
using testsupport::WaitUntil;

namespace {

TEST(ServiceProcess, DevicesGetARecordEachAndEveryRecordIsFreed) {
  ServerProcess server;
  ASSERT_TRUE(server.StartOnFreePorts());
  constexpr int kDevices = 50;
  {
    // The clients live in this block only: leaving it destroys them, and the wait that follows
    // expects the disconnect lines this causes.
    std::vector<TcpDeviceClient> devices(kDevices);
    for (auto& d : devices) ASSERT_TRUE(d.Connect(server.tcp_port()));
    // A connect can succeed as soon as the kernel completes the handshake, before the service has
    // handled the connection, so the arrivals are awaited in the log while the clients are still
    // open.
    ASSERT_TRUE(WaitUntil([&] { return CountLines(server.Log(), "info: new device online") == kDevices + 1; }, 10s));
  }
  // +1: the probe connection StartOnFreePorts made.
  ASSERT_TRUE(WaitUntil([&] { return CountLines(server.Log(), "info: diconnected id:") == kDevices + 1; }, 10s));
  // Taken before the next client connects, so the counts made on this copy stay at 51.
  std::string log = server.Log();
  EXPECT_EQ(CountLines(log, "(OnClose) sigle device offline notification : 00:00:00:00:00:00"), kDevices + 1);
  // Every connection is gone: the next device is alone (it counts itself).
  TcpDeviceClient last;
  ASSERT_TRUE(last.Connect(server.tcp_port()));
  ASSERT_TRUE(WaitUntil([&] { return CountLines(server.Log(), "info: new device online") == kDevices + 2; }, 10s));
  std::string after = server.Log();
  // The newest arrival line is the one from `last`. Cutting at its line end and then from "total"
  // leaves just the counter; both offsets are measured from the start of last_accept, so they fit
  // the cut line too.
  std::string last_accept = after.substr(after.rfind("info: new device online"));
  EXPECT_EQ(last_accept.substr(0, last_accept.find('\n')).substr(last_accept.find("total")),
            "total online device : 1");
  EXPECT_NE(log.find("info: TCP KeepAlive Interval: 5000 ms"), std::string::npos);
  EXPECT_NE(log.find("info: TCP KeepAlive : 15000 ms"), std::string::npos);
  EXPECT_TRUE(server.Running());
}

TEST(ServiceProcess, OneDeviceCountsItselfOnArrivalAndDeparture) {
  ServerProcess server;
  ASSERT_TRUE(server.StartOnFreePorts());
  // The probe connection from StartOnFreePorts has to be gone first, or the device could be
  // counted together with it and the total would read 2.
  ASSERT_TRUE(WaitUntil([&] { return CountLines(server.Log(), "info: diconnected id:") == 1; }, 10s));
  TcpDeviceClient d;
  ASSERT_TRUE(d.Connect(server.tcp_port()));
  d.Close();
  ASSERT_TRUE(WaitUntil([&] { return CountLines(server.Log(), "info: diconnected id:") == 2; }, 10s));
  std::string log = server.Log();
  // A departure also reads 1, not 0: the connection that is leaving is still in the count.
  EXPECT_EQ(CountLines(log, ",total online device : 1"), 4);  // two arrivals and two departures
}

TEST(ServiceProcess, AThousandConnectionsAtOnce) {
  ServerProcess server;
  // Logging is off here, so unlike the tests above this one judges by the sockets and not by log
  // lines. The listen queue asked for is longer than the 1000 connections.
  ASSERT_TRUE(server.StartOnFreePorts({"-q", "2048", "-l", "0"}));
  constexpr int kDevices = 1000;
  // The loop over silence checks takes every 97th device, 0 to 970: 11 samples, so waits of 10 ms
  // each add up to about 0.1 s instead of 10 s.
  std::vector<TcpDeviceClient> devices(kDevices);
  for (auto& d : devices) ASSERT_TRUE(d.Connect(server.tcp_port()));
  // Each is served: the service keeps them open (a reset would show as a readable end of stream).
  for (int i = 0; i < kDevices; i += 97) EXPECT_TRUE(devices[i].ExpectSilence(10ms));
  devices.clear();
  EXPECT_TRUE(server.Running());
  TcpDeviceClient after;
  EXPECT_TRUE(after.Connect(server.tcp_port()));
}

TEST(ServiceProcess, TcpPortInUseEndsWithStatus1AndNoUdpSocket) {
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port in addr is still 0, so the kernel picks a free one; getsockname below reads back
  // which.
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof(addr);
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string port = std::to_string(ntohs(addr.sin_port));
  ServerProcess server;
  // Start and not StartOnFreePorts, which would choose its own port and retry. The UDP side gets
  // the same number, which a TCP holder does not block.
  ASSERT_TRUE(server.Start({"-p", port, "-u", port}));
  // A crash cannot pass for this status: WaitExit gives 128 plus the signal number for one, and -1
  // on a time-out.
  EXPECT_EQ(server.WaitExit(10s), 1);
  EXPECT_EQ(server.Stdout(), "Bind SOCKET Fail\n");
  close(holder);
}

TEST(ServiceProcess, UdpPortInUseStopsTcpAndEndsWithStatus0) {
  int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string udp = std::to_string(ntohs(addr.sin_port));
  // TCP needs a free port here so that the one bind failure comes from UDP. The message is the
  // same as for TCP; the exit status, 0 and not 1, tells the two cases apart.
  std::string tcp = std::to_string(testsupport::FreePort());
  ServerProcess server;
  ASSERT_TRUE(server.Start({"-p", tcp, "-u", udp}));
  EXPECT_EQ(server.WaitExit(10s), 0);
  EXPECT_EQ(server.Stdout(), "Bind SOCKET Fail\n");
  close(holder);
}

TEST(ServiceProcess, ListensOnTcpAndUdp) {
  ServerProcess server;
  ASSERT_TRUE(server.StartOnFreePorts());
  // The UDP port is taken by the service (no SO_REUSEPORT here, so binding
  // fails). UDP starts just after TCP, so give it a moment.
  int probe = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // StartOnFreePorts uses one number for both protocols, so this equals tcp_port().
  addr.sin_port = htons(server.udp_port());
  EXPECT_TRUE(WaitUntil([&] { return bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0; }, 5s));
  close(probe);
}

}  // namespace
