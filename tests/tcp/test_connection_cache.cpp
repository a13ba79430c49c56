// The TCP service's connection cache and record lifecycle, with a fake server.
#include <gtest/gtest.h>

#include <map>

#include "main/settings.h"
#include "tcp/listener.h"

namespace {

class LockSetup : public ::testing::Environment {
 public:
  void SetUp() override {
    pthread_mutex_init(&connect_tcp_thread_lock, nullptr);
    m_enable_log = false;
  }
  void TearDown() override { pthread_mutex_destroy(&connect_tcp_thread_lock); }
};
const auto* const kLocks = ::testing::AddGlobalTestEnvironment(new LockSetup);

TEST(ConnectionCache, AppendsInOrderAndRemovesFirstMatchOnly) {
  CListenerImpl l;
  for (CONNID id : {5, 3, 5, 9}) EXPECT_TRUE(l.OnAddConnectIdToCache(nullptr, id));
  EXPECT_EQ(l.SnapshotConnectIds(), (std::vector<CONNID>{5, 3, 5, 9}));
  EXPECT_TRUE(l.OnRemoveConnectIdFromCache(5));
  EXPECT_EQ(l.SnapshotConnectIds(), (std::vector<CONNID>{3, 5, 9}));
  EXPECT_FALSE(l.OnRemoveConnectIdFromCache(42));
  EXPECT_EQ(l.SnapshotConnectIds(), (std::vector<CONNID>{3, 5, 9}));
  EXPECT_TRUE(l.OnRemoveConnectIdFromCache(9));
  EXPECT_TRUE(l.OnRemoveConnectIdFromCache(3));
  EXPECT_TRUE(l.OnRemoveConnectIdFromCache(5));
  EXPECT_TRUE(l.SnapshotConnectIds().empty());
}

// Only what the listener uses of a server: extra data and the count.
class FakeServer : public ITcpServer {
 public:
  std::map<CONNID, void*> extra;
  bool Start(const char*, USHORT) override { return false; }
  bool Stop() override { return false; }
  bool Wait(std::uint32_t) override { return true; }
  bool Send(CONNID, const BYTE*, int, int) override { return false; }
  bool Disconnect(CONNID, bool) override { return false; }
  bool IsConnected(CONNID id) override { return extra.count(id) != 0; }
  bool SetConnectionExtra(CONNID id, void* e) override {
    if (!extra.count(id)) return false;
    extra[id] = e;
    return true;
  }
  bool GetConnectionExtra(CONNID id, void** e) override {
    auto it = extra.find(id);
    if (it == extra.end()) return false;
    *e = it->second;
    return true;
  }
  bool GetRemoteAddress(CONNID, char*, int&, USHORT&) override { return false; }
  std::uint32_t GetConnectionCount() override { return static_cast<std::uint32_t>(extra.size()); }
  bool PauseReceive(CONNID, bool) override { return false; }
  bool GetPendingDataLength(CONNID, int&) override { return false; }
  bool HasStarted() override { return true; }
  EnServiceState GetState() override { return SS_STARTED; }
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
};

TEST(TcpLifecycle, AcceptCreatesRecordAndCloseFreesIt) {
  CListenerImpl l;
  FakeServer s;
  s.extra[7] = nullptr;
  EXPECT_EQ(l.OnAccept(&s, 7, 0), HR_OK);
  ASSERT_NE(s.extra[7], nullptr);
  auto* record = static_cast<S_DevicePair*>(s.extra[7]);
  EXPECT_EQ(record->m_connid, 0u);
  EXPECT_GT(record->m_iptime_window.size(), 0u);
  EXPECT_EQ(l.SnapshotConnectIds(), (std::vector<CONNID>{7}));
  EXPECT_EQ(l.OnClose(&s, 7, SO_OP_CLOSE, 0), HR_OK);
  EXPECT_EQ(s.extra[7], nullptr);
  EXPECT_TRUE(l.SnapshotConnectIds().empty());
}

TEST(TcpLifecycle, ExistingExtraIsKeptAndVanishedConnectionsGetNoRecord) {
  CListenerImpl l;
  FakeServer s;
  int marker = 0;
  s.extra[1] = &marker;
  l.OnAccept(&s, 1, 0);
  EXPECT_EQ(s.extra[1], &marker) << "no second record";
  l.OnAccept(&s, 2, 0);  // lookup fails: the connection is already gone
  EXPECT_EQ(s.extra.count(2), 0u);
  EXPECT_EQ(l.SnapshotConnectIds(), (std::vector<CONNID>{1, 2}));
  s.extra[1] = nullptr;  // empty extra in OnClose is reported and survived
  EXPECT_EQ(l.OnClose(&s, 1, SO_OP_CLOSE, 0), HR_OK);
  EXPECT_EQ(l.OnClose(&s, 2, SO_OP_CLOSE, 0), HR_OK);
  EXPECT_TRUE(l.SnapshotConnectIds().empty());
}

}  // namespace
