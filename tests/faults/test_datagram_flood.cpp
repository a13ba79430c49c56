// A datagram flood from many source ports on several loopback addresses: the
// service keeps answering, and once the flooders say goodbye its table is
// empty again and a new pair is served.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "faults_util.h"

using namespace faults;
using testsupport::CountLines;
using testsupport::ServerProcess;
using testsupport::WaitUntil;

namespace {

// A socket on `host` (any 127.x address), connected to the service.
int FloodSocket(const std::string& host, std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  inet_pton(AF_INET, host.c_str(), &local.sin_addr);
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  remote.sin_port = htons(port);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

TEST(DatagramFlood, ManySourcePortsThenTheTableEmptiesAgain) {
  ServerProcess server;
  ASSERT_TRUE(server.StartOnFreePorts());
  const std::uint16_t port = server.udp_port();
  ASSERT_TRUE(UdpServing(port));
  // The flood rolls the log over: count in all of it.
  auto accepted = [&] { return CountLines(server.AllLogs(), "[udp new device online info]"); };
  auto closed = [&] { return CountLines(server.AllLogs(), "udp info: diconnected id:"); };

  // A pair relaying before, during and after the flood.
  UdpDevice x(port, 0x71, 0x72), y(port, 0x72, 0x71);
  PairUdp(x, y, true);

  constexpr int kAddresses = 16, kPortsEach = 16, kThreads = 4, kRounds = 400;
  std::vector<int> sockets;
  for (int a = 0; a < kAddresses; ++a)
    for (int p = 0; p < kPortsEach; ++p) {
      int fd = FloodSocket("127.0.0." + std::to_string(10 + a), port);
      ASSERT_GE(fd, 0);
      sockets.push_back(fd);
    }
  std::atomic<bool> flooding{true};
  std::vector<std::thread> flooders;
  for (int t = 0; t < kThreads; ++t) {
    flooders.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      std::uint8_t sink[2048];
      for (int round = 0; round < kRounds && flooding; ++round) {
        for (std::size_t i = static_cast<std::size_t>(t); i < sockets.size(); i += kThreads) {
          Bytes d;
          switch (rng() % 5) {
            case 0: d = testsupport::IpPingTag(); break;              // answered
            case 1: break;                                              // probe, answered
            case 2: d = RelayPattern(1433 + rng() % 600, rng()); break; // oversized
            default: d = RelayPattern(1 + rng() % 1432, rng()); break;  // junk to scan
          }
          send(sockets[i], d.data(), d.size(), 0);
          while (recv(sockets[i], sink, sizeof(sink), 0) >= 0) {
          }
        }
      }
    });
  }
  // The service keeps relaying for the pair while the flood runs.
  int relayed = 0;
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (int i = 0; i < 200 && std::chrono::steady_clock::now() < until; ++i) {
    const Bytes datagram = RelayPattern(500, static_cast<std::size_t>(i) << 10);
    Bytes got;
    if (x.link.Send(datagram) && y.link.Receive(got, 1s) && got == datagram) ++relayed;
  }
  // The flood goes on until every source port has become a connection (a
  // fast pair is done long before), within its rounds and 20 s.
  for (int i = 0; i < 100 && accepted() < kAddresses * kPortsEach; ++i) std::this_thread::sleep_for(200ms);
  flooding = false;
  for (auto& t : flooders) t.join();
  EXPECT_GT(relayed, 0) << "the pair was served during the flood";
  EXPECT_GE(accepted(), kAddresses * kPortsEach) << "every source port became a connection";
  EXPECT_TRUE(server.Running());

  // Every flooder says goodbye; the kernel may drop some of those under load,
  // so an address still counted is told again (a second notification from an
  // address already gone opens and closes a connection at once).
  for (int attempt = 0; attempt < 5; ++attempt) {
    for (int fd : sockets) {
      send(fd, kCloseNotify.data(), kCloseNotify.size(), 0);
      std::this_thread::sleep_for(100us);
    }
    if (WaitUntil([&] { return accepted() == closed() + 2; }, 5s)) break;  // + x and y
  }
  EXPECT_EQ(accepted(), closed() + 2) << "every flood connection is gone again";
  for (int fd : sockets) close(fd);

  // The pair was never disturbed, and a new pair is served.
  const Bytes datagram = RelayPattern(1432, 99);
  Bytes got;
  ASSERT_TRUE(y.link.Send(datagram));
  ASSERT_TRUE(x.link.Receive(got, 5s));
  EXPECT_EQ(got, datagram);
  UdpDevice a(port, 0x73, 0x74), b(port, 0x74, 0x73);
  PairUdp(a, b, true);
  EXPECT_TRUE(server.Running());
}

}  // namespace
