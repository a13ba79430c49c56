// A device's last datagram and its close notification, sent back to back:
// the service must not handle them out of order, or the last datagram would
// open a new connection for an address that has just said goodbye; that
// connection would live on for a day, counted, and paired with whoever it names.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "faults_util.h"

using namespace faults;
using testsupport::CountLines;
using testsupport::ServerProcess;
using testsupport::WaitUntil;

namespace {

TEST(UdpGoodbyeOrder, TheLastDatagramBeforeTheGoodbyeOpensNothing) {
  // Both datagrams that end a connection: the close notification, and one
  // over the size limit (the service closes and tells the peer).
  const struct {
    const char* name;
    Bytes goodbye;
  } goodbyes[] = {{"close notification", kCloseNotify}, {"oversized datagram", RelayPattern(1433)}};
  for (const auto& g : goodbyes) {
    SCOPED_TRACE(g.name);
    ServerProcess server;
    // A receive buffer that holds the whole burst: no datagram is lost on the way.
    ASSERT_TRUE(server.StartOnFreePorts({"-b", "4194304", "-t", "16"}));
    const std::uint16_t port = server.udp_port();
    ASSERT_TRUE(UdpServing(port));
    constexpr int kDevices = 1000;
    std::vector<std::unique_ptr<UdpDevice>> devices;
    for (int i = 0; i < kDevices; ++i) {
      devices.push_back(std::make_unique<UdpDevice>(port, static_cast<std::uint8_t>(i), 0xEE));
      Bytes reply;
      ASSERT_TRUE(devices.back()->Ask(testsupport::IpPingTag(), reply)) << "device " << i << " joins";
    }
    auto closed = [&] { return CountLines(server.Log(), "udp info: diconnected id:"); };
    const int closed_before = closed();
    // Each device: one more datagram, then its goodbye at once. Threads that
    // only burn processor time meanwhile get the service's workers preempted
    // between reading a datagram and handling it, where the two can swap.
    std::atomic<bool> burning{true};
    std::vector<std::thread> burners;
    for (int i = 0; i < 4; ++i)
      burners.emplace_back([&] {
        while (burning.load(std::memory_order_relaxed)) {
        }
      });
    for (auto& d : devices) {
      ASSERT_TRUE(d->link.Send(testsupport::IpListTag()));
      ASSERT_TRUE(d->link.Send(g.goodbye));
    }
    const bool all_closed = WaitUntil([&] { return closed() >= closed_before + kDevices; }, 30s);
    burning = false;
    for (auto& t : burners) t.join();
    ASSERT_TRUE(all_closed) << closed() - closed_before << " closed; datagrams the kernel dropped: "
                            << testsupport::UdpDrops(port);
    std::this_thread::sleep_for(300ms);
    // A newcomer counts the connections left: only itself.
    UdpDevice newcomer(port, 0xFE, 0xFF);
    Bytes reply;
    ASSERT_TRUE(newcomer.Ask(Bytes{}, reply));
    const std::string log = server.Log();
    const std::string last = log.substr(log.rfind("[udp new device online info]"));
    EXPECT_NE(last.find("total online device : 1\n"), std::string::npos) << last.substr(0, last.find('\n'));
    EXPECT_EQ(closed(), closed_before + kDevices) << "no connection came back to be closed again";
    EXPECT_EQ(testsupport::UdpDrops(port), 0) << "the burst was not meant to overflow the service";
  }
}

}  // namespace
