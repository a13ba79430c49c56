// WriteIov, the TCP server's only write: what it leaves in the iovec is
// exactly what the socket did not take, which the server then queues.
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>

#include "net/tcp_server_impl.h"

namespace {

class WriteIovTest : public ::testing::Test {
 protected:
  int fds[2] = {-1, -1};

  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    int small = 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  }
  void TearDown() override {
    for (int& fd : fds) net::CloseFd(fd);
  }

  std::string ReadAll() {
    std::string got;
    char buf[65536];
    for (int i = 0; i < 100000; ++i) {
      ssize_t n = read(fds[1], buf, sizeof(buf));
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

  static std::string Left(const iovec* iov, int count) {
    std::string left;
    for (int i = 0; i < count; ++i) left.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    return left;
  }
};

TEST_F(WriteIovTest, AllTakenLeavesNothing) {
  std::string a = "abc", b = "defg";
  iovec iov[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
  int err = -1;
  EXPECT_EQ(net::WriteIov(fds[0], iov, 2, err), 7u);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(Left(iov, 2), "");
  EXPECT_EQ(ReadAll(), "abcdefg");
}

// A full socket: whatever the split between the entries, the bytes taken
// followed by the bytes left are the bytes given, once each.
TEST_F(WriteIovTest, FullSocketLeavesExactlyTheRest) {
  struct Case {
    std::size_t first, second;
  };
  for (const Case& k : {Case{1, 4 << 20}, Case{3000, 4 << 20}, Case{4 << 20, 10}}) {
    std::string a(k.first, 'a'), b(k.second, 'b');
    for (std::size_t i = 0; i < a.size(); i += 7) a[i] = static_cast<char>('0' + i % 10);
    for (std::size_t i = 0; i < b.size(); i += 5) b[i] = static_cast<char>('A' + i % 26);
    iovec iov[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
    int err = -1;
    const std::size_t written = net::WriteIov(fds[0], iov, 2, err);
    EXPECT_EQ(err, EAGAIN) << k.first;
    const std::string left = Left(iov, 2);
    EXPECT_EQ(written + left.size(), a.size() + b.size()) << k.first;
    EXPECT_EQ(ReadAll() + left, a + b) << k.first;
  }
}

TEST_F(WriteIovTest, ClosedPeerIsAnError) {
  net::CloseFd(fds[1]);
  std::string a = "abc";
  iovec iov{a.data(), a.size()};
  int err = 0;
  EXPECT_EQ(net::WriteIov(fds[0], &iov, 1, err), 0u);
  EXPECT_EQ(err, EPIPE);
  EXPECT_EQ(Left(&iov, 1), "abc");
}

}  // namespace
