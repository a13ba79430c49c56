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
#include <thread>

#include "faults_util.h"

namespace faults {
namespace {

using namespace std::chrono_literals;
using testsupport::ServerProcess;

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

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

}  // namespace
}  // namespace faults
