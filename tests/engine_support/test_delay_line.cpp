// The delay line: a TCP forwarder on loopback that holds every byte a fixed
// time, passes closes and resets on after the bytes before them, and buffers
// only so much per direction.
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/delay_line.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::DelayLine;
using testsupport::WaitUntil;
using Clock = std::chrono::steady_clock;

// A socket descriptor, closed with its owner.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd& operator=(Fd&&) = delete;
};

// Every blocking call of a test socket gives up after a while.
void BoundWaits(int fd, std::chrono::seconds limit = 10s) {
  const timeval tv{static_cast<time_t>(limit.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// The far end of the line: a listener on a loopback port the kernel picked.
class Target {
 public:
  Target() : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(listener_.fd, 64);
    socklen_t length = sizeof(addr);
    getsockname(listener_.fd, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    BoundWaits(listener_.fd);
  }
  std::uint16_t port() const { return port_; }
  Fd Accept() {
    Fd accepted(accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC));
    BoundWaits(accepted.fd);
    return accepted;
  }

 private:
  Fd listener_;
  std::uint16_t port_ = 0;
};

// A connection through the line: its client end and the end the target accepted.
struct Link {
  Fd client, target;
  bool ok() const { return client.fd >= 0 && target.fd >= 0; }
};

Link Through(const DelayLine& line, Target& target) {
  Fd client(testsupport::ConnectTcp(line.port()));
  BoundWaits(client.fd);
  return {std::move(client), target.Accept()};
}

std::string Pattern(std::size_t n, unsigned seed) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 131 + (i >> 12) + seed) & 0xff);
  return bytes;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Up to `n` bytes: fewer when the stream ended, failed or stayed silent too long.
std::string Receive(int fd, std::size_t n) {
  std::string bytes(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = recv(fd, bytes.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  bytes.resize(got);
  return bytes;
}

// How the stream ends after what was read: 0 for a close, the errno of a
// failure (ECONNRESET for a reset), or -1 when more bytes came instead.
int EndOf(int fd) {
  char byte = 0;
  const ssize_t r = recv(fd, &byte, 1, 0);
  return r == 0 ? 0 : r < 0 ? errno : -1;
}

// Sends `bytes` from one end while the other reads them: what came, and when the first byte did.
struct Carried {
  std::string bytes;
  Clock::duration first_after{};
};

Carried Carry(int from, int to, const std::string& bytes) {
  Carried carried;
  const Clock::time_point start = Clock::now();
  std::thread writer([&] { SendAll(from, bytes); });
  carried.bytes = Receive(to, 1);
  carried.first_after = Clock::now() - start;
  carried.bytes += Receive(to, bytes.size() - carried.bytes.size());
  writer.join();
  return carried;
}

void ResetWhenClosed(int fd) {
  const linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
}

class DelayLineAt : public ::testing::TestWithParam<std::chrono::milliseconds> {};

TEST_P(DelayLineAt, CarriesBothWaysWholeInOrderNoSoonerThanItsDelay) {
  Target target;
  DelayLine line(target.port(), GetParam());
  ASSERT_TRUE(line.ok());
  Link link = Through(line, target);
  ASSERT_TRUE(link.ok());
  const std::string out = Pattern(3u << 20, 1), back = Pattern(1u << 20, 2);
  const Carried there = Carry(link.client.fd, link.target.fd, out);
  const Carried here = Carry(link.target.fd, link.client.fd, back);
  EXPECT_TRUE(there.bytes == out) << there.bytes.size() << " of " << out.size() << " bytes, or others";
  EXPECT_TRUE(here.bytes == back) << here.bytes.size() << " of " << back.size() << " bytes, or others";
  EXPECT_GE(there.first_after, GetParam());
  EXPECT_GE(here.first_after, GetParam());
}

// Eight connections at once, each with its own streams both ways: nothing
// crosses from one to another, nothing is lost or doubled.
TEST_P(DelayLineAt, KeepsConnectionsApart) {
  Target target;
  DelayLine line(target.port(), GetParam());
  std::vector<Link> links;
  for (int i = 0; i < 8; ++i) links.push_back(Through(line, target));
  EXPECT_EQ(line.open_connections(), 8);
  std::vector<std::thread> streams;
  std::atomic<int> whole{0};
  for (unsigned i = 0; i < links.size(); ++i) {
    streams.emplace_back([&, i] {
      whole += Carry(links[i].client.fd, links[i].target.fd, Pattern(256u << 10, i)).bytes == Pattern(256u << 10, i);
    });
    streams.emplace_back([&, i] {
      whole += Carry(links[i].target.fd, links[i].client.fd, Pattern(64u << 10, 100 + i)).bytes ==
               Pattern(64u << 10, 100 + i);
    });
  }
  for (auto& stream : streams) stream.join();
  EXPECT_EQ(whole, 16);
}

// A close is a FIN that follows the bytes before it, one delay after it was
// sent; the other way stays open until its own close, and the line then lets
// the connection go.
TEST_P(DelayLineAt, PassesACloseAfterTheBytesBeforeIt) {
  Target target;
  DelayLine line(target.port(), GetParam());
  Link link = Through(line, target);
  ASSERT_TRUE(link.ok());
  ASSERT_TRUE(SendAll(link.client.fd, "last words"));
  const Clock::time_point closed = Clock::now();
  shutdown(link.client.fd, SHUT_WR);
  EXPECT_EQ(Receive(link.target.fd, 10), "last words");
  EXPECT_EQ(EndOf(link.target.fd), 0);
  EXPECT_GE(Clock::now() - closed, GetParam());
  ASSERT_TRUE(SendAll(link.target.fd, "an answer"));
  EXPECT_EQ(Receive(link.client.fd, 9), "an answer");
  shutdown(link.target.fd, SHUT_WR);
  EXPECT_EQ(EndOf(link.client.fd), 0);
  EXPECT_TRUE(WaitUntil([&] { return line.open_connections() == 0; }, 5s));
}

INSTANTIATE_TEST_SUITE_P(Delays, DelayLineAt, ::testing::Values(0ms, 60ms),
                         [](const auto& info) { return std::to_string(info.param.count()) + "ms"; });

struct ResetCase {
  const char* name;
  bool from_client;
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class DelayLineReset : public ::testing::TestWithParam<ResetCase> {};

// A reset reaches the other side as a reset, after the bytes sent before it.
TEST_P(DelayLineReset, PassesAResetAfterTheBytesBeforeIt) {
  Target target;
  DelayLine line(target.port(), 30ms);
  Link link = Through(line, target);
  ASSERT_TRUE(link.ok());
  Fd& resetting = GetParam().from_client ? link.client : link.target;
  const int other = GetParam().from_client ? link.target.fd : link.client.fd;
  ASSERT_TRUE(SendAll(resetting.fd, "before the reset"));
  ResetWhenClosed(resetting.fd);
  close(resetting.fd);
  resetting.fd = -1;
  EXPECT_EQ(Receive(other, 16), "before the reset");
  EXPECT_EQ(EndOf(other), ECONNRESET);
  EXPECT_TRUE(WaitUntil([&] { return line.open_connections() == 0; }, 5s));
}

INSTANTIATE_TEST_SUITE_P(Sides, DelayLineReset,
                         ::testing::Values(ResetCase{"client", true}, ResetCase{"target", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DelayLine, ResetsTheClientWhenTheTargetRefuses) {
  // A port bound but not listening: it refuses, and no one else takes it meanwhile.
  Fd refusing(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(addr);
  ASSERT_EQ(bind(refusing.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  getsockname(refusing.fd, reinterpret_cast<sockaddr*>(&addr), &length);
  DelayLine line(ntohs(addr.sin_port), 20ms);
  Fd client(testsupport::ConnectTcp(line.port()));
  BoundWaits(client.fd);
  EXPECT_EQ(EndOf(client.fd), ECONNRESET);
  EXPECT_TRUE(WaitUntil([&] { return line.open_connections() == 0; }, 5s));
}

// With the target not reading, the line takes no more than its bound (plus
// what the kernel buffers): the client's writes stop. Once the target reads,
// everything arrives, whole.
TEST(DelayLine, StopsReadingAFullDirectionUntilItDrains) {
  constexpr std::size_t kBound = 1u << 20, kCap = 256u << 20;
  Target target;
  DelayLine line(target.port(), 10ms, kBound);
  Link link = Through(line, target);
  ASSERT_TRUE(link.ok());
  BoundWaits(link.client.fd, 1s);  // a write that waits this long means the line holds back
  const std::string block = Pattern(64u << 10, 7);
  std::size_t written = 0;
  for (ssize_t n = 1; written < kCap && n > 0; written += n > 0 ? static_cast<std::size_t>(n) : 0) {
    const std::size_t at = written % block.size();
    n = send(link.client.fd, block.data() + at, block.size() - at, MSG_NOSIGNAL);
  }
  EXPECT_LT(written, 64u << 20) << "the line kept reading past its bound";
  std::size_t checked = 0;
  for (std::string got; checked < written; checked += got.size()) {
    got = Receive(link.target.fd, std::min(block.size() - checked % block.size(), written - checked));
    if (got.empty() || got != block.substr(checked % block.size(), got.size())) break;
  }
  EXPECT_EQ(checked, written);
}

// Figures for whoever drives the cluster's relays through the line; printed, never asserted.
TEST(DelayLine, PrintsItsThroughputAt0And75Ms) {
#ifdef ORVEX_SANITIZER_BUILD
  constexpr std::size_t kTotal = 32u << 20;
#else
  constexpr std::size_t kTotal = 128u << 20;
#endif
  const std::string block = Pattern(1u << 20, 9);
  for (const auto delay : {0ms, 75ms}) {
    Target target;
    DelayLine line(target.port(), delay);
    Link link = Through(line, target);
    ASSERT_TRUE(link.ok());
    const Clock::time_point start = Clock::now();
    std::thread writer([&] {
      for (std::size_t sent = 0; sent < kTotal && SendAll(link.client.fd, block);) sent += block.size();
    });
    std::size_t got = 0;
    for (std::string chunk; got < kTotal && !(chunk = Receive(link.target.fd, block.size())).empty();)
      got += chunk.size();
    writer.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(got, kTotal);
    std::printf("delay line at %lld ms: %zu MiB in %.2f s, %.0f MB/s\n", static_cast<long long>(delay.count()),
                kTotal >> 20, seconds, static_cast<double>(got) / seconds / 1e6);
  }
}

}  // namespace
