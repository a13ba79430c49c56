// The UDP connection lifecycle on a fake server: records and the connection
// table, the repeated-id case, the idle sweep with a moved clock, the clearing
// of a device's older connections, close, shutdown and the receive buffer.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "log/log.h"
#include "support/support.h"
#include "udp_fixture.h"

namespace udptest {
namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new UdpEnvironment);

using Lifecycle = UdpService;

TEST_F(Lifecycle, AcceptMakesARecordAndATableEntryCloseFreesBoth) {
  Connect(7);
  S_DevicePair* r = Record(7);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->m_configured, 0);
  EXPECT_EQ(r->m_connid, 0u);
  EXPECT_GT(r->m_accept_clock, 0);
  EXPECT_EQ(r->m_iptime_window.size(), IpTimeWindowSize(2));
  EXPECT_EQ(listener_.SnapshotConnectTimes(), (std::map<CONNID, std::int64_t>{{7, kStart}}));
  // A record already attached is kept: no second record.
  ASSERT_EQ(listener_.OnAccept(&server_, 7, 0), HR_OK);
  EXPECT_EQ(Record(7), r);
  listener_.OnClose(&server_, 7, SO_OP_CLOSE, 0);
  void* extra = reinterpret_cast<void*>(1);
  ASSERT_TRUE(server_.GetConnectionExtra(7, &extra));
  EXPECT_EQ(extra, nullptr);
  EXPECT_TRUE(listener_.SnapshotConnectTimes().empty());
  // A close without a record or without a connection is harmless.
  listener_.OnClose(&server_, 7, SO_OP_CLOSE, 0);
  server_.Remove(7);
  listener_.OnClose(&server_, 7, SO_OP_CLOSE, 0);
  EXPECT_TRUE(server_.sent().empty());
}

TEST_F(Lifecycle, TableAddRemoveAndTouch) {
  EXPECT_TRUE(listener_.OnAddConnectIdToCache(&server_, 9));
  EXPECT_TRUE(listener_.OnAddConnectIdToCache(&server_, 3));
  now_ += 5;
  EXPECT_TRUE(listener_.OnTouchConnectTimeStramp(&server_, 3));
  EXPECT_TRUE(listener_.OnTouchConnectTimeStramp(&server_, 4));  // no entry: not added
  EXPECT_EQ(listener_.SnapshotConnectTimes(), (std::map<CONNID, std::int64_t>{{3, kStart + 5}, {9, kStart}}));
  EXPECT_TRUE(listener_.OnRemoveConnectIdFromCache(9));
  EXPECT_TRUE(listener_.OnRemoveConnectIdFromCache(9));  // not there: still true
  EXPECT_EQ(listener_.SnapshotConnectTimes(), (std::map<CONNID, std::int64_t>{{3, kStart + 5}}));
  listener_.OnRemoveConnectIdFromCache(3);
}

// An id that was never removed comes again: its record is linked (not paired)
// with the newest configured match, relaying matches are told devDisconnected,
// and its delay-report window starts empty.
TEST_F(Lifecycle, RepeatedIdRelinksWithoutPairingAndResetsTheWindow) {
  Pair(1, 2);
  Configure(3, kMacX, kMacY);  // a newer X: it takes Y, 1 stays unpaired
  ASSERT_TRUE(IsPairDevice(Record(3), Record(2)));
  Deliver(3, testsupport::BridgeTag());
  ASSERT_EQ(Record(2)->m_relay, 1);
  // Half an "iptime:" frame sits in 2's window.
  const Bytes report = testsupport::IpTimeFrame({{10, "203.0.113.1"}, {20, "203.0.113.2"}});
  Deliver(2, Bytes(report.begin(), report.begin() + 20));
  server_.ClearRecorded();
  now_ += 30;

  ASSERT_EQ(listener_.OnAccept(&server_, 2, 0), HR_OK);

  S_DevicePair* y = Record(2);
  // 3 relayed and is told; 1 did not and is not. 3 is newer (larger clock or higher id).
  EXPECT_EQ(server_.StatusesTo(3), (std::vector<int>{devDisconnected}));
  EXPECT_TRUE(server_.StatusesTo(1).empty());
  EXPECT_EQ(y->m_paired, 0);
  EXPECT_EQ(y->m_relay, 0);
  EXPECT_EQ(y->m_pair_connid, 3u);
  EXPECT_EQ(Record(3)->m_paired, 0);
  EXPECT_EQ(Record(3)->m_relay, 0);
  EXPECT_EQ(Record(3)->m_pair_connid, 2u);
  EXPECT_EQ(Record(1)->m_paired, 0);
  EXPECT_EQ(listener_.SnapshotConnectTimes().at(2), kStart + 30);
  // The rest of the old frame is gone: it completes nothing, while a whole
  // new report is recognised.
  Deliver(2, Bytes(report.begin() + 20, report.end()));
  EXPECT_EQ(y->iptime.m_server_count, 0);
  Deliver(2, report);
  EXPECT_EQ(y->iptime.m_server_count, 2);
}

// The sweep: due only when more than a day has passed since the last one, run
// only from a delivered datagram, closing entries idle for more than a day.
TEST_F(Lifecycle, IdleSweepWithAMovedClock) {
  Connect(1);  // idle from kStart
  Connect(2);  // will stay one day exactly
  Connect(3);  // the one that delivers
  struct Step {
    std::int64_t at;                 // seconds after kStart
    CONNID deliver;                  // 0: no datagram
    std::vector<CONNID> disconnects; // queued by this step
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

// A datagram without a record is neither scanned nor relayed, but still counts as activity.
TEST_F(Lifecycle, ReceiveWithoutRecordStillTouches) {
  ASSERT_TRUE(listener_.OnAddConnectIdToCache(&server_, 5));
  now_ += 10;
  const Bytes ping = testsupport::IpPingTag();
  EXPECT_EQ(listener_.OnReceive(&server_, 5, ping.data(), 7), HR_OK);  // unknown to the server
  EXPECT_EQ(listener_.SnapshotConnectTimes().at(5), kStart + 10);
  server_.Open(5);
  now_ += 10;
  EXPECT_EQ(listener_.OnReceive(&server_, 5, ping.data(), 7), HR_OK);  // no record
  EXPECT_EQ(listener_.SnapshotConnectTimes().at(5), kStart + 20);
  EXPECT_TRUE(server_.sent().empty());
  listener_.OnRemoveConnectIdFromCache(5);
}

// Y re-configures from a new connection: the old one is disconnected, its
// intact partner X told devDisconnected before the new pair's devConnect
// (the new device first), and the old connection's close sends nothing more.
TEST_F(Lifecycle, DeviceReconfiguringFromANewConnection) {
  Pair(1, 2);
  Configure(3, kMacY, kMacX);
  EXPECT_EQ(server_.disconnects(), (std::vector<CONNID>{2}));
  EXPECT_EQ(server_.StatusesTo(1), (std::vector<int>{devDisconnected, devConnect}));
  EXPECT_EQ(server_.StatusesTo(3), (std::vector<int>{devConnect}));
  EXPECT_TRUE(server_.StatusesTo(2).empty());
  const auto sent = server_.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].first, 3u);  // the new device's devConnect before its partner's
  EXPECT_TRUE(IsPairDevice(Record(1), Record(3)));
  server_.ClearRecorded();
  Close(2);
  EXPECT_TRUE(server_.sent().empty());
  EXPECT_TRUE(IsPairDevice(Record(1), Record(3)));
  // The old connection was not intact any more: its partner is not told at the clearing either.
  Configure(4, kMacY, kMacX);
  EXPECT_EQ(server_.disconnects(), (std::vector<CONNID>{3}));
  EXPECT_EQ(server_.StatusesTo(1), (std::vector<int>{devDisconnected, devConnect}));
}

TEST_F(Lifecycle, ClearingAnOldConnectionWhosePartnerMovedOnTellsNobody) {
  Pair(1, 2);
  Configure(3, kMacX, kMacY);  // a newer X takes Y; 1 is configured but unpaired
  server_.ClearRecorded();
  Configure(4, kMacX, kMacY);  // X again: 1 and 3 are both old
  auto d = server_.disconnects();
  EXPECT_EQ(d, (std::vector<CONNID>{3, 1}));  // highest id first
  // 3 was intact with 2: 2 told once, then re-paired with 4.
  EXPECT_EQ(server_.StatusesTo(2), (std::vector<int>{devDisconnected, devConnect}));
  EXPECT_TRUE(server_.StatusesTo(1).empty());
  EXPECT_TRUE(IsPairDevice(Record(4), Record(2)));
}

// The all-zero identity: only configured connections carry an identity, so
// connections that never configured are left alone.
TEST_F(Lifecycle, AllZeroIdentityDoesNotDisconnectUnconfiguredConnections) {
  Connect(1);
  Connect(2);
  Configure(3, kMacZero, kMacY);  // an earlier configured all-zero device
  server_.ClearRecorded();
  Configure(4, kMacZero, kMacY);
  EXPECT_EQ(server_.disconnects(), (std::vector<CONNID>{3}));
  EXPECT_TRUE(server_.IsConnected(1));
  EXPECT_TRUE(server_.IsConnected(2));
  EXPECT_EQ(server_.StatusesTo(4), (std::vector<int>{devDisconnected}));  // no partner
}

TEST_F(Lifecycle, ClosingAPairedDeviceTellsAnIntactPartnerOnce) {
  Pair(1, 2);
  Deliver(1, testsupport::BridgeTag());
  server_.ClearRecorded();
  Close(1);
  EXPECT_EQ(server_.StatusesTo(2), (std::vector<int>{devDisconnected}));
  EXPECT_EQ(Record(2)->m_paired, 0);
  EXPECT_EQ(Record(2)->m_relay, 0);
  EXPECT_EQ(Record(2)->m_pair_connid, 1u);  // kept
  server_.ClearRecorded();
  Close(2);  // its partner is gone: nothing
  EXPECT_TRUE(server_.sent().empty());
}

TEST(UdpShutdown, StopsTheTcpServer) {
  struct StopCounter : public ITcpServer {
    int stops = 0;
    bool Start(const char*, USHORT) override { return false; }
    bool Stop() override { return ++stops, false; }
    bool Wait(std::uint32_t) override { return true; }
    bool Send(CONNID, const BYTE*, int, int) override { return false; }
    bool Disconnect(CONNID, bool) override { return false; }
    bool IsConnected(CONNID) override { return false; }
    bool SetConnectionExtra(CONNID, void*) override { return false; }
    bool GetConnectionExtra(CONNID, void**) override { return false; }
    bool GetRemoteAddress(CONNID, char*, int&, USHORT&) override { return false; }
    std::uint32_t GetConnectionCount() override { return 0; }
    bool PauseReceive(CONNID, bool) override { return false; }
    bool GetPendingDataLength(CONNID, int&) override { return false; }
    bool HasStarted() override { return false; }
    EnServiceState GetState() override { return SS_STOPPED; }
    EnSocketError GetLastError() override { return SE_OK; }
    const char* GetLastErrorDesc() override { return ""; }
    void SetNoDelay(bool) override {}
    void SetSendPolicy(std::uint32_t) override {}
    void SetReuseAddressPolicy(std::uint32_t) override {}
    void SetWorkerThreadCount(std::uint32_t) override {}
    void SetAcceptSocketCount(std::uint32_t) override {}
    void SetSocketBufferSize(std::uint32_t) override {}
    void SetSocketListenQueue(std::uint32_t) override {}
    void SetMaxConnectionCount(std::uint32_t) override {}
    void SetKeepAliveTime(std::uint32_t) override {}
    void SetKeepAliveInterval(std::uint32_t) override {}
    bool IsNoDelay() override { return true; }
    std::uint32_t GetSendPolicy() override { return 0; }
    std::uint32_t GetReuseAddressPolicy() override { return 0; }
    std::uint32_t GetWorkerThreadCount() override { return 0; }
    std::uint32_t GetAcceptSocketCount() override { return 0; }
    std::uint32_t GetSocketBufferSize() override { return 0; }
    std::uint32_t GetSocketListenQueue() override { return 0; }
    std::uint32_t GetMaxConnectionCount() override { return 0; }
    std::uint32_t GetKeepAliveTime() override { return 0; }
    std::uint32_t GetKeepAliveInterval() override { return 0; }
  } tcp;
  CUdpListenerImpl l(&tcp);
  FakeUdpServer udp;
  EXPECT_EQ(l.OnShutdown(&udp), HR_OK);
  EXPECT_EQ(tcp.stops, 1);
  CUdpListenerImpl alone;  // no TCP server: nothing to stop
  EXPECT_EQ(alone.OnShutdown(&udp), HR_OK);
}

TEST(UdpPrepareListen, SetsTheReceiveBuffer) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  const std::uint32_t old = m_socket_buffer_size;
  m_socket_buffer_size = 65536;
  CUdpListenerImpl l;
  FakeUdpServer s;
  EXPECT_EQ(l.OnPrepareListen(&s, fd), HR_OK);
  int size = 0;
  socklen_t len = sizeof(size);
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len), 0);
  EXPECT_GE(size, 65536);  // the kernel doubles it
  m_socket_buffer_size = old;
  close(fd);
}

TEST(UdpPrepareListenDeathTest, AbortsWhenTheBufferCannotBeSet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CUdpListenerImpl l;
  FakeUdpServer s;
  EXPECT_DEATH(l.OnPrepareListen(&s, -1), "error 56 .*OnPrepareListen");
}

}  // namespace
}  // namespace udptest

namespace udptest {
namespace {

// Failed sends are logged with the system's error text, then the status line;
// a missing record for the pair-address frame is logged and nothing is sent.
TEST_F(Lifecycle, FailuresAreLogged) {
  testsupport::TempDir dir;
  initial_log(dir.path() + "/logs", 1 << 20);
  m_enable_log = true;
  Connect(1);
  listener_.SendDeviceNotify(&server_, 99, kMacX.data(), devConnect);
  listener_.SendDeviceRemoteIPPort(&server_, 1, 99);
  Close(1);
  m_enable_log = false;
  const std::string log = testsupport::ReadFile(dir.file("logs/orvex_server.log"));
  const auto error = log.find("Send error : " + std::string(std::strerror(EBADSLT)) + "\n");
  const auto status = log.find("UDP (99) 0A:1B:2C:3D:4E:5F : device connect \n");
  ASSERT_NE(error, std::string::npos) << log;
  ASSERT_NE(status, std::string::npos) << log;
  EXPECT_LT(error, status);
  EXPECT_NE(log.find("UDP fatal error : cant't get S_DevicePair data ..."), std::string::npos);
  EXPECT_NE(log.find("[udp new device online ] remote address : 127.0.0.1#40001"), std::string::npos);
  EXPECT_NE(log.find("udp (OnClose) sigle device offline notification : 00:00:00:00:00:00"), std::string::npos);
  EXPECT_NE(log.find("udp info: diconnected id: 1,total online device : 1"), std::string::npos);
  EXPECT_TRUE(server_.sent().empty());
}

}  // namespace
}  // namespace udptest
