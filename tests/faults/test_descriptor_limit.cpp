// The service at its open-file limit: connections keep arriving that it has no
// descriptor for. The accept loop must drop them instead of spinning on
// EMFILE, and accept again once descriptors are free.
#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "faults_util.h"

using namespace faults;
using testsupport::CountLines;
using testsupport::CpuSeconds;
using testsupport::OpenDescriptorCount;
using testsupport::ServerProcess;
using testsupport::TcpDeviceClient;
using testsupport::WaitUntil;

namespace {

constexpr int kLimit = 64;

// Descriptor numbers below the limit that `pid` can still open. Inherited
// descriptors above the limit count as open but take no number it could use.
int FreeNumbers(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int used = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.' && std::atoi(e->d_name) < kLimit) ++used;
  closedir(d);
  return kLimit - used;
}

// Clients the service has closed: it took them with its spare descriptor and dropped them.
std::size_t CountDropped(std::vector<TcpDeviceClient>& clients, std::vector<bool>& dropped) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (!dropped[i] && clients[i].WaitClosedByPeer(0ms)) dropped[i] = true;
    if (dropped[i]) ++n;
  }
  return n;
}

TEST(DescriptorLimit, AcceptingAtTheLimitNeitherSpinsNorStopsForGood) {
  ServerProcess::Options options;
  options.open_file_limit = kLimit;
  ServerProcess server(options);
  ASSERT_TRUE(server.StartOnFreePorts({"-q", "512"}));
  const pid_t pid = server.pid();
  ASSERT_TRUE(WaitUntil([&] { return CountLines(server.Log(), "info: diconnected id:") == 1; }, 10s));
  ASSERT_TRUE(UdpServing(server.udp_port()));  // its descriptors are open too
  EXPECT_EQ(CountLines(server.Log(), "warn: open-file limit 64 is below"), 1) << "the low limit is reported";
  const int idle_fds = OpenDescriptorCount(pid);
  ASSERT_GT(idle_fds, 0);
  ASSERT_GT(FreeNumbers(pid), 20);

  std::vector<TcpDeviceClient> held;  // accepted connections kept open across rounds
  std::uint8_t next_mac = 0x10;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // More connections than the service has descriptors for.
    const int room = FreeNumbers(pid);
    const std::size_t attempts = static_cast<std::size_t>(room) + 30;
    std::vector<TcpDeviceClient> clients(attempts);
    std::vector<bool> dropped(attempts, false);
    for (auto& c : clients) ASSERT_TRUE(c.Connect(server.tcp_port()));
    ASSERT_TRUE(WaitUntil([&] { return CountDropped(clients, dropped) == attempts - room; }, 20s))
        << CountDropped(clients, dropped) << " of " << attempts << " dropped, room for " << room;
    EXPECT_TRUE(WaitUntil([&] { return FreeNumbers(pid) == 0; }, 5s)) << "the spare is taken again";
    for (std::size_t i = 0; i < attempts; ++i)
      if (!dropped[i]) held.push_back(std::move(clients[i]));

    // At the limit, new connections keep coming: each is dropped, and the
    // service does not burn a processor on the ones still queued.
    const double cpu_before = CpuSeconds(pid);
    std::vector<TcpDeviceClient> late(100);
    for (auto& c : late) {
      ASSERT_TRUE(c.Connect(server.tcp_port()));
      std::this_thread::sleep_for(20ms);
    }
    const double cpu_used = CpuSeconds(pid) - cpu_before;
    for (auto& c : late) EXPECT_TRUE(c.WaitClosedByPeer(5s));
    // Dropping 100 connections costs a few milliseconds; looping on the
    // accept that fails before it looks at the queue costs a tenth of a
    // processor and more.
    EXPECT_LT(cpu_used, 0.1) << "processor seconds used in about 2 s at the limit";
    EXPECT_TRUE(server.Running());

    // Free ten descriptors: the service accepts and serves again.
    for (int i = 0; i < 10; ++i) held.pop_back();
    ASSERT_TRUE(WaitUntil([&] { return FreeNumbers(pid) == 10; }, 10s));
    TcpDevice x(server.tcp_port(), next_mac, static_cast<std::uint8_t>(next_mac + 1));
    TcpDevice y(server.tcp_port(), static_cast<std::uint8_t>(next_mac + 1), next_mac);
    next_mac += 2;
    PairTcp(x, y, true);
    const Bytes payload = RelayPattern(64 * 1024);
    ASSERT_TRUE(x.link.Send(payload));
    Bytes got;
    ASSERT_TRUE(y.link.ReadExact(payload.size(), got, 10s));
    EXPECT_EQ(got, payload);
    x.link.Close();
    y.link.Close();
    ASSERT_TRUE(WaitUntil([&] { return FreeNumbers(pid) == 10; }, 10s));
  }

  held.clear();
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount(pid) == idle_fds; }, 10s))
      << OpenDescriptorCount(pid) << " descriptors open, " << idle_fds << " when idle";
  EXPECT_TRUE(server.Running());
}

}  // namespace
