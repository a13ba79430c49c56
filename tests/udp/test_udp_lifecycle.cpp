// What only the UDP listener does, on a fake UDP server: the connection table
// with each connection's last activity, the idle sweep with a moved clock, an
// id accepted again, the clearing of a device's older connections wired into
// "config:", shutdown, the receive buffer, and its own log lines.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/support.h"
#include "udp_fixture.h"

namespace udptest {
namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new UdpEnvironment);

using Lifecycle = UdpService;

TEST_F(Lifecycle, AcceptEntersTheTableAndCloseTakesItOut) {
  Connect(7);
  ASSERT_NE(Record(7), nullptr);
  EXPECT_EQ(listener_.SnapshotConnectTimes(), (std::map<CONNID, std::int64_t>{{7, kStart}}));
  listener_.OnClose(&server_, 7, SO_OP_CLOSE, 0);
  EXPECT_EQ(Record(7), nullptr);
  EXPECT_TRUE(listener_.SnapshotConnectTimes().empty());
  server_.Remove(7);
}

// The table holds the accept times; the activity since comes from the server.
TEST_F(Lifecycle, TableAddRemoveAndTouch) {
  server_.Open(9);
  server_.Open(3);
  EXPECT_TRUE(listener_.OnAddConnectIdToCache(&server_, 9));
  EXPECT_TRUE(listener_.OnAddConnectIdToCache(&server_, 3));
  now_ += 5;
  server_.Arrive(3);
  EXPECT_TRUE(listener_.OnTouchConnectTimeStramp(&server_, 3));
  EXPECT_TRUE(listener_.OnTouchConnectTimeStramp(&server_, 4));  // no entry: not added
  EXPECT_EQ(listener_.SnapshotConnectTimes(), (std::map<CONNID, std::int64_t>{{3, kStart + 5}, {9, kStart}}));
  EXPECT_TRUE(listener_.OnRemoveConnectIdFromCache(9));
  EXPECT_TRUE(listener_.OnRemoveConnectIdFromCache(9));  // not there: still true
  EXPECT_EQ(listener_.SnapshotConnectTimes(), (std::map<CONNID, std::int64_t>{{3, kStart + 5}}));
  listener_.OnRemoveConnectIdFromCache(3);
  server_.Remove(9);
  server_.Remove(3);
}

// An id that was never removed comes again: its entry is refreshed and its
// record linked anew (the service's part, tested there); the one record stays.
TEST_F(Lifecycle, RepeatedIdKeepsItsRecordAndRefreshesItsEntry) {
  Pair(1, 2);
  Deliver(1, testsupport::BridgeTag());
  S_DevicePair* y = Record(2);
  now_ += 30;
  ASSERT_EQ(listener_.OnAccept(&server_, 2, 0), HR_OK);
  EXPECT_EQ(Record(2), y);
  EXPECT_EQ(y->m_paired, 0);  // linked, not paired
  EXPECT_EQ(y->m_pair_connid, 1u);
  EXPECT_EQ(server_.StatusesTo(1), (std::vector<int>{devRelay, devDisconnected}));  // it relayed
  EXPECT_EQ(listener_.SnapshotConnectTimes().at(2), kStart + 30);
}

// The sweep: due only when more than a day has passed since the last one, run
// only from a delivered datagram, closing entries idle for more than a day.
TEST_F(Lifecycle, IdleSweepWithAMovedClock) {
  Connect(1);  // idle from kStart
  Connect(2);  // will stay one day exactly
  Connect(3);  // the one that delivers
  struct Step {
    std::int64_t at;                  // seconds after kStart
    CONNID deliver;                   // 0: no datagram
    std::vector<CONNID> disconnects;  // queued by this step
  };
  const Step steps[] = {
      {86400, 3, {}},  // exactly a day after start: not due
      {86401, 0, {}},  // due, but no datagram
      {90000, 0, {}},  // still none
  };
  for (const Step& s : steps) {
    now_ = kStart + s.at;
    if (s.deliver != 0) Deliver(s.deliver, testsupport::IpPingTag());
    EXPECT_EQ(server_.disconnects(), s.disconnects) << s.at;
  }
  EXPECT_EQ(listener_.SweepTime(), kStart);
  // 2 was active at kStart + 3601: at the sweep it is idle 86400 s exactly.
  now_ = kStart + 3601;
  Deliver(2, testsupport::IpPingTag());
  now_ = kStart + 3601 + 86400;
  Deliver(3, testsupport::IpPingTag());  // due: 1 is idle 90001 s, 2 86400 s, 3 just touched
  EXPECT_EQ(server_.disconnects(), (std::vector<CONNID>{1}));
  EXPECT_EQ(listener_.SweepTime(), kStart + 3601 + 86400);
  EXPECT_EQ(listener_.SnapshotConnectTimes().count(1), 1u);  // leaves with its OnClose
  Close(1);
  // One second later 2 is over a day idle, but no sweep is due for another day.
  now_ += 1;
  Deliver(3, testsupport::IpPingTag());
  EXPECT_EQ(server_.disconnects(), (std::vector<CONNID>{1}));
  now_ = kStart + 3601 + 2 * 86400 + 1;
  Deliver(3, testsupport::IpPingTag());
  EXPECT_EQ(server_.disconnects(), (std::vector<CONNID>{1, 2}));
}

// A datagram without a record is neither scanned nor relayed. Its activity is
// the server's stamp; a connection the server does not know keeps its accept time.
TEST_F(Lifecycle, ReceiveWithoutRecordIsNotScanned) {
  ASSERT_TRUE(listener_.OnAddConnectIdToCache(&server_, 5));
  now_ += 10;
  const Bytes ping = testsupport::IpPingTag();
  EXPECT_EQ(listener_.OnReceive(&server_, 5, ping.data(), 7), HR_OK);  // unknown to the server
  EXPECT_EQ(listener_.SnapshotConnectTimes().at(5), kStart);
  server_.Open(5);
  now_ += 10;
  server_.Arrive(5);
  EXPECT_EQ(listener_.OnReceive(&server_, 5, ping.data(), 7), HR_OK);  // no record
  EXPECT_EQ(listener_.SnapshotConnectTimes().at(5), kStart + 20);
  EXPECT_TRUE(server_.sent().empty());
  listener_.OnRemoveConnectIdFromCache(5);
  server_.Remove(5);
}

// "config:" from a new connection of a paired device closes the old one
// through the listener's clearing, before the new pair is told.
TEST_F(Lifecycle, ConfigClearsTheDevicesOlderConnection) {
  Pair(1, 2);
  Configure(3, kMacY, kMacX);
  EXPECT_EQ(server_.disconnects(), (std::vector<CONNID>{2}));
  EXPECT_EQ(server_.StatusesTo(1), (std::vector<int>{devDisconnected, devConnect}));
  EXPECT_EQ(server_.StatusesTo(3), (std::vector<int>{devConnect}));
}

TEST(UdpShutdown, RunsTheShutdownHook) {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  int stops = 0;
  CUdpListenerImpl l(lock, [&] { ++stops; });
  FakeUdpServer udp;
  EXPECT_EQ(l.OnShutdown(&udp), HR_OK);
  EXPECT_EQ(stops, 1);
  CUdpListenerImpl alone(lock);  // nothing else to stop
  EXPECT_EQ(alone.OnShutdown(&udp), HR_OK);
}

TEST(UdpPrepareListen, SetsTheReceiveBuffer) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  CUdpListenerImpl l(lock);
  l.SetReceiveBufferSize(65536);
  FakeUdpServer s;
  EXPECT_EQ(l.OnPrepareListen(&s, fd), HR_OK);
  int size = 0;
  socklen_t len = sizeof(size);
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len), 0);
  EXPECT_GE(size, 65536);  // the kernel doubles it
  close(fd);
}

// The buffer a relay needs, whatever -b says: a few KiB lose datagrams at
// rates any pair reaches. Past net.core.rmem_max only a process that may
// administer the network gets it (and a warn line says so otherwise).
TEST(UdpPrepareListen, TheBufferIsNeverBelowARelaysFloor) {
  if (geteuid() != 0) GTEST_SKIP() << "past net.core.rmem_max the buffer needs CAP_NET_ADMIN";
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  CUdpListenerImpl l(lock);
  l.SetReceiveBufferSize(4096);
  FakeUdpServer s;
  EXPECT_EQ(l.OnPrepareListen(&s, fd), HR_OK);
  int size = 0;
  socklen_t len = sizeof(size);
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len), 0);
  EXPECT_GE(size / 2, 4 * 1024 * 1024);
  close(fd);
}

TEST(UdpPrepareListenDeathTest, AbortsWhenTheBufferCannotBeSet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  CUdpListenerImpl l(lock);
  FakeUdpServer s;
  EXPECT_DEATH(l.OnPrepareListen(&s, -1), "error 56 .*OnPrepareListen");
}

// The listener's own lines: the peer's address at accept, an id that comes again.
TEST_F(Lifecycle, ItsOwnLogLines) {
  testsupport::TempDir dir;
  initial_log(dir.path() + "/logs", 1 << 20);
  log_set_enabled(true);
  Connect(1);
  ASSERT_EQ(listener_.OnAccept(&server_, 1, 0), HR_OK);
  Close(1);
  log_set_enabled(false);
  const std::string log = testsupport::ReadFile(dir.file("logs/orvex_server.log"));
  for (const char* line : {"[udp new device online ] remote address : 127.0.0.1#40001",
                           "udp warning: 1 is already in table, now processing !!!!! ",
                           "udp warning: 1 clear old paried device, now processed !!!!! "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

}  // namespace
}  // namespace udptest
