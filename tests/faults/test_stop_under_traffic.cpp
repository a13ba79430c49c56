// Stop while every connection is busy: each connection ends with exactly one
// OnClose and no callback after it, Stop returns, OnShutdown runs once, and
// the server starts and serves again.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "directory/directory.h"
#include "faults_util.h"
#include "log/log.h"
#include "main/settings.h"
#include "net/tcp_server.h"
#include "net/udp_server.h"
#include "tcp/listener.h"
#include "udp/udp_listener.h"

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
  std::size_t OpenCount() {
    std::lock_guard<std::mutex> lock(mu);
    return open.size();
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
  server->SetReuseAddressPolicy(2);  // the restart binds the port its closed connections still name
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
    ASSERT_TRUE(WaitUntil([&] {
      return ledger.received.load() > 4u << 20 && ledger.OpenCount() == static_cast<std::size_t>(kClients);
    }, 30s));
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
  server->SetReuseAddressPolicy(2);
  const std::uint16_t port = testsupport::FreePort();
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
        auto deadline = std::chrono::steady_clock::now() + 60s;
        // Sends without waiting for the echo, draining what came back, until
        // the server's close notification arrives.
        while (!quit && std::chrono::steady_clock::now() < deadline) {
          c.Send(datagram);
          if (DrainSawCloseNotify(c.fd())) {
            told++;
            return;
          }
          std::this_thread::sleep_for(200us);
        }
      });
    }
    // Every client is a connection by then: one that first speaks during the
    // stop is never accepted, so it could not be told.
    ASSERT_TRUE(WaitUntil([&] { return ledger.received.load() > 2u << 20 && ledger.OpenCount() == static_cast<std::size_t>(kClients); }, 30s));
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

// The service's own listeners on the real servers in this process, as start-up
// wires them: stopping the UDP server takes the TCP server down too, while
// pairs relay on both.
TEST(StopUnderTraffic, UdpServiceStopTakesTheTcpServiceDown) {
  pthread_mutex_init(&connect_tcp_thread_lock, nullptr);
  pthread_mutex_init(&connect_udp_thread_lock, nullptr);
  log_set_enabled(false);
  ASSERT_TRUE(OnInitialServerConfigPack());
  CListenerImpl tcp_listener(connect_tcp_thread_lock);
  ITcpServer* tcp = HP_Create_TcpServer(&tcp_listener);
  CUdpListenerImpl udp_listener(connect_udp_thread_lock, [tcp] { tcp->Stop(); });
  IUdpServer* udp = HP_Create_UdpServer(&udp_listener);
  tcp->SetWorkerThreadCount(4);
  udp->SetWorkerThreadCount(4);
  tcp->SetReuseAddressPolicy(2);
  udp->SetReuseAddressPolicy(2);
  const std::uint16_t port = testsupport::FreePort();
  ASSERT_TRUE(tcp->Start("127.0.0.1", port));
  ASSERT_TRUE(udp->Start("127.0.0.1", port));

  constexpr int kPairs = 4;
  std::vector<std::unique_ptr<TcpDevice>> tcp_devices;
  std::vector<std::unique_ptr<UdpDevice>> udp_devices;
  for (int p = 0; p < kPairs; ++p) {
    const auto a = static_cast<std::uint8_t>(0x10 + 2 * p), b = static_cast<std::uint8_t>(a + 1);
    tcp_devices.push_back(std::make_unique<TcpDevice>(port, a, b));
    tcp_devices.push_back(std::make_unique<TcpDevice>(port, b, a));
    PairTcp(*tcp_devices[2 * p], *tcp_devices[2 * p + 1], true);
    udp_devices.push_back(std::make_unique<UdpDevice>(port, a, b));
    udp_devices.push_back(std::make_unique<UdpDevice>(port, b, a));
    PairUdp(*udp_devices[2 * p], *udp_devices[2 * p + 1], true);
  }

  // Each TCP pair streams one way; what arrives is always a prefix of what was sent.
  std::atomic<std::size_t> tcp_bytes{0};
  std::atomic<int> udp_datagrams{0}, ended{0}, broken{0};
  std::atomic<bool> give_up{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < kPairs; ++p) {
    TcpDevice& from = *tcp_devices[2 * p];
    TcpDevice& to = *tcp_devices[2 * p + 1];
    threads.emplace_back([&] {
      for (std::size_t sent = 0; !give_up && from.link.Send(RelayPattern(32768, sent)); sent += 32768) {
      }
      ended++;
    });
    threads.emplace_back([&] {
      Bytes all, chunk;
      while (!give_up) {
        const bool whole = to.link.ReadExact(4096, chunk, 10s);
        all.insert(all.end(), chunk.begin(), chunk.end());
        tcp_bytes += chunk.size();
        if (!whole) break;
      }
      // The relayed stream (no byte of it is an 'X'), then at most the status
      // frame telling of the partner closed first.
      const auto mark = std::find(all.begin(), all.end(), 'X');
      const Bytes stream(all.begin(), mark), rest(mark, all.end());
      if (stream != RelayPattern(stream.size())) broken++;
      if (!rest.empty() && testsupport::ParseStatusFrame(rest) != kDisconnected) broken++;
      ended++;
    });
    UdpDevice& ufrom = *udp_devices[2 * p];
    UdpDevice& uto = *udp_devices[2 * p + 1];
    threads.emplace_back([&] {
      for (int i = 0; !give_up; ++i) {
        ufrom.link.Send(RelayPattern(1000, static_cast<std::size_t>(i)));
        if (DrainSawCloseNotify(ufrom.link.fd())) break;
        std::this_thread::sleep_for(200us);
      }
      ended++;
    });
    threads.emplace_back([&] {
      Bytes in;
      while (!give_up && uto.link.Receive(in, 10s) && in != kCloseNotify) udp_datagrams++;
      ended++;
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return tcp_bytes.load() > 4u << 20 && udp_datagrams.load() > 200; }, 30s));

  EXPECT_TRUE(udp->Stop());
  EXPECT_TRUE(tcp->Wait(10000)) << "the TCP server stops with the UDP server";
  EXPECT_EQ(tcp->GetConnectionCount(), 0u);
  EXPECT_EQ(udp->GetConnectionCount(), 0u);
  // Every device sees its end: TCP streams close, UDP peers are notified.
  EXPECT_TRUE(WaitUntil([&] { return ended.load() == 4 * kPairs; }, 30s)) << ended.load() << " of " << 4 * kPairs;
  give_up = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(broken.load(), 0) << "relayed bytes arrive in order until the end, then at most a status frame";
  EXPECT_TRUE(tcp_listener.SnapshotConnectIds().empty());
  EXPECT_TRUE(udp_listener.SnapshotConnectTimes().empty());

  HP_Destroy_UdpServer(udp);
  HP_Destroy_TcpServer(tcp);
  pthread_mutex_destroy(&connect_tcp_thread_lock);
  pthread_mutex_destroy(&connect_udp_thread_lock);
}

}  // namespace
