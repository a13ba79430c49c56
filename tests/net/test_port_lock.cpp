// The port lock: one holder per protocol and port in the network namespace,
// freed when the holder closes it or dies; and the servers that take it.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "net/port_lock.h"
#include "net/tcp_server.h"
#include "net/udp_server.h"
#include "support/device_client.h"
#include "support/support.h"

namespace {

TEST(PortLock, OneHolderPerProtocolAndPort) {
  const std::uint16_t port = testsupport::FreePort();
  net::PortLock first;
  ASSERT_TRUE(first.Acquire("udp", port));
  EXPECT_TRUE(first.held());

  net::PortLock second;
  errno = 0;
  EXPECT_FALSE(second.Acquire("udp", port));
  EXPECT_EQ(errno, EADDRINUSE);
  EXPECT_FALSE(second.held());

  // Another protocol or port is another lock.
  net::PortLock other_protocol, other_port;
  EXPECT_TRUE(other_protocol.Acquire("tcp", port));
  EXPECT_TRUE(other_port.Acquire("udp", static_cast<std::uint16_t>(port + 1)));

  first.Release();
  EXPECT_FALSE(first.held());
  EXPECT_TRUE(second.Acquire("udp", port));
  // Taken again elsewhere, the old lock is let go.
  EXPECT_TRUE(second.Acquire("udp", static_cast<std::uint16_t>(port + 2)));
  EXPECT_TRUE(first.Acquire("udp", port));
}

// A process that holds the lock and dies leaves it free: the kernel closes its socket.
TEST(PortLock, DiesWithItsHolder) {
  const std::uint16_t port = testsupport::FreePort();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    net::PortLock held;
    const char ok = held.Acquire("udp", port) ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    pause();  // until killed
    _exit(0);
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, 'y');
  net::PortLock lock;
  EXPECT_FALSE(lock.Acquire("udp", port));
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(lock.Acquire("udp", port));
}

// Each server type with a listener that does nothing, and how to tell it serves.
struct TcpKind {
  using Server = ITcpServer;
  using Listener = CTcpServerListener;
  static ITcpServer* Create(CTcpServerListener* l) { return HP_Create_TcpServer(l); }
  static void Destroy(ITcpServer* s) { HP_Destroy_TcpServer(s); }
  static bool Serving(std::uint16_t port) {
    const int fd = testsupport::ConnectTcp(port);
    if (fd >= 0) close(fd);
    return fd >= 0;
  }
};
struct UdpKind {
  using Server = IUdpServer;
  using Listener = CUdpServerListener;
  static IUdpServer* Create(CUdpServerListener* l) { return HP_Create_UdpServer(l); }
  static void Destroy(IUdpServer* s) { HP_Destroy_UdpServer(s); }
  static bool Serving(std::uint16_t port) { return testsupport::WaitUdpServing(port); }
};

template <class Kind>
class ServerPortLock : public ::testing::Test {};
using Kinds = ::testing::Types<TcpKind, UdpKind>;
TYPED_TEST_SUITE(ServerPortLock, Kinds);

// Two servers of one process on one port: the second fails as on a port held
// without SO_REUSEPORT, whatever its own reuse policy, and starts once the
// first has stopped.
TYPED_TEST(ServerPortLock, ASecondServerOnThePortFailsToStart) {
  typename TypeParam::Listener l1, l2;
  auto* first = TypeParam::Create(&l1);
  auto* second = TypeParam::Create(&l2);
  for (auto* s : {first, second}) s->SetWorkerThreadCount(4);
  first->SetReuseAddressPolicy(2);
  const std::uint16_t port = testsupport::FreePort();
  ASSERT_TRUE(first->Start("127.0.0.1", port)) << first->GetLastErrorDesc();
  for (std::uint32_t policy : {0u, 2u}) {
    second->SetReuseAddressPolicy(policy);
    EXPECT_FALSE(second->Start("127.0.0.1", port)) << "reuse policy " << policy;
    EXPECT_STREQ(second->GetLastErrorDesc(), "Bind SOCKET Fail");
    EXPECT_EQ(second->GetState(), SS_STOPPED);
  }
  EXPECT_TRUE(TypeParam::Serving(port));
  ASSERT_TRUE(first->Stop());
  EXPECT_TRUE(second->Start("127.0.0.1", port)) << second->GetLastErrorDesc();
  EXPECT_TRUE(TypeParam::Serving(port));
  EXPECT_TRUE(second->Stop());
  TypeParam::Destroy(first);
  TypeParam::Destroy(second);
}

}  // namespace
