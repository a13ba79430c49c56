// What only the TCP server does, against a recording listener and raw sockets
// on loopback: streams sliced by the buffer size, sends from many threads, a
// peer that never reads, close causes, paused connections and relaying with
// flow control. What both servers do is in test_server_both.cpp.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "server_fixture.h"

namespace servertest {
namespace {

using testsupport::WaitUntil;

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
  ASSERT_TRUE(listener.WaitFor([&] { return listener.CountLocked(Ev::Close) == connected.load(); }, 20s));
  EXPECT_TRUE(WaitEmpty()) << "the last one leaves the table once its OnClose has returned";
  std::lock_guard<std::mutex> lock(listener.mu);
  EXPECT_EQ(listener.CountLocked(Ev::Accept), connected.load());
  std::set<CONNID> accepted;
  std::multiset<CONNID> closed;
  for (const auto& e : listener.events) {
    if (e.kind == Ev::Accept) accepted.insert(e.id);
    if (e.kind != Ev::Close) continue;
    closed.insert(e.id);
    EXPECT_EQ(e.extra, reinterpret_cast<void*>(e.id * 2 + 1)) << "extra readable inside OnClose";
    EXPECT_GE(e.count, 1u) << "the closing connection is still counted";
  }
  EXPECT_EQ(accepted.size(), connected.load()) << "ids of live connections are unique";
  for (CONNID id : accepted) EXPECT_EQ(closed.count(id), 1u) << id;
  EXPECT_EQ(listener.overlap.max(), 1);
}

TEST_F(TcpServerTest, ReceiveSlicesAreBoundedByBufferSizeAndInOrder) {
  server->SetSocketBufferSize(1000);
  listener.echo = true;
  StartServer();
  TcpDeviceClient c;
  CONNID id = Open(c);
  Bytes payload(200000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  std::thread writer([&] { c.Send(payload); });
  Bytes echoed;
  EXPECT_TRUE(c.ReadExact(payload.size(), echoed, 20s));
  writer.join();
  EXPECT_EQ(echoed, payload);
  EXPECT_LE(listener.MaxSlice(), 1000);
  EXPECT_EQ(listener.ReceivedBy(id).size(), payload.size());
}

TEST_F(TcpServerTest, SendsFromManyThreadsArriveWholeAndInCallOrder) {
  StartServer(4);
  TcpDeviceClient c;
  CONNID id = Open(c);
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
  CONNID stuck_id = Open(stuck);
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
    Open(other);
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

TEST_F(TcpServerTest, CloseCausesAreReported) {
  StartServer();
  {  // orderly close by the peer
    TcpDeviceClient c;
    CONNID id = Open(c);
    c.Close();
    ASSERT_TRUE(WaitUntil([&] { return !server->IsConnected(id) && listener.Count(Ev::Close) == 1; }, 5s));
  }
  {  // reset by the peer
    TcpDeviceClient c;
    CONNID id = Open(c);
    c.Send(std::string("x"));
    ASSERT_TRUE(WaitUntil([&] { return listener.ReceivedBy(id).size() == 1; }, 5s));
    linger lg{1, 0};
    setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    c.Close();
    ASSERT_TRUE(WaitUntil([&] { return listener.Count(Ev::Close) == 2; }, 5s));
  }
  std::lock_guard<std::mutex> lock(listener.mu);
  std::vector<Event> closes;
  for (const auto& e : listener.events)
    if (e.kind == Ev::Close) closes.push_back(e);
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[0].op, SO_OP_CLOSE);
  EXPECT_EQ(closes[0].err, 0);
  EXPECT_EQ(closes[1].op, SO_OP_RECEIVE);
  EXPECT_EQ(closes[1].err, ECONNRESET);
}

TEST_F(TcpServerTest, PausedConnectionIsNotReadUntilResumed) {
  StartServer();
  TcpDeviceClient c;
  CONNID id = Open(c);
  ASSERT_TRUE(server->PauseReceive(id, true));
  ASSERT_TRUE(c.Send(std::string("held back")));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(listener.ReceivedBy(id).size(), 0u);
  ASSERT_TRUE(server->PauseReceive(id, false));
  EXPECT_TRUE(WaitUntil([&] { return listener.ReceivedBy(id).size() == 9; }, 5s));
  // A paused connection still notices its peer leaving.
  ASSERT_TRUE(server->PauseReceive(id, true));
  c.Close();
  EXPECT_TRUE(WaitUntil([&] { return listener.Count(Ev::Close) == 1; }, 5s));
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
  std::vector<Event> closed;
  std::atomic<int> send_failures{0};
  OverlapWatch overlap;
  std::map<CONNID, std::size_t> forwarded;  // bytes of each source sent on
  int marker_every = 0;
  std::atomic<long> slices{0};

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
    OverlapWatch::Scope in_callback(overlap, id);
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
    OverlapWatch::Scope in_callback(overlap, id);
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
    OverlapWatch::Scope in_callback(overlap, id);
    CONNID to = PartnerOf(id);
    if (to != 0) SendRecorded(s, to, kBye, sizeof(kBye));
    std::lock_guard<std::mutex> lock(mu);
    closed.emplace_back(Ev::Close, id, op, err);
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

class TcpForwardTest : public ServerTest<TcpSide, ForwardingListener> {
 protected:
  // On a fresh port each time.
  void Start(std::uint32_t buffer_size) {
    server->SetSocketBufferSize(buffer_size);
    port = 0;
    StartServer();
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
    EXPECT_EQ(listener.overlap.max(), 1);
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
  EXPECT_EQ(listener.overlap.max(), 1);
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
  EXPECT_EQ(listener.overlap.max(), 1);
}

}  // namespace
}  // namespace servertest
