// The UDP server with several readers (one socket each on the port): how many
// readers it runs, connections spread over them, each connection's datagrams
// delivered in order by one thread and never two at once, a goodbye after
// the data before it, the activity time it keeps, and one server per port.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "net/udp_server_impl.h"
#include "support/device_client.h"
#include "support/support.h"

using namespace std::chrono_literals;
using testsupport::Bytes;
using testsupport::UdpDeviceClient;

namespace {

// What one connection saw.
struct Seen {
  std::vector<int> numbers;           // the data datagrams' numbers, in delivery order
  std::set<std::thread::id> threads;  // the threads that delivered them
  int inside = 0;                     // OnReceive calls running now
  bool overlapped = false;
  bool closed = false;
  bool received_after_close = false;
};

class ReadersListener : public CUdpServerListener {
 public:
  EnHandleResult OnPrepareListen(IUdpServer*, SOCKET s) override {
    int big = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
    return HR_OK;
  }
  EnHandleResult OnAccept(IUdpServer* s, CONNID id, UINT_PTR client) override {
    const auto* from = reinterpret_cast<const sockaddr_in*>(client);
    std::lock_guard<std::mutex> lock(mu_);
    id_of_port_[ntohs(from->sin_port)] = id;
    seen_[id];
    return HR_OK;
  }
  EnHandleResult OnReceive(IUdpServer*, CONNID id, const BYTE* data, int length) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      Seen& s = seen_[id];
      s.overlapped = s.overlapped || ++s.inside > 1;
      s.received_after_close = s.received_after_close || s.closed;
      s.threads.insert(std::this_thread::get_id());
    }
    std::this_thread::yield();  // widens the window an overlap would need
    std::lock_guard<std::mutex> lock(mu_);
    Seen& s = seen_[id];
    --s.inside;
    if (length >= 2) s.numbers.push_back(data[0] | (data[1] << 8));
    ++received_;
    cv_.notify_all();
    return HR_OK;
  }
  EnHandleResult OnClose(IUdpServer*, CONNID id, EnSocketOperation, int) override {
    std::lock_guard<std::mutex> lock(mu_);
    seen_[id].closed = true;
    ++closed_;
    cv_.notify_all();
    return HR_OK;
  }

  bool WaitReceived(std::size_t n) { return WaitFor([&] { return received_ >= n; }); }
  bool WaitClosed(std::size_t n) { return WaitFor([&] { return closed_ >= n; }); }
  CONNID IdOfPort(std::uint16_t port) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = id_of_port_.find(port);
    return it == id_of_port_.end() ? 0 : it->second;
  }
  Seen Of(CONNID id) {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_[id];
  }
  std::set<std::thread::id> DeliveringThreads() {
    std::lock_guard<std::mutex> lock(mu_);
    std::set<std::thread::id> all;
    for (const auto& [id, s] : seen_) all.insert(s.threads.begin(), s.threads.end());
    return all;
  }

 private:
  template <class Done>
  bool WaitFor(Done done) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, done);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<CONNID, Seen> seen_;
  std::map<std::uint16_t, CONNID> id_of_port_;
  std::size_t received_ = 0;
  std::size_t closed_ = 0;
};

Bytes Numbered(int n) { return Bytes{static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8), 0x5A}; }

class UdpReaders : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kReaders = 4;

  void SetUp() override {
    server_.SetCores(2 * kReaders);  // four readers on any machine
    server_.SetWorkerThreadCount(kReaders + 2);
    server_.SetMaxConnectionCount(1000);
    port_ = testsupport::FreePort();
    ASSERT_TRUE(server_.Start("127.0.0.1", port_)) << server_.GetLastErrorDesc();
    ASSERT_EQ(server_.readers(), kReaders);
  }
  void TearDown() override {
    if (server_.HasStarted()) server_.Stop();
  }

  // `count` peers, each known to the server (a probe answered).
  std::vector<std::unique_ptr<UdpDeviceClient>> Peers(int count) {
    std::vector<std::unique_ptr<UdpDeviceClient>> peers;
    for (int i = 0; i < count; ++i) {
      auto p = std::make_unique<UdpDeviceClient>();
      Bytes reply{1};
      EXPECT_TRUE(p->Open(port_) && p->Send(Bytes{}) && p->Receive(reply, 5s) && reply.empty());
      peers.push_back(std::move(p));
    }
    return peers;
  }

  ReadersListener listener_;
  net::udp::CUdpServer server_{&listener_};
  std::uint16_t port_ = 0;
};

TEST(UdpReaderCount, FollowsTheWorkersAndTheCores) {
  struct Case {
    std::uint32_t workers, cores, readers;
  };
  const Case cases[] = {
      {1, 2, 1},      // one thread asked for: one reader
      {6, 2, 1},      // one reader per two cores
      {6, 8, 4},
      {2, 8, 2},      // no more readers than threads asked for
      {4, 0, 1},      // cores unknown: one
      {512, 256, 64}, // a record keeps its reader in a byte; 64 at most
  };
  for (const Case& c : cases) {
    EXPECT_EQ(net::udp::ReadersFor(c.workers, c.cores), c.readers) << c.workers << " workers, " << c.cores << " cores";
  }
}

// Many peers streaming at once: each connection's datagrams reach OnReceive
// all, in the order sent, from one thread, never two at once; and the peers
// are spread over more than one reader.
TEST_F(UdpReaders, EachConnectionKeepsItsOrderOnOneReader) {
  constexpr int kPeers = 48;
  constexpr int kEach = 120;
  constexpr int kBurst = 20;  // what the sockets' buffers hold with room: loss is not what this looks at
  auto peers = Peers(kPeers);
  for (int n = 0; n < kEach; n += kBurst) {
    for (int k = n; k < n + kBurst; ++k) {
      for (auto& p : peers) ASSERT_TRUE(p->Send(Numbered(k)));
    }
    ASSERT_TRUE(listener_.WaitReceived(static_cast<std::size_t>(n + kBurst) * kPeers));
  }
  std::vector<int> expected(kEach);
  for (int k = 0; k < kEach; ++k) expected[k] = k;
  for (auto& p : peers) {
    const CONNID id = listener_.IdOfPort(p->local_port());
    ASSERT_NE(id, 0u);
    const Seen s = listener_.Of(id);
    EXPECT_EQ(s.numbers, expected) << "connection " << id;
    EXPECT_EQ(s.threads.size(), 1u) << "connection " << id << " was delivered by several threads";
    EXPECT_FALSE(s.overlapped) << "connection " << id;
  }
  EXPECT_GT(listener_.DeliveringThreads().size(), 1u) << "every peer landed on one reader";
  EXPECT_EQ(server_.GetConnectionCount(), static_cast<std::uint32_t>(kPeers));
}

// Data, then the goodbye, from many peers at once: on every reader the close
// comes after the peer's last datagram, and nothing is delivered after it.
TEST_F(UdpReaders, TheGoodbyeComesAfterTheDataOnEveryReader) {
  constexpr int kPeers = 32;
  constexpr int kBefore = 8;
  auto peers = Peers(kPeers);
  for (auto& p : peers) {
    for (int k = 0; k < kBefore; ++k) ASSERT_TRUE(p->Send(Numbered(k)));
    ASSERT_TRUE(p->Send(testsupport::UdpCloseNotify()));
  }
  ASSERT_TRUE(listener_.WaitClosed(kPeers));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return server_.GetConnectionCount() == 0; }, 5s));
  for (auto& p : peers) {
    const Seen s = listener_.Of(listener_.IdOfPort(p->local_port()));
    EXPECT_EQ(s.numbers.size(), static_cast<std::size_t>(kBefore));
    EXPECT_TRUE(s.closed);
    EXPECT_FALSE(s.received_after_close);
  }
  // The addresses left every reader's map: each peer is accepted anew.
  auto again = Peers(4);
  EXPECT_EQ(server_.GetConnectionCount(), 4u);
}

// Data, goodbye and data again, sent at once (mostly read in one batch): the
// data after the goodbye opens a new connection of the same address, which
// gets it all; the old one closed after its own.
TEST_F(UdpReaders, DataAfterAGoodbyeOpensANewConnection) {
  constexpr int kPeers = 16;
  auto peers = Peers(kPeers);
  std::vector<CONNID> old_ids;
  for (auto& p : peers) old_ids.push_back(listener_.IdOfPort(p->local_port()));
  for (auto& p : peers) {
    ASSERT_TRUE(p->Send(Numbered(1)));
    ASSERT_TRUE(p->Send(testsupport::UdpCloseNotify()));
    ASSERT_TRUE(p->Send(Numbered(2)));
    ASSERT_TRUE(p->Send(Numbered(3)));
  }
  ASSERT_TRUE(listener_.WaitReceived(3 * kPeers));
  ASSERT_TRUE(listener_.WaitClosed(kPeers));
  for (int k = 0; k < kPeers; ++k) {
    const CONNID now = listener_.IdOfPort(peers[k]->local_port());
    ASSERT_NE(now, old_ids[k]);
    const Seen before = listener_.Of(old_ids[k]);
    EXPECT_EQ(before.numbers, (std::vector<int>{1}));
    EXPECT_TRUE(before.closed);
    EXPECT_FALSE(before.received_after_close);
    EXPECT_EQ(listener_.Of(now).numbers, (std::vector<int>{2, 3}));
  }
  EXPECT_EQ(server_.GetConnectionCount(), static_cast<std::uint32_t>(kPeers));
}

// The server keeps each connection's time of last delivery: it grows while
// the peer is silent and starts again with its next datagram.
TEST_F(UdpReaders, SilentSecondsFollowDeliveries) {
  auto peers = Peers(1);
  const CONNID id = listener_.IdOfPort(peers[0]->local_port());
  ASSERT_NE(id, 0u);
  std::uint32_t silent = 99;
  ASSERT_TRUE(server_.GetSilentSeconds(id, silent));
  EXPECT_LE(silent, 1u);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return server_.GetSilentSeconds(id, silent) && silent >= 2; }, 5s));
  ASSERT_TRUE(peers[0]->Send(Numbered(1)));
  ASSERT_TRUE(listener_.WaitReceived(1));
  ASSERT_TRUE(server_.GetSilentSeconds(id, silent));
  EXPECT_LE(silent, 1u);

  errno = 0;
  EXPECT_FALSE(server_.GetSilentSeconds(id + 1, silent));  // names no connection
  EXPECT_EQ(errno, EBADSLT);
  ASSERT_TRUE(server_.Disconnect(id, true));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return server_.GetConnectionCount() == 0; }, 5s));  // after OnClose
  EXPECT_FALSE(server_.GetSilentSeconds(id, silent));
}

}  // namespace
