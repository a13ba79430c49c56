// Stop while every connection is busy: each connection ends with exactly one
// OnClose and no callback after it, Stop returns, OnShutdown runs once, and
// the server starts and serves again.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "faults_util.h"
#include "net/tcp_server.h"
#include "net/udp_server.h"

using namespace faults;
using testsupport::TcpDeviceClient;
using testsupport::UdpDeviceClient;
using testsupport::WaitUntil;

namespace {

// Echoes every byte and checks the order of callbacks per connection; shared
// by the two transports through the server type.
template <class Server, class Base>
class EchoLedger : public Base {
 public:
  std::mutex mu;
  std::set<CONNID> open;
  std::map<CONNID, int> closes;
  std::atomic<int> after_close{0};  // callbacks of a connection after its OnClose
  std::atomic<int> shutdowns{0};
  std::atomic<std::size_t> received{0};

  EnHandleResult OnAccept(Server*, CONNID id, UINT_PTR) override {
    std::lock_guard<std::mutex> lock(mu);
    if (!open.insert(id).second || closes.count(id) != 0) after_close++;
    return HR_OK;
  }
  EnHandleResult OnReceive(Server* s, CONNID id, const BYTE* data, int length) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (open.count(id) == 0) after_close++;
    }
    received += static_cast<std::size_t>(length);
    s->Send(id, data, length);
    return HR_OK;
  }
  EnHandleResult OnClose(Server*, CONNID id, EnSocketOperation, int) override {
    std::lock_guard<std::mutex> lock(mu);
    if (open.erase(id) == 0) after_close++;
    closes[id]++;
    return HR_OK;
  }
  EnHandleResult OnShutdown(Server*) override {
    shutdowns++;
    return HR_OK;
  }
  // Ids start again after a restart: each run has its own ledger.
  void Clear() {
    std::lock_guard<std::mutex> lock(mu);
    open.clear();
    closes.clear();
    after_close = 0;
    shutdowns = 0;
    received = 0;
  }
  void ExpectEveryConnectionClosedOnce(std::size_t at_least) {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(open.empty()) << open.size() << " connections without OnClose";
    EXPECT_GE(closes.size(), at_least);
    for (const auto& [id, n] : closes) EXPECT_EQ(n, 1) << "connection " << id;
    EXPECT_EQ(after_close.load(), 0);
  }
};

using TcpLedger = EchoLedger<ITcpServer, CTcpServerListener>;
using UdpLedger = EchoLedger<IUdpServer, CUdpServerListener>;

constexpr int kClients = 16;

TEST(StopUnderTraffic, TcpServer) {
  TcpLedger ledger;
  ITcpServer* server = HP_Create_TcpServer(&ledger);
  server->SetWorkerThreadCount(4);
  const std::uint16_t port = testsupport::FreePort();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ledger.Clear();
    ASSERT_TRUE(server->Start("127.0.0.1", port)) << server->GetLastErrorDesc();
    std::atomic<bool> quit{false};
    std::atomic<int> ended{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        TcpDeviceClient c;
        if (!c.Connect(port)) {
          ended++;
          return;
        }
        const Bytes block = RelayPattern(16 * 1024, static_cast<std::size_t>(i));
        Bytes echo;
        auto deadline = std::chrono::steady_clock::now() + 60s;
        // Writes and reads its echo until the server closes it.
        while (!quit && std::chrono::steady_clock::now() < deadline) {
          if (!c.Send(block) || !c.ReadExact(block.size(), echo, 10s)) break;
        }
        ended++;
      });
    }
    ASSERT_TRUE(WaitUntil([&] { return ledger.received.load() > 4u << 20; }, 30s));
    EXPECT_TRUE(server->Stop());
    EXPECT_TRUE(server->Wait(0));
    EXPECT_EQ(server->GetConnectionCount(), 0u);
    // Every client sees its end without anyone telling it to stop.
    EXPECT_TRUE(WaitUntil([&] { return ended.load() == kClients; }, 20s));
    quit = true;
    for (auto& t : clients) t.join();
    EXPECT_EQ(ledger.shutdowns.load(), 1);
    ledger.ExpectEveryConnectionClosedOnce(kClients);
  }
  HP_Destroy_TcpServer(server);
}

TEST(StopUnderTraffic, UdpServer) {
  UdpLedger ledger;
  IUdpServer* server = HP_Create_UdpServer(&ledger);
  server->SetWorkerThreadCount(4);
  const std::uint16_t port = testsupport::FreePort();
  const Bytes close_notify(s_szUdpCloseNotify, s_szUdpCloseNotify + 16);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ledger.Clear();
    ASSERT_TRUE(server->Start("127.0.0.1", port)) << server->GetLastErrorDesc();
    std::atomic<bool> quit{false};
    std::atomic<int> told{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        UdpDeviceClient c;
        if (!c.Open(port)) return;
        const Bytes datagram = RelayPattern(1000, static_cast<std::size_t>(i));
        Bytes in;
        auto deadline = std::chrono::steady_clock::now() + 60s;
        // Sends without waiting for the echo, draining what came back, until
        // the server's close notification arrives.
        while (!quit && std::chrono::steady_clock::now() < deadline) {
          c.Send(datagram);
          bool closed = false;
          while (c.Receive(in, 0ms)) closed = closed || in == close_notify;
          if (closed) {
            told++;
            return;
          }
          std::this_thread::sleep_for(200us);
        }
      });
    }
    ASSERT_TRUE(WaitUntil([&] { return ledger.received.load() > 2u << 20; }, 30s));
    EXPECT_TRUE(server->Stop());
    EXPECT_TRUE(server->Wait(0));
    EXPECT_EQ(server->GetConnectionCount(), 0u);
    EXPECT_TRUE(WaitUntil([&] { return told.load() == kClients; }, 20s)) << told.load() << " clients told";
    quit = true;
    for (auto& t : clients) t.join();
    EXPECT_EQ(ledger.shutdowns.load(), 1);
    ledger.ExpectEveryConnectionClosedOnce(kClients);
  }
  HP_Destroy_UdpServer(server);
}

}  // namespace
