// The TCP server against a recording listener and raw sockets on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "net/tcp_server.h"
#include "support/device_client.h"
#include "support/support.h"

using namespace std::chrono_literals;
using testsupport::Bytes;
using testsupport::TcpDeviceClient;
using testsupport::WaitUntil;

namespace {

struct CloseEvent {
  CONNID id;
  EnSocketOperation op;
  int err;
  void* extra;
  std::uint32_t count;
};

// Records every callback; optional behaviours are switched on per test.
class RecordingListener : public CTcpServerListener {
 public:
  std::mutex mu;
  std::vector<CONNID> accepted;
  std::vector<CloseEvent> closed;
  std::map<CONNID, Bytes> received;
  std::map<CONNID, int> active;  // callbacks running per connection
  std::atomic<int> overlaps{0};
  std::atomic<int> max_slice{0};
  std::atomic<bool> shutdown{false};
  std::atomic<std::uint32_t> count_in_accept{0};
  bool echo = false;
  bool disconnect_on_receive = false;
  bool refuse_accept = false;
  EnHandleResult prepare_result = HR_OK;

  struct Guard {
    RecordingListener& l;
    CONNID id;
    Guard(RecordingListener& l, CONNID id) : l(l), id(id) {
      std::lock_guard<std::mutex> lock(l.mu);
      if (l.active[id]++ != 0) l.overlaps++;
    }
    ~Guard() {
      std::lock_guard<std::mutex> lock(l.mu);
      l.active[id]--;
    }
  };

  EnHandleResult OnPrepareListen(ITcpServer*, SOCKET) override { return prepare_result; }

  EnHandleResult OnAccept(ITcpServer* s, CONNID id, UINT_PTR) override {
    Guard g(*this, id);
    count_in_accept = s->GetConnectionCount();
    void* extra = nullptr;
    EXPECT_TRUE(s->GetConnectionExtra(id, &extra));
    EXPECT_EQ(extra, nullptr);
    s->SetConnectionExtra(id, reinterpret_cast<void*>(id * 2 + 1));
    std::lock_guard<std::mutex> lock(mu);
    accepted.push_back(id);
    return refuse_accept ? HR_ERROR : HR_OK;
  }

  EnHandleResult OnReceive(ITcpServer* s, CONNID id, const BYTE* data, int len) override {
    Guard g(*this, id);
    int prev = max_slice.load();
    while (len > prev && !max_slice.compare_exchange_weak(prev, len)) {
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      auto& r = received[id];
      r.insert(r.end(), data, data + len);
    }
    if (echo) s->Send(id, data, len);
    if (disconnect_on_receive) {
      EXPECT_TRUE(s->Disconnect(id));
      EXPECT_FALSE(s->IsConnected(id));
    }
    return HR_OK;
  }

  EnHandleResult OnClose(ITcpServer* s, CONNID id, EnSocketOperation op, int err) override {
    Guard g(*this, id);
    void* extra = nullptr;
    s->GetConnectionExtra(id, &extra);
    std::uint32_t count = s->GetConnectionCount();
    std::lock_guard<std::mutex> lock(mu);
    closed.push_back({id, op, err, extra, count});
    return HR_OK;
  }

  EnHandleResult OnShutdown(ITcpServer*) override {
    shutdown = true;
    return HR_OK;
  }

  std::size_t closed_count() {
    std::lock_guard<std::mutex> lock(mu);
    return closed.size();
  }
  std::size_t accepted_count() {
    std::lock_guard<std::mutex> lock(mu);
    return accepted.size();
  }
  std::size_t received_bytes(CONNID id) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = received.find(id);
    return it == received.end() ? 0 : it->second.size();
  }
  CONNID last_accepted() {
    std::lock_guard<std::mutex> lock(mu);
    return accepted.empty() ? 0 : accepted.back();
  }
};

class TcpServerTest : public ::testing::Test {
 protected:
  RecordingListener listener;
  ITcpServer* server = HP_Create_TcpServer(&listener);
  std::uint16_t port = 0;

  void TearDown() override {
    if (server->HasStarted()) server->Stop();
    HP_Destroy_TcpServer(server);
  }

  void StartServer(std::uint32_t workers = 4, std::uint32_t max_conn = 10000) {
    server->SetWorkerThreadCount(workers);
    server->SetMaxConnectionCount(max_conn);
    server->SetReuseAddressPolicy(2);
    server->SetAcceptSocketCount(64);
    server->SetSocketListenQueue(1024);
    server->SetNoDelay(true);
    server->SetKeepAliveTime(15000);
    server->SetKeepAliveInterval(5000);
    port = testsupport::FreePort();
    ASSERT_TRUE(server->Start("127.0.0.1", port)) << server->GetLastErrorDesc();
  }

  // Connects and waits until the server has accepted; returns the new id.
  CONNID ConnectOne(TcpDeviceClient& client) {
    std::size_t before = listener.accepted_count();
    EXPECT_TRUE(client.Connect(port));
    EXPECT_TRUE(WaitUntil([&] { return listener.accepted_count() > before; }, 5s));
    return listener.last_accepted();
  }
};

TEST_F(TcpServerTest, StartChecksStateAndSettings) {
  struct Case {
    const char* name;
    void (*set)(ITcpServer*);
  };
  const Case cases[] = {
      {"no workers", [](ITcpServer* s) { s->SetWorkerThreadCount(0); }},
      {"too many workers", [](ITcpServer* s) { s->SetWorkerThreadCount(513); }},
      {"no connections", [](ITcpServer* s) { s->SetMaxConnectionCount(0); }},
      {"too many connections", [](ITcpServer* s) { s->SetMaxConnectionCount(5'000'001); }},
      {"reuse policy 3", [](ITcpServer* s) { s->SetReuseAddressPolicy(3); }},
      {"send policy 3", [](ITcpServer* s) { s->SetSendPolicy(3); }},
      {"buffer 0", [](ITcpServer* s) { s->SetSocketBufferSize(0); }},
  };
  for (const auto& c : cases) {
    RecordingListener l;
    ITcpServer* s = HP_Create_TcpServer(&l);
    c.set(s);
    EXPECT_FALSE(s->Start("127.0.0.1", testsupport::FreePort())) << c.name;
    EXPECT_STREQ(s->GetLastErrorDesc(), "Invalid Parameter") << c.name;
    EXPECT_FALSE(s->HasStarted()) << c.name;
    HP_Destroy_TcpServer(s);
  }

  StartServer();
  EXPECT_FALSE(server->Start("127.0.0.1", port));
  EXPECT_STREQ(server->GetLastErrorDesc(), "Illegal State");
  EXPECT_TRUE(server->Stop());
  EXPECT_FALSE(server->Stop());
  EXPECT_STREQ(server->GetLastErrorDesc(), "Illegal State");
  EXPECT_TRUE(server->Wait(0));
}

TEST_F(TcpServerTest, BindAndPrepareFailures) {
  // A port held without SO_REUSEPORT cannot be shared.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof(addr);
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  server->SetReuseAddressPolicy(2);
  EXPECT_FALSE(server->Start("127.0.0.1", ntohs(addr.sin_port)));
  EXPECT_STREQ(server->GetLastErrorDesc(), "Bind SOCKET Fail");
  close(holder);

  EXPECT_FALSE(server->Start("not an address", 1));
  EXPECT_STREQ(server->GetLastErrorDesc(), "Invalid Parameter");

  listener.prepare_result = HR_ERROR;
  EXPECT_FALSE(server->Start("127.0.0.1", testsupport::FreePort()));
  EXPECT_STREQ(server->GetLastErrorDesc(), "Prepare SOCKET Fail");
  listener.prepare_result = HR_OK;
  StartServer();  // a failed start leaves the server stopped and startable
}

TEST_F(TcpServerTest, ManyClientsEachAcceptHasExactlyOneClose) {
  StartServer(4);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 60;
  std::atomic<std::size_t> connected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        TcpDeviceClient c;
        if (!c.Connect(port)) continue;
        connected++;
        if (i % 3 == 0) c.Send(std::string("hello"));
        if (i % 5 == 0) std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(connected.load(), static_cast<std::size_t>(kThreads * kPerThread));
  // Connections may still wait in the backlog after their clients left.
  ASSERT_TRUE(WaitUntil([&] { return listener.closed_count() == connected.load(); }, 20s));
  EXPECT_EQ(server->GetConnectionCount(), 0u);
  std::lock_guard<std::mutex> lock(listener.mu);
  EXPECT_EQ(listener.accepted.size(), connected.load());
  std::set<CONNID> accepted(listener.accepted.begin(), listener.accepted.end());
  std::multiset<CONNID> closed;
  for (const auto& e : listener.closed) {
    closed.insert(e.id);
    EXPECT_EQ(e.extra, reinterpret_cast<void*>(e.id * 2 + 1)) << "extra readable inside OnClose";
    EXPECT_GE(e.count, 1u) << "the closing connection is still counted";
  }
  EXPECT_EQ(accepted.size(), listener.accepted.size()) << "ids of live connections are unique";
  for (CONNID id : accepted) EXPECT_EQ(closed.count(id), 1u) << id;
  EXPECT_EQ(listener.overlaps.load(), 0);
}

TEST_F(TcpServerTest, ReceiveSlicesAreBoundedByBufferSizeAndInOrder) {
  server->SetSocketBufferSize(1000);
  listener.echo = true;
  StartServer();
  TcpDeviceClient c;
  CONNID id = ConnectOne(c);
  Bytes payload(200000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  std::thread writer([&] { c.Send(payload); });
  Bytes echoed;
  EXPECT_TRUE(c.ReadExact(payload.size(), echoed, 20s));
  writer.join();
  EXPECT_EQ(echoed, payload);
  EXPECT_LE(listener.max_slice.load(), 1000);
  EXPECT_EQ(listener.received_bytes(id), payload.size());
}

TEST_F(TcpServerTest, SendsFromManyThreadsArriveWholeAndInCallOrder) {
  StartServer(4);
  TcpDeviceClient c;
  CONNID id = ConnectOne(c);
  constexpr int kThreads = 6;
  constexpr int kMessages = 400;
  constexpr std::size_t kLen = 700;  // big enough that queues form
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Bytes msg(kLen);
      for (int m = 0; m < kMessages; ++m) {
        // Each message names its sender and sequence number, repeated.
        for (std::size_t i = 0; i < kLen; i += 4) {
          msg[i] = static_cast<std::uint8_t>(t);
          msg[i + 1] = static_cast<std::uint8_t>(m & 0xFF);
          msg[i + 2] = static_cast<std::uint8_t>(m >> 8);
          msg[i + 3] = 0xAB;
        }
        ASSERT_TRUE(server->Send(id, msg.data(), static_cast<int>(msg.size())));
      }
    });
  }
  Bytes all;
  ASSERT_TRUE(c.ReadExact(kLen * kThreads * kMessages, all, 30s));
  for (auto& t : threads) t.join();
  std::vector<int> next(kThreads, 0);
  for (std::size_t off = 0; off < all.size(); off += kLen) {
    int t = all[off];
    int m = all[off + 1] | (all[off + 2] << 8);
    ASSERT_LT(t, kThreads);
    ASSERT_EQ(m, next[t]) << "message of thread " << t << " out of order";
    for (std::size_t i = 0; i < kLen; i += 4) {
      ASSERT_EQ(all[off + i], t);
      ASSERT_EQ(all[off + i + 3], 0xAB);
    }
    next[t]++;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kMessages);
}

TEST_F(TcpServerTest, PeerThatNeverReadsBlocksNobody) {
  listener.echo = true;
  StartServer(2);
  TcpDeviceClient stuck;
  CONNID stuck_id = ConnectOne(stuck);
  // Fill the stuck peer's path until the server has to queue.
  Bytes block(64 * 1024, 0x5A);
  int pending = 0;
  for (int i = 0; i < 200 && pending == 0; ++i) {
    ASSERT_TRUE(server->Send(stuck_id, block.data(), static_cast<int>(block.size())));
    ASSERT_TRUE(server->GetPendingDataLength(stuck_id, pending));
  }
  EXPECT_GT(pending, 0);
  // Everyone else still gets answers, on every worker.
  for (int i = 0; i < 20; ++i) {
    TcpDeviceClient other;
    ConnectOne(other);
    ASSERT_TRUE(other.Send(std::string("ping")));
    Bytes echo;
    ASSERT_TRUE(other.ReadExact(4, echo, 5s));
    EXPECT_EQ(echo, testsupport::ToBytes("ping"));
  }
  // The stuck peer resetting frees everything.
  linger lg{1, 0};
  setsockopt(stuck.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  stuck.Close();
  EXPECT_TRUE(WaitUntil([&] { return !server->IsConnected(stuck_id) && server->GetConnectionCount() == 0; }, 10s));
}

TEST_F(TcpServerTest, DisconnectInsideCallbackClosesOnceWithCloseOperation) {
  listener.disconnect_on_receive = true;
  StartServer();
  TcpDeviceClient c;
  CONNID id = ConnectOne(c);
  ASSERT_TRUE(c.Send(std::string("bye")));
  EXPECT_TRUE(c.WaitClosedByPeer(5s));
  ASSERT_TRUE(WaitUntil([&] { return listener.closed_count() == 1; }, 5s));
  std::lock_guard<std::mutex> lock(listener.mu);
  EXPECT_EQ(listener.closed[0].id, id);
  EXPECT_EQ(listener.closed[0].op, SO_OP_CLOSE);
  EXPECT_EQ(listener.closed[0].err, 0);
}

TEST_F(TcpServerTest, CloseCausesAreReported) {
  StartServer();
  {  // orderly close by the peer
    TcpDeviceClient c;
    CONNID id = ConnectOne(c);
    c.Close();
    ASSERT_TRUE(WaitUntil([&] { return !server->IsConnected(id) && listener.closed_count() == 1; }, 5s));
  }
  {  // reset by the peer
    TcpDeviceClient c;
    CONNID id = ConnectOne(c);
    c.Send(std::string("x"));
    ASSERT_TRUE(WaitUntil([&] { return listener.received_bytes(id) == 1; }, 5s));
    linger lg{1, 0};
    setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    c.Close();
    ASSERT_TRUE(WaitUntil([&] { return listener.closed_count() == 2; }, 5s));
  }
  {  // Disconnect from another thread
    TcpDeviceClient c;
    CONNID id = ConnectOne(c);
    EXPECT_TRUE(server->Disconnect(id));
    EXPECT_FALSE(server->IsConnected(id));
    EXPECT_TRUE(c.WaitClosedByPeer(5s));
    ASSERT_TRUE(WaitUntil([&] { return listener.closed_count() == 3; }, 5s));
  }
  std::lock_guard<std::mutex> lock(listener.mu);
  EXPECT_EQ(listener.closed[0].op, SO_OP_CLOSE);
  EXPECT_EQ(listener.closed[0].err, 0);
  EXPECT_EQ(listener.closed[1].op, SO_OP_RECEIVE);
  EXPECT_EQ(listener.closed[1].err, ECONNRESET);
  EXPECT_EQ(listener.closed[2].op, SO_OP_CLOSE);
  EXPECT_EQ(listener.closed[2].err, 0);
}

TEST_F(TcpServerTest, StaleIdsNameNothing) {
  StartServer();
  TcpDeviceClient first;
  CONNID old_id = ConnectOne(first);
  first.Close();
  ASSERT_TRUE(WaitUntil([&] { return listener.closed_count() == 1; }, 5s));
  TcpDeviceClient second;
  CONNID new_id = ConnectOne(second);
  EXPECT_NE(new_id, old_id);
  const BYTE b = 1;
  void* extra = nullptr;
  int pending = 0;
  errno = 0;
  EXPECT_FALSE(server->Send(old_id, &b, 1));
  EXPECT_EQ(errno, EBADSLT);
  EXPECT_FALSE(server->Disconnect(old_id));
  EXPECT_EQ(errno, EBADSLT);
  EXPECT_FALSE(server->IsConnected(old_id));
  EXPECT_FALSE(server->GetConnectionExtra(old_id, &extra));
  EXPECT_FALSE(server->SetConnectionExtra(old_id, nullptr));
  EXPECT_FALSE(server->GetPendingDataLength(old_id, pending));
  EXPECT_FALSE(server->Send(0, &b, 1));
  EXPECT_FALSE(server->Send(987654321, &b, 1));
  // The newer connection is untouched.
  EXPECT_TRUE(server->IsConnected(new_id));
  EXPECT_TRUE(server->GetConnectionExtra(new_id, &extra));
  EXPECT_EQ(extra, reinterpret_cast<void*>(new_id * 2 + 1));
  char addr[32];
  int len = sizeof(addr);
  USHORT rport = 0;
  EXPECT_TRUE(server->GetRemoteAddress(new_id, addr, len, rport));
  EXPECT_STREQ(addr, "127.0.0.1");
  EXPECT_NE(rport, 0);
}

TEST_F(TcpServerTest, ConnectionLimitClosesTheExcessWithoutCallbacks) {
  StartServer(2, 3);
  std::vector<TcpDeviceClient> clients(3);
  for (auto& c : clients) ConnectOne(c);
  EXPECT_EQ(listener.count_in_accept.load(), 3u) << "a connection counts inside its own OnAccept";
  TcpDeviceClient extra;
  ASSERT_TRUE(extra.Connect(port));
  EXPECT_TRUE(extra.WaitClosedByPeer(5s));
  EXPECT_EQ(listener.accepted_count(), 3u);
  EXPECT_EQ(listener.closed_count(), 0u);
  EXPECT_EQ(server->GetConnectionCount(), 3u);
  clients[0].Close();
  ASSERT_TRUE(WaitUntil([&] { return server->GetConnectionCount() == 2; }, 5s));
  TcpDeviceClient again;
  ConnectOne(again);  // a freed place is usable again
  EXPECT_EQ(server->GetConnectionCount(), 3u);
}

TEST_F(TcpServerTest, RefusedAcceptDropsWithoutClose) {
  listener.refuse_accept = true;
  StartServer();
  TcpDeviceClient c;
  ASSERT_TRUE(c.Connect(port));
  EXPECT_TRUE(c.WaitClosedByPeer(5s));
  EXPECT_EQ(listener.accepted_count(), 1u);
  EXPECT_TRUE(WaitUntil([&] { return server->GetConnectionCount() == 0; }, 5s));
  EXPECT_EQ(listener.closed_count(), 0u);
}

TEST_F(TcpServerTest, PausedConnectionIsNotReadUntilResumed) {
  StartServer();
  TcpDeviceClient c;
  CONNID id = ConnectOne(c);
  ASSERT_TRUE(server->PauseReceive(id, true));
  ASSERT_TRUE(c.Send(std::string("held back")));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(listener.received_bytes(id), 0u);
  ASSERT_TRUE(server->PauseReceive(id, false));
  EXPECT_TRUE(WaitUntil([&] { return listener.received_bytes(id) == 9; }, 5s));
  // A paused connection still notices its peer leaving.
  ASSERT_TRUE(server->PauseReceive(id, true));
  c.Close();
  EXPECT_TRUE(WaitUntil([&] { return listener.closed_count() == 1; }, 5s));
}

TEST_F(TcpServerTest, StopClosesEveryConnectionThenShutsDown) {
  StartServer();
  std::vector<TcpDeviceClient> clients(10);
  for (auto& c : clients) ConnectOne(c);
  std::thread waiter([&] { EXPECT_TRUE(server->Wait(INFINITE_WAIT)); });
  EXPECT_TRUE(server->Stop());
  waiter.join();
  EXPECT_TRUE(listener.shutdown.load());
  EXPECT_EQ(listener.closed_count(), 10u);
  EXPECT_EQ(server->GetConnectionCount(), 0u);
  std::lock_guard<std::mutex> lock(listener.mu);
  for (const auto& e : listener.closed) {
    EXPECT_EQ(e.op, SO_OP_CLOSE);
    EXPECT_EQ(e.err, 0);
  }
  for (auto& c : clients) EXPECT_TRUE(c.WaitClosedByPeer(2s));
}

TEST_F(TcpServerTest, StopFromAnotherServersCallbackAndRestart) {
  StartServer();
  // A second server whose callback stops the first, as the UDP side does.
  struct Stopper : CTcpServerListener {
    ITcpServer* target;
    EnHandleResult OnAccept(ITcpServer*, CONNID, UINT_PTR) override {
      target->Stop();
      return HR_OK;
    }
  } stopper;
  stopper.target = server;
  ITcpServer* other = HP_Create_TcpServer(&stopper);
  other->SetWorkerThreadCount(1);
  std::uint16_t other_port = testsupport::FreePort();
  ASSERT_TRUE(other->Start("127.0.0.1", other_port));
  TcpDeviceClient c;
  ASSERT_TRUE(c.Connect(other_port));
  EXPECT_TRUE(server->Wait(10000));
  EXPECT_TRUE(listener.shutdown.load());
  other->Stop();
  HP_Destroy_TcpServer(other);
  // Stopped servers start again and serve.
  listener.echo = true;
  StartServer();
  TcpDeviceClient d;
  ConnectOne(d);
  ASSERT_TRUE(d.Send(std::string("again")));
  Bytes echo;
  EXPECT_TRUE(d.ReadExact(5, echo, 5s));
}

TEST_F(TcpServerTest, StopFromOwnCallbackDoesNotDeadlock) {
  struct SelfStopper : CTcpServerListener {
    std::atomic<bool> down{false};
    EnHandleResult OnReceive(ITcpServer* s, CONNID, const BYTE*, int) override {
      s->Stop();
      return HR_OK;
    }
    EnHandleResult OnShutdown(ITcpServer*) override {
      down = true;
      return HR_OK;
    }
  } self;
  ITcpServer* s = HP_Create_TcpServer(&self);
  std::uint16_t p = testsupport::FreePort();
  ASSERT_TRUE(s->Start("127.0.0.1", p));
  TcpDeviceClient c;
  ASSERT_TRUE(c.Connect(p));
  ASSERT_TRUE(c.Send(std::string("stop")));
  EXPECT_TRUE(s->Wait(10000));
  EXPECT_TRUE(self.down.load());
  HP_Destroy_TcpServer(s);
}

// Forwards every slice to the partner connection, as a relay does, with the
// same flow control (sender paused while the partner's queue is long, resumed
// from the partner's OnSend). Every `marker_every`-th slice is followed by a
// frame that is not in the receive buffer. Records what it sent, per
// destination, so a test can compare it with what the peer got.
class ForwardingListener : public CTcpServerListener {
 public:
  static constexpr int kHigh = 256 * 1024;
  static constexpr int kLow = 64 * 1024;
  static constexpr BYTE kMarker[5] = {'M', 'A', 'R', 'K', '!'};
  static constexpr BYTE kBye[3] = {'B', 'Y', 'E'};

  std::mutex mu;
  std::map<CONNID, CONNID> partner;
  std::map<CONNID, CONNID> paused_for;  // receiver -> paused sender
  std::map<CONNID, Bytes> sent;         // what Send accepted, per destination
  std::vector<CONNID> accepted;
  std::vector<CloseEvent> closed;
  std::atomic<int> send_failures{0};
  std::atomic<int> overlaps{0};
  std::map<CONNID, int> active;
  std::map<CONNID, std::size_t> forwarded;  // bytes of each source sent on
  int marker_every = 0;
  std::atomic<long> slices{0};

  struct Guard {
    ForwardingListener& l;
    CONNID id;
    Guard(ForwardingListener& l, CONNID id) : l(l), id(id) {
      std::lock_guard<std::mutex> lock(l.mu);
      if (l.active[id]++ != 0) l.overlaps++;
    }
    ~Guard() {
      std::lock_guard<std::mutex> lock(l.mu);
      l.active[id]--;
    }
  };

  CONNID PartnerOf(CONNID id) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = partner.find(id);
    return it == partner.end() ? 0 : it->second;
  }

  // Send and its record under one lock, so the record has the order of the calls.
  bool SendRecorded(ITcpServer* s, CONNID to, const BYTE* data, int len) {
    std::lock_guard<std::mutex> lock(mu);
    if (!s->Send(to, data, len)) return false;
    auto& r = sent[to];
    r.insert(r.end(), data, data + len);
    return true;
  }

  EnHandleResult OnAccept(ITcpServer*, CONNID id, UINT_PTR) override {
    std::lock_guard<std::mutex> lock(mu);
    accepted.push_back(id);
    return HR_OK;
  }

  EnHandleResult OnReceive(ITcpServer* s, CONNID id, const BYTE* data, int len) override {
    Guard g(*this, id);
    CONNID to = PartnerOf(id);
    if (to == 0) return HR_OK;
    if (SendRecorded(s, to, data, len)) {
      std::lock_guard<std::mutex> lock(mu);
      forwarded[id] += static_cast<std::size_t>(len);
    } else {
      send_failures++;
    }
    if (marker_every > 0 && ++slices % marker_every == 0) SendRecorded(s, to, kMarker, sizeof(kMarker));
    int pending = 0;
    if (s->GetPendingDataLength(to, pending) && pending > kHigh) {
      s->PauseReceive(id, true);
      {
        std::lock_guard<std::mutex> lock(mu);
        paused_for[to] = id;
      }
      // A drain reported before the entry existed: look once more.
      if (!s->GetPendingDataLength(to, pending) || pending < kLow) Resume(s, to);
    }
    return HR_OK;
  }

  EnHandleResult OnSend(ITcpServer* s, CONNID id, const BYTE*, int) override {
    Guard g(*this, id);
    int pending = 0;
    if (s->GetPendingDataLength(id, pending) && pending < kLow) Resume(s, id);
    return HR_OK;
  }

  void Resume(ITcpServer* s, CONNID receiver) {
    CONNID sender = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = paused_for.find(receiver);
      if (it == paused_for.end()) return;
      sender = it->second;
      paused_for.erase(it);
    }
    s->PauseReceive(sender, false);
  }

  EnHandleResult OnClose(ITcpServer* s, CONNID id, EnSocketOperation op, int err) override {
    Guard g(*this, id);
    CONNID to = PartnerOf(id);
    if (to != 0) SendRecorded(s, to, kBye, sizeof(kBye));
    std::lock_guard<std::mutex> lock(mu);
    closed.push_back({id, op, err, nullptr, 0});
    return HR_OK;
  }

  Bytes SentTo(CONNID id) {
    std::lock_guard<std::mutex> lock(mu);
    return sent[id];
  }
  // True once all `total` bytes of `source` were sent on and `got` has all sent to `dest`.
  bool AllArrived(CONNID source, std::size_t total, CONNID dest, std::size_t got) {
    std::lock_guard<std::mutex> lock(mu);
    return forwarded[source] == total && sent[dest].size() == got;
  }
  std::size_t closed_count() {
    std::lock_guard<std::mutex> lock(mu);
    return closed.size();
  }
};

class TcpForwardTest : public ::testing::Test {
 protected:
  ForwardingListener listener;
  ITcpServer* server = HP_Create_TcpServer(&listener);
  std::uint16_t port = 0;

  void TearDown() override {
    if (server->HasStarted()) server->Stop();
    HP_Destroy_TcpServer(server);
  }

  void Start(std::uint32_t buffer_size) {
    server->SetWorkerThreadCount(4);
    server->SetSocketBufferSize(buffer_size);
    server->SetNoDelay(true);
    port = testsupport::FreePort();
    ASSERT_TRUE(server->Start("127.0.0.1", port)) << server->GetLastErrorDesc();
  }

  // Reads what the peer of `dest` gets until all `total` bytes of `source`
  // were sent on and everything sent to `dest` has come; 30 s at most.
  void Drain(TcpDeviceClient& c, CONNID source, std::size_t total, CONNID dest, Bytes& got) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    Bytes buf(64 * 1024);
    while (!listener.AllArrived(source, total, dest, got.size()) && std::chrono::steady_clock::now() < deadline) {
      pollfd p{c.fd(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = recv(c.fd(), buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
  }

  // Two clients whose connections forward to each other: ids {a, b}.
  std::pair<CONNID, CONNID> ConnectPair(TcpDeviceClient& a, TcpDeviceClient& b) {
    auto connect = [&](TcpDeviceClient& c) {
      std::size_t before;
      {
        std::lock_guard<std::mutex> lock(listener.mu);
        before = listener.accepted.size();
      }
      EXPECT_TRUE(c.Connect(port));
      EXPECT_TRUE(WaitUntil(
          [&] {
            std::lock_guard<std::mutex> lock(listener.mu);
            return listener.accepted.size() > before;
          },
          5s));
      std::lock_guard<std::mutex> lock(listener.mu);
      return listener.accepted.back();
    };
    CONNID ia = connect(a), ib = connect(b);
    std::lock_guard<std::mutex> lock(listener.mu);
    listener.partner[ia] = ib;
    listener.partner[ib] = ia;
    return {ia, ib};
  }
};

Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13 + i / 509);
  return b;
}

// Both directions at once, small slices (many per read, so sends are batched),
// frames from outside the receive buffer in between, and receivers that start
// late (queues form and drain through OnSend): each side gets exactly what the
// listener sent it, in call order.
TEST_F(TcpForwardTest, ForwardedSlicesAndFramesArriveInCallOrderBothWays) {
  struct Case {
    std::uint32_t buffer_size;
    int marker_every;
  };
  for (const Case& k : {Case{1000, 7}, Case{4096, 0}, Case{1 << 20, 3}}) {
    SCOPED_TRACE(k.buffer_size);
    listener.marker_every = k.marker_every;
    Start(k.buffer_size);
    TcpDeviceClient a, b;
    auto [ia, ib] = ConnectPair(a, b);
    constexpr std::size_t kBytes = 3 * 1024 * 1024;
    const Bytes from_a = Pattern(kBytes, 1), from_b = Pattern(kBytes, 99);
    std::thread wa([&] { EXPECT_TRUE(a.Send(from_a)); });
    std::thread wb([&] { EXPECT_TRUE(b.Send(from_b)); });
    std::this_thread::sleep_for(200ms);  // nobody reads yet: the queues fill
    Bytes got_a, got_b;
    std::thread rb([&] { Drain(b, ia, kBytes, ib, got_b); });
    Drain(a, ib, kBytes, ia, got_a);
    wa.join();
    wb.join();
    rb.join();
    {
      std::lock_guard<std::mutex> lock(listener.mu);
      EXPECT_EQ(listener.forwarded[ia], kBytes);
      EXPECT_EQ(listener.forwarded[ib], kBytes);
    }
    EXPECT_EQ(got_b, listener.SentTo(ib));
    EXPECT_EQ(got_a, listener.SentTo(ia));
    EXPECT_EQ(listener.send_failures.load(), 0);
    EXPECT_EQ(listener.overlaps.load(), 0);
    server->Stop();
    std::lock_guard<std::mutex> lock(listener.mu);
    listener.partner.clear();
    listener.sent.clear();
    listener.forwarded.clear();
  }
}

// The sender leaves right after its last bytes: everything it sent reaches
// the partner, and the frame its OnClose sends comes after all of it.
TEST_F(TcpForwardTest, SenderClosingAfterItsLastBytesLosesNothing) {
  Start(1000);
  for (int round = 0; round < 20; ++round) {
    TcpDeviceClient a, b;
    auto [ia, ib] = ConnectPair(a, b);
    const Bytes data = Pattern(200000 + static_cast<std::size_t>(round) * 777, static_cast<std::uint8_t>(round));
    ASSERT_TRUE(a.Send(data));
    a.Close();
    Bytes expected = data;
    expected.insert(expected.end(), std::begin(ForwardingListener::kBye), std::end(ForwardingListener::kBye));
    Bytes got;
    ASSERT_TRUE(b.ReadExact(expected.size(), got, 10s)) << "round " << round << ": " << got.size() << " bytes";
    ASSERT_EQ(got, expected) << "round " << round;
    EXPECT_TRUE(b.ExpectSilence(20ms));
    ASSERT_TRUE(WaitUntil([&] { return !server->IsConnected(ia); }, 5s));
  }
  EXPECT_EQ(listener.send_failures.load(), 0);
  EXPECT_EQ(listener.overlaps.load(), 0);
}

// The receiver resets in the middle of a stream: it is closed once, the
// sender stays connected and is told, and sends to the closed id fail.
TEST_F(TcpForwardTest, ReceiverResettingMidStreamClosesOnlyIt) {
  Start(4096);
  TcpDeviceClient a, b;
  auto [ia, ib] = ConnectPair(a, b);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const Bytes block = Pattern(64 * 1024, 5);
    for (int i = 0; i < 2000 && !stop; ++i) {
      pollfd p{a.fd(), POLLOUT, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      if (send(a.fd(), block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
    }
  });
  Bytes some;
  ASSERT_TRUE(b.ReadExact(300000, some, 10s));
  linger lg{1, 0};
  setsockopt(b.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  b.Close();
  ASSERT_TRUE(WaitUntil([&] { return listener.closed_count() == 1; }, 10s));
  stop = true;
  writer.join();
  {
    std::lock_guard<std::mutex> lock(listener.mu);
    EXPECT_EQ(listener.closed[0].id, ib);
    EXPECT_TRUE(listener.closed[0].op == SO_OP_RECEIVE || listener.closed[0].op == SO_OP_SEND);
    EXPECT_NE(listener.closed[0].err, 0);
  }
  EXPECT_TRUE(server->IsConnected(ia));
  const BYTE x = 1;
  errno = 0;
  EXPECT_FALSE(server->Send(ib, &x, 1));
  EXPECT_EQ(errno, EBADSLT);
  // A's own stream still works: drain what was relayed back (nothing) and
  // find the partner's goodbye.
  Bytes bye;
  ASSERT_TRUE(a.ReadExact(sizeof(ForwardingListener::kBye), bye, 5s));
  EXPECT_EQ(bye, Bytes(std::begin(ForwardingListener::kBye), std::end(ForwardingListener::kBye)));
  EXPECT_EQ(listener.overlaps.load(), 0);
}

// A callback that waits for another connection's callback: the server keeps
// serving other connections while one callback blocks.
TEST_F(TcpServerTest, BlockedCallbackDoesNotHoldUpOtherConnections) {
  struct Waiter : CTcpServerListener {
    std::mutex mu;
    std::condition_variable cv;
    bool other_seen = false;
    bool waited_ok = false;
    std::atomic<CONNID> blocker{0};
    EnHandleResult OnReceive(ITcpServer*, CONNID id, const BYTE*, int) override {
      std::unique_lock<std::mutex> lock(mu);
      if (id == blocker.load()) {
        waited_ok = cv.wait_for(lock, 10s, [&] { return other_seen; });
      } else {
        other_seen = true;
        cv.notify_all();
      }
      return HR_OK;
    }
    EnHandleResult OnAccept(ITcpServer*, CONNID id, UINT_PTR) override {
      CONNID none = 0;
      blocker.compare_exchange_strong(none, id);
      return HR_OK;
    }
  } waiter;
  ITcpServer* s = HP_Create_TcpServer(&waiter);
  s->SetWorkerThreadCount(4);
  std::uint16_t p = testsupport::FreePort();
  ASSERT_TRUE(s->Start("127.0.0.1", p));
  TcpDeviceClient first, second;
  ASSERT_TRUE(first.Connect(p));
  ASSERT_TRUE(WaitUntil([&] { return waiter.blocker.load() != 0; }, 5s));
  ASSERT_TRUE(first.Send(std::string("wait")));
  std::this_thread::sleep_for(50ms);  // the first callback is blocked by now
  ASSERT_TRUE(second.Connect(p));
  ASSERT_TRUE(second.Send(std::string("here")));
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(waiter.mu);
        return waiter.waited_ok;
      },
      10s));
  s->Stop();
  HP_Destroy_TcpServer(s);
}

}  // namespace
