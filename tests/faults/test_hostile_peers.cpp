// What a hostile peer on the open internet can make the service do, against
// the real executable: each attack is bounded in the memory, log and answers
// it costs the service.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "faults_util.h"

namespace faults {
namespace {

using namespace std::chrono_literals;
using testsupport::CountLines;
using testsupport::ServerProcess;

using testsupport::RssKiB;

// A peer that sends commands and never reads the answers ("iplist:" is
// answered with 25 times its size): once its answers fill its queue the
// service stops reading it, so the peer is held back and the service's memory
// stays within the queue's bound instead of holding every answer.
TEST(HostilePeers, CommandFloodThatNeverReadsIsHeldBack) {
  ServerProcess server;
  ASSERT_TRUE(server.StartOnFreePorts({"-l", "0"}));
  const int fd = testsupport::ConnectTcp(server.tcp_port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  const long rss_before = RssKiB(server.pid());
  Bytes burst;
  for (int i = 0; i < 4096; ++i) burst = testsupport::Concat({burst, testsupport::IpListTag()});
  constexpr std::size_t kLimit = 64u << 20;  // 1.6 GiB of answers, were they all queued
  std::size_t sent = 0;
  auto last_progress = std::chrono::steady_clock::now();
  const auto deadline = last_progress + 60s;
  while (sent < kLimit && std::chrono::steady_clock::now() < deadline &&
         std::chrono::steady_clock::now() - last_progress < 2s) {
    const ssize_t n = send(fd, burst.data(), burst.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      last_progress = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  const long rss_after = RssKiB(server.pid());
  close(fd);
  // Held back: what went is what the socket buffers on the way take, and the
  // commands whose answers fit in the 1 MiB queue.
  EXPECT_LT(sent, 32u << 20) << "the peer was never held back";
#ifndef ORVEX_SANITIZER_BUILD
  EXPECT_LT(rss_after - rss_before, 24 * 1024) << "RSS grew from " << rss_before << " KiB to " << rss_after << " KiB";
#endif
  EXPECT_TRUE(server.Running());
}

Bytes Packed(const Bytes& tag, std::size_t size) {
  Bytes out;
  while (out.size() + tag.size() <= size) out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

// Datagrams that come within `wait` of each other, up to `most`.
int CountDatagrams(UdpDevice& d, std::chrono::milliseconds wait, int most = 1000) {
  int n = 0;
  Bytes got;
  while (n < most && d.link.Receive(got, wait)) ++n;
  return n;
}

// A datagram packed with 204 "iplist:" tags (1 428 bytes) from a source that
// has not sent a valid frame is answered once, not 204 times; once the source
// has proven itself it is answered as often as it asks.
TEST(HostilePeers, APackedDatagramFromAnUnprovenSourceIsAnsweredOnce) {
  ServerProcess server;
  ASSERT_TRUE(server.StartOnFreePorts({"-l", "0"}));
  ASSERT_TRUE(UdpServing(server.udp_port()));
  UdpDevice d(server.udp_port(), 0x61, 0x62);
  ASSERT_TRUE(d.link.Send(Packed(testsupport::IpListTag(), 1432)));
  EXPECT_EQ(CountDatagrams(d, 500ms), 1);
  Bytes reply;
  ASSERT_TRUE(d.Ask(testsupport::LanippFrame("10.0.0.6", 6), reply));  // a valid frame: proven
  ASSERT_TRUE(d.link.Send(Packed(testsupport::IpListTag(), 70)));
  EXPECT_EQ(CountDatagrams(d, 500ms), 10);
}

// Strangers fill the UDP table with probes from hundreds of source ports (as
// forged sources would): a device that comes next still gets a place and is
// served; strangers must not lock devices out until the daily sweep.
TEST(HostilePeers, ATableFullOfStrangersStillAdmitsADevice) {
  ServerProcess server;
  ASSERT_TRUE(server.StartOnFreePorts({"-l", "0", "-m", "100"}));
  ASSERT_TRUE(UdpServing(server.udp_port()));
  std::vector<std::unique_ptr<UdpDevice>> strangers;
  for (int i = 0; i < 300; ++i) {
    strangers.push_back(std::make_unique<UdpDevice>(server.udp_port(), 0x70, 0x71));
    ASSERT_TRUE(strangers.back()->link.Send(Bytes{}));
  }
  std::this_thread::sleep_for(300ms);
  UdpDevice device(server.udp_port(), 0x72, 0x73);
  ASSERT_TRUE(device.Configure());
  EXPECT_EQ(device.NextStatus(), kDisconnected) << "configured, waiting for its partner";
  EXPECT_TRUE(server.Running());
}

// The same over TCP: idle connections at the limit do not keep a device out.
TEST(HostilePeers, IdleConnectionsAtTheLimitStillAdmitADevice) {
  ServerProcess server;
  ASSERT_TRUE(server.StartOnFreePorts({"-l", "0", "-m", "100"}));
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(testsupport::ConnectTcp(server.tcp_port()));
  std::this_thread::sleep_for(300ms);
  TcpDevice device(server.tcp_port(), 0x74, 0x75);
  ASSERT_TRUE(device.Configure());
  EXPECT_EQ(device.NextStatus(), kDisconnected) << "configured, waiting for its partner";
  for (int fd : idle)
    if (fd >= 0) close(fd);
}

// A connection that never sends a valid frame is closed after the silence
// allowed ("unproven_silence_seconds"), noticed when the next device comes.
TEST(HostilePeers, SilentStrangersAreClosed) {
  ServerProcess server;
  testsupport::WriteFile(server.dir() + "/config.json", R"({"unproven_silence_seconds": 1})");
  ASSERT_TRUE(server.StartOnFreePorts({"-l", "0"}));
  const int stranger = testsupport::ConnectTcp(server.tcp_port());
  ASSERT_GE(stranger, 0);
  std::this_thread::sleep_for(2500ms);
  TcpDevice device(server.tcp_port(), 0x76, 0x77);
  char c;
  timeval tv{5, 0};
  setsockopt(stranger, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  EXPECT_EQ(recv(stranger, &c, 1, 0), 0) << "closed by the service";
  close(stranger);
}

// Delay reports that fail their checksum (6 log lines each with the five
// built-in servers) flood the log no further than a connection's allowance.
TEST(HostilePeers, JunkFramesCannotFloodTheLog) {
  ServerProcess server;
  ASSERT_TRUE(server.StartOnFreePorts());
  TcpDevice junk(server.tcp_port(), 0x78, 0x79);
  std::vector<testsupport::DelayEntry> entries;
  for (int i = 1; i <= 5; ++i) entries.push_back({10, "203.0.113." + std::to_string(i)});
  Bytes bad = testsupport::IpTimeFrame(entries);
  bad[12] ^= 1;
  Bytes burst;
  for (int i = 0; i < 500; ++i) burst.insert(burst.end(), bad.begin(), bad.end());
  ASSERT_TRUE(junk.link.Send(burst));
  Bytes reply;
  ASSERT_TRUE(junk.link.Send(testsupport::IpPingTag()));
  ASSERT_TRUE(junk.link.ReadFrame(reply, 10s)) << "everything before it was scanned";
  const std::string log = server.Log();
  EXPECT_LE(CountLines(log, "error:ip time package crc error"), 100);
  EXPECT_LE(CountLines(log, "]->203.0.113."), 100);
  EXPECT_GE(CountLines(log, "error:ip time package crc error"), 10);
}

}  // namespace
}  // namespace faults
