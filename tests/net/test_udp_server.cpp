// What only the UDP server does, against a recording listener and raw UDP
// sockets on loopback: the datagrams a peer sees and the callbacks the service
// sees for probes, close notifications, datagram sizes, ids and their
// generations, sends and their failures, and many addresses at once. What both
// servers do is in test_server_both.cpp.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "server_fixture.h"

using namespace std::chrono_literals;
using testsupport::Bytes;
using testsupport::UdpDeviceClient;

namespace {

// Loopback never makes a UDP sender wait or fail, so the server's sends can be
// told to fail: the next `count` datagrams of exactly `length` bytes fail with `err`.
std::atomic<int> g_fail_length{-1};
std::atomic<int> g_fail_count{0};
std::atomic<int> g_fail_errno{0};

void FailNextSends(int length, int count, int err) {
  g_fail_errno = err;
  g_fail_count = count;
  g_fail_length = length;
}

bool FailureDue(std::size_t len) { return static_cast<int>(len) == g_fail_length.load() && g_fail_count.load() > 0; }

// True when this datagram of `len` bytes is one of those told to fail; counts it.
bool TakeFailure(std::size_t len) {
  if (static_cast<int>(len) != g_fail_length.load()) return false;
  int n = g_fail_count.load();
  while (n > 0 && !g_fail_count.compare_exchange_weak(n, n - 1)) {
  }
  return n > 0;
}

}  // namespace

// Only the UDP server calls sendto and sendmmsg in this program (the clients
// are connected and use send).
extern "C" ssize_t sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to, socklen_t tolen) {
  using Fn = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "sendto"));
  if (TakeFailure(len)) {
    errno = g_fail_errno.load();
    return -1;
  }
  return real(fd, buf, len, flags, to, tolen);
}

// As the kernel does: the datagrams before a failing one are sent and the
// call returns their count; the failure itself is met by the next call, which
// starts with the failing datagram.
extern "C" int sendmmsg(int fd, mmsghdr* msgs, unsigned int count, int flags) {
  using Fn = int (*)(int, mmsghdr*, unsigned int, int);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "sendmmsg"));
  for (unsigned int i = 0; i < count; ++i) {
    std::size_t len = 0;
    for (std::size_t k = 0; k < msgs[i].msg_hdr.msg_iovlen; ++k) len += msgs[i].msg_hdr.msg_iov[k].iov_len;
    if (i > 0) {
      if (FailureDue(len)) return real(fd, msgs, i, flags);
    } else if (TakeFailure(len)) {
      errno = g_fail_errno.load();
      return -1;
    }
  }
  return real(fd, msgs, count, flags);
}

namespace servertest {
namespace {

Bytes Pattern(std::size_t n, int seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return b;
}

bool Silent(UdpDeviceClient& c, std::chrono::milliseconds wait = 200ms) { return UdpSide::Silent(c, wait); }

TEST_F(UdpServerTest, ProbeFromNewAddressIsAnsweredAndNeverDelivered) {
  StartServer();
  UdpDeviceClient c;
  CONNID id = Open(c);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(c.Send(kProbe));
  Bytes reply{1};
  ASSERT_TRUE(c.Receive(reply, 5s));
  EXPECT_TRUE(reply.empty());
  EXPECT_TRUE(Silent(c, 100ms)) << "one answer per probe";

  auto events = listener.Of(id);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Ev::Accept);
  EXPECT_EQ(events[0].count, 1u) << "counted inside its own OnAccept";
  EXPECT_EQ(events[1].kind, Ev::HandShake);
  EXPECT_EQ(listener.Count(Ev::Receive), 0u);
  EXPECT_TRUE(server->IsConnected(id));
  EXPECT_EQ(server->GetConnectionCount(), 1u);
}

TEST_F(UdpServerTest, CloseNotificationFromNewAddressAcceptsThenCloses) {
  StartServer();
  UdpDeviceClient c;
  ASSERT_TRUE(c.Open(port));
  ASSERT_TRUE(c.Send(kCloseNotify));
  ASSERT_TRUE(listener.WaitFor([&] { return listener.CountLocked(Ev::Close) == 1; }));
  EXPECT_TRUE(Silent(c)) << "nothing is sent back";
  CONNID id = listener.IdOfPort(c.local_port());
  auto events = listener.Of(id);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, Ev::Accept);
  EXPECT_EQ(events[1].kind, Ev::HandShake);
  EXPECT_EQ(events[2].kind, Ev::Close);
  EXPECT_EQ(events[2].op, SO_OP_CLOSE);
  EXPECT_EQ(events[2].err, 0);
  EXPECT_EQ(events[2].count, 1u) << "counted inside its own OnClose";
  EXPECT_EQ(events[2].extra, reinterpret_cast<void*>(id * 2 + 1)) << "extra readable inside OnClose";
  EXPECT_TRUE(WaitEmpty());
  void* extra = nullptr;
  EXPECT_FALSE(server->GetConnectionExtra(id, &extra)) << "gone after OnClose";
  EXPECT_FALSE(server->IsConnected(id));
}

TEST_F(UdpServerTest, OnlyTheExactCloseNotificationCloses) {
  StartServer();
  UdpDeviceClient c;
  CONNID id = Open(c);
  struct Case {
    const char* name;
    Bytes datagram;
  };
  std::vector<Case> cases = {
      {"first byte differs", kCloseNotify},
      {"middle byte differs", kCloseNotify},
      {"last byte differs", kCloseNotify},
      {"first 15 bytes", Bytes(kCloseNotify.begin(), kCloseNotify.end() - 1)},
      {"one byte more", kCloseNotify},
      {"one byte", Bytes{0xBE}},
  };
  cases[0].datagram[0] ^= 1;
  cases[1].datagram[7] ^= 0x80;
  cases[2].datagram[15] ^= 0xFF;
  cases[4].datagram.push_back(0);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(c.Send(cases[i].datagram)) << cases[i].name;
    ASSERT_TRUE(listener.WaitFor([&] { return listener.CountLocked(Ev::Receive) == i + 1; })) << cases[i].name;
  }
  auto events = listener.Of(id);
  ASSERT_EQ(events.size(), 2 + cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(events[2 + i].kind, Ev::Receive) << cases[i].name;
    EXPECT_EQ(events[2 + i].data, cases[i].datagram) << cases[i].name;
  }
  EXPECT_TRUE(server->IsConnected(id));
  EXPECT_TRUE(Silent(c, 100ms));

  // The real one closes the open connection without an answer.
  ASSERT_TRUE(c.Send(kCloseNotify));
  ASSERT_TRUE(listener.WaitFor([&] { return listener.CountLocked(Ev::Close) == 1; }));
  EXPECT_TRUE(Silent(c));
  ASSERT_TRUE(WaitEmpty());
  // The same address later is a new connection.
  ASSERT_TRUE(c.Send(std::string("again")));
  ASSERT_TRUE(listener.WaitFor([&] { return listener.CountLocked(Ev::Receive) == cases.size() + 1; }));
  CONNID again = listener.IdOfPort(c.local_port());
  EXPECT_NE(again, id);
  EXPECT_EQ(listener.Of(again).back().data, testsupport::ToBytes("again")) << "the first datagram is delivered";
}

TEST_F(UdpServerTest, DatagramSizeLimit) {
  StartServer();
  {  // the largest datagram arrives whole
    UdpDeviceClient c;
    CONNID id = Open(c);
    Bytes big = Pattern(1432, 3);
    ASSERT_TRUE(c.Send(big));
    ASSERT_TRUE(listener.WaitFor([&] { return listener.CountLocked(Ev::Receive) == 1; }));
    EXPECT_EQ(listener.Of(id).back().data, big);
  }
  {  // too large from an unknown address: ignored, no connection
    UdpDeviceClient c;
    ASSERT_TRUE(c.Open(port));
    ASSERT_TRUE(c.Send(Pattern(1433, 1)));
    EXPECT_TRUE(Silent(c));
    EXPECT_EQ(listener.IdOfPort(c.local_port()), 0u);
    EXPECT_EQ(server->GetConnectionCount(), 1u);
  }
  // Too large from a connection: one close notification, OnClose (receive, EMSGSIZE).
  for (std::size_t size : {std::size_t{1433}, std::size_t{65507}}) {
    SCOPED_TRACE(size);
    UdpDeviceClient c;
    CONNID id = Open(c);
    std::size_t closes = listener.Count(Ev::Close);
    ASSERT_TRUE(c.Send(Pattern(size, 2)));
    Bytes reply;
    ASSERT_TRUE(c.Receive(reply, 5s));
    EXPECT_EQ(reply, kCloseNotify);
    EXPECT_TRUE(Silent(c, 100ms));
    ASSERT_TRUE(listener.WaitFor([&] { return listener.CountLocked(Ev::Close) == closes + 1; }));
    auto events = listener.Of(id);
    EXPECT_EQ(events.back().kind, Ev::Close);
    EXPECT_EQ(events.back().op, SO_OP_RECEIVE);
    EXPECT_EQ(events.back().err, EMSGSIZE);
    EXPECT_EQ(events.size(), 3u) << "nothing of it delivered";
  }
}

TEST_F(UdpServerTest, IdsFollowTheCursorAndEightBitGenerations) {
  // Limit 3, slot 0 held: the cursor walks past the held slot, the others' generations rise.
  StartServer(2, 3);
  UdpDeviceClient held;
  EXPECT_EQ(Open(held), 1u);
  UdpDeviceClient c;
  ASSERT_TRUE(c.Open(port));
  std::vector<CONNID> ids;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(c.Send(kCloseNotify));  // a connection opened and closed by one datagram
    ASSERT_TRUE(listener.WaitFor([&] { return listener.CountLocked(Ev::Close) == ids.size() + 1; }));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server->GetConnectionCount() == 1; }, 5s));
    ids.push_back(listener.IdOfPort(c.local_port()));
  }
  EXPECT_EQ(ids, (std::vector<CONNID>{2, 3, 5, 6, 8, 9}));
  server->Stop();

  // Limit 1: slot 0 gives 1, 2, ... 256 (generation 255), then 1 again.
  port = 0;
  StartServer(2, 1);
  listener.record_sends = false;
  ids.clear();
  std::size_t closes = listener.Count(Ev::Close);
  for (int i = 0; i < 257; ++i) {
    ASSERT_TRUE(c.Open(port));
    ASSERT_TRUE(c.Send(kCloseNotify));
    ASSERT_TRUE(listener.WaitFor([&] { return listener.CountLocked(Ev::Close) == closes + 1; }));
    ASSERT_TRUE(WaitEmpty());
    closes++;
    ids.push_back(listener.IdOfPort(c.local_port()));
  }
  for (int i = 0; i < 256; ++i) ASSERT_EQ(ids[i], static_cast<CONNID>(i + 1)) << i;
  EXPECT_EQ(ids[256], 1u);

  // A stale id names nothing, even with its slot in use again.
  CONNID live = Open(c);
  EXPECT_EQ(live, 2u);
  const BYTE byte = 7;
  void* extra = nullptr;
  for (CONNID stale : {CONNID{1}, CONNID{257}, CONNID{0}}) {
    SCOPED_TRACE(stale);
    errno = 0;
    EXPECT_FALSE(server->Send(stale, &byte, 1));
    EXPECT_EQ(errno, EBADSLT);
    EXPECT_FALSE(server->Disconnect(stale));
    EXPECT_EQ(errno, EBADSLT);
    EXPECT_FALSE(server->IsConnected(stale));
    EXPECT_FALSE(server->GetConnectionExtra(stale, &extra));
    EXPECT_FALSE(server->SetConnectionExtra(stale, nullptr));
  }
  EXPECT_TRUE(server->IsConnected(live));
  EXPECT_TRUE(server->GetConnectionExtra(live, &extra));
  EXPECT_EQ(extra, reinterpret_cast<void*>(live * 2 + 1));
}

TEST_F(UdpServerTest, SendChecksAndDeliversDatagramsInOrder) {
  StartServer();
  UdpDeviceClient c;
  CONNID id = Open(c);
  const Bytes data = Pattern(1500, 9);
  struct Bad {
    const char* name;
    const BYTE* data;
    int length;
    int offset;
  };
  const Bad bad[] = {
      {"length 0", data.data(), 0, 0},
      {"length 1433", data.data(), 1433, 0},
      {"negative length", data.data(), -1, 0},
      {"no data", nullptr, 10, 0},
      {"negative offset", data.data(), 10, -1},
  };
  for (const auto& b : bad) {
    errno = 0;
    EXPECT_FALSE(server->Send(id, b.data, b.length, b.offset)) << b.name;
    EXPECT_EQ(errno, EINVAL) << b.name;
  }
  errno = 0;
  EXPECT_FALSE(server->Send(987654321, data.data(), 10));
  EXPECT_EQ(errno, EBADSLT);

  // Datagrams whole, in call order; the offset picks the start; OnSend reports each.
  const std::pair<int, int> sends[] = {{1, 0}, {1432, 0}, {100, 68}, {16, 3}};
  for (auto [len, off] : sends) ASSERT_TRUE(server->Send(id, data.data(), len, off));
  for (auto [len, off] : sends) {
    Bytes got;
    ASSERT_TRUE(c.Receive(got, 5s));
    EXPECT_EQ(got, Bytes(data.begin() + off, data.begin() + off + len));
  }
  ASSERT_TRUE(listener.WaitFor([&] { return listener.CountLocked(Ev::Send) == 4; }));
  {
    std::lock_guard<std::mutex> lock(listener.mu);
    std::size_t i = 0;
    for (const auto& e : listener.events) {
      if (e.kind != Ev::Send) continue;
      auto [len, off] = sends[i++];
      EXPECT_EQ(e.id, id);
      EXPECT_EQ(e.data, Bytes(data.begin() + off, data.begin() + off + len));
    }
  }

  // Closed: EBADSLT.
  ASSERT_TRUE(c.Send(kCloseNotify));
  ASSERT_TRUE(WaitEmpty());
  errno = 0;
  EXPECT_FALSE(server->Send(id, data.data(), 10));
  EXPECT_EQ(errno, EBADSLT);
}

// From a thread not the server's own, a datagram to a connection with
// nothing queued has left, and OnSend has reported it, by the time Send
// returns: what that thread sends next by another way cannot overtake it.
TEST_F(UdpServerTest, SendFromAnotherThreadHasLeftWhenItReturns) {
  StartServer();
  UdpDeviceClient c;
  CONNID id = Open(c);
  const Bytes data = Pattern(64, 3);
  for (int i = 0; i < 20; ++i) {
    const std::size_t sends_before = listener.Count(Ev::Send);
    ASSERT_TRUE(server->Send(id, data.data(), static_cast<int>(data.size())));
    EXPECT_EQ(listener.Count(Ev::Send), sends_before + 1) << "round " << i;
    Bytes got;
    ASSERT_TRUE(c.Receive(got, 0ms)) << "round " << i << ": not there yet";
    EXPECT_EQ(got, data);
  }
}

// A burst holds that thread's datagrams until it ends, then they leave in
// call order; after it, sends leave at once again.
TEST_F(UdpServerTest, ABurstFromAnotherThreadSendsItsDatagramsAtItsEnd) {
  StartServer();
  UdpDeviceClient c;
  CONNID id = Open(c);
  server->BeginSendBurst();
  for (BYTE n = 1; n <= 3; ++n) ASSERT_TRUE(server->Send(id, &n, 1));
  Bytes got;
  EXPECT_FALSE(c.Receive(got, 50ms)) << "nothing leaves before the burst ends";
  server->EndSendBurst();
  for (BYTE n = 1; n <= 3; ++n) {
    ASSERT_TRUE(c.Receive(got, 0ms)) << "datagram " << int{n};
    EXPECT_EQ(got, Bytes{n});
  }
  const BYTE after = 4;
  ASSERT_TRUE(server->Send(id, &after, 1));
  ASSERT_TRUE(c.Receive(got, 0ms)) << "the burst is over";
  EXPECT_EQ(got, Bytes{after});
}

TEST_F(UdpServerTest, ListenerErrorsRefuseOrClose) {
  struct Case {
    const char* name;
    EnHandleResult accept, handshake, receive;
    int receive_errno;
    bool notified;           // the peer gets a close notification
    std::vector<Ev> events;  // what the listener sees of the connection
    int close_err;           // of OnClose (receive), when there is one
  };
  const Case cases[] = {
      {"hand-shake refused", HR_OK, HR_ERROR, HR_OK, 0, true, {Ev::Accept, Ev::HandShake}, 0},
      {"receive error with errno", HR_OK, HR_OK, HR_ERROR, EPROTO, true,
       {Ev::Accept, Ev::HandShake, Ev::Receive, Ev::Close}, EPROTO},
      {"receive error without errno", HR_OK, HR_OK, HR_ERROR, 0, true,
       {Ev::Accept, Ev::HandShake, Ev::Receive, Ev::Close}, ECANCELED},
      {"ignore means proceed", HR_IGNORE, HR_IGNORE, HR_IGNORE, 0, false, {Ev::Accept, Ev::HandShake, Ev::Receive}, 0},
  };
  StartServer();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    listener.accept_result = k.accept;
    listener.handshake_result = k.handshake;
    listener.receive_result = k.receive;
    listener.receive_errno = k.receive_errno;
    UdpDeviceClient c;
    ASSERT_TRUE(c.Open(port));
    ASSERT_TRUE(c.Send(std::string("first")));  // the accepting datagram is data
    if (k.notified) {
      Bytes reply;
      ASSERT_TRUE(c.Receive(reply, 5s));
      EXPECT_EQ(reply, kCloseNotify);
      ASSERT_TRUE(WaitEmpty());
    } else {
      ASSERT_TRUE(listener.WaitFor([&] { return listener.CountLocked(Ev::Receive) > 0; }));
    }
    EXPECT_TRUE(Silent(c, 100ms));
    auto events = listener.Of(listener.IdOfPort(c.local_port()));
    ASSERT_EQ(events.size(), k.events.size());
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].kind, k.events[i]) << i;
    if (events.back().kind == Ev::Close) {
      EXPECT_EQ(events.back().op, SO_OP_RECEIVE);
      EXPECT_EQ(events.back().err, k.close_err);
    }
    std::lock_guard<std::mutex> lock(listener.mu);
    listener.events.clear();
    listener.id_of_port.clear();
  }
}

// Several connections stream at once through a slow listener, with more
// workers than connections: each connection's datagrams reach OnReceive
// exactly once, in the order they were sent, and never two at once.
TEST_F(UdpServerTest, DeliveriesOfOneConnectionKeepOrderAndNeverOverlap) {
  listener.receive_sleep_us = 500;
  StartServer(6);
  constexpr int kClients = 3;
  constexpr int kPerClient = 200;
  UdpDeviceClient clients[kClients];
  CONNID ids[kClients];
  for (int k = 0; k < kClients; ++k) ids[k] = Open(clients[k]);
  for (int n = 0; n < kPerClient; ++n) {
    for (int k = 0; k < kClients; ++k) {
      ASSERT_TRUE(clients[k].Send(Bytes{static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8), 0x55}));
    }
    // A burst no larger than the socket's buffer holds: losing datagrams is not what this looks at.
    if (n % 20 == 19) {
      ASSERT_TRUE(listener.WaitFor(
          [&] { return listener.CountLocked(Ev::Receive) == std::size_t(n + 1) * kClients; }, 10s));
    }
  }
  std::lock_guard<std::mutex> lock(listener.mu);
  std::map<CONNID, int> next;
  for (const auto& e : listener.events) {
    if (e.kind != Ev::Receive) continue;
    ASSERT_EQ(e.data.size(), 3u);
    EXPECT_EQ(e.data[0] | (e.data[1] << 8), next[e.id]++) << "connection " << e.id;
  }
  for (CONNID id : ids) EXPECT_EQ(next[id], kPerClient);
  EXPECT_EQ(listener.overlap.max(), 1) << "deliveries of one connection overlapped";
}

TEST_F(UdpServerTest, SendsFromManyThreadsKeepEachThreadsOrder) {
  StartServer(4);
  listener.record_sends = false;
  UdpDeviceClient c;
  CONNID id = Open(c);
  int big = 1 << 20;
  setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  constexpr int kThreads = 4;
  constexpr int kMessages = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int m = 0; m < kMessages; ++m) {
        BYTE msg[3] = {static_cast<BYTE>(t), static_cast<BYTE>(m), 0xAB};
        EXPECT_TRUE(server->Send(id, msg, 3));
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  int got = 0;
  for (; got < kThreads * kMessages; ++got) {
    Bytes d;
    if (!c.Receive(d, 5s)) break;
    ASSERT_EQ(d.size(), 3u);
    ASSERT_LT(d[0], kThreads);
    EXPECT_EQ(d[1], next[d[0]]) << "thread " << int(d[0]) << " out of order";
    next[d[0]] = d[1] + 1;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(got, kThreads * kMessages);
}

TEST_F(UdpServerTest, SocketThatWouldBlockKeepsTheQueueAndResumes) {
  StartServer();
  UdpDeviceClient c;
  CONNID id = Open(c);
  constexpr int kLen = 77;
  FailNextSends(kLen, 3, EAGAIN);
  for (int m = 0; m < 10; ++m) {
    Bytes msg = Pattern(kLen, m);
    ASSERT_TRUE(server->Send(id, msg.data(), kLen));
  }
  for (int m = 0; m < 10; ++m) {
    Bytes got;
    ASSERT_TRUE(c.Receive(got, 5s)) << m;
    EXPECT_EQ(got, Pattern(kLen, m)) << "none lost, none reordered";
  }
  EXPECT_EQ(g_fail_count.load(), 0) << "the socket did report would-block";
  ASSERT_TRUE(listener.WaitFor([&] { return listener.CountLocked(Ev::Send) == 10; }));
  EXPECT_TRUE(server->IsConnected(id));
  EXPECT_EQ(listener.Count(Ev::Close), 0u);
  FailNextSends(-1, 0, 0);
}

// Sends queued inside one callback leave together; a datagram in the middle
// that fails behaves as if each had been sent alone.
TEST_F(UdpServerTest, FailureInsideABatchOfSends) {
  struct Case {
    const char* name;
    int err;
    std::vector<int> arrive;  // lengths the peer gets, in order
    bool closed;
  };
  const Case cases[] = {
      {"would block: nothing lost or reordered", EAGAIN, {10, 11, 77, 12}, false},
      {"error: what went before is sent, then the close", EPERM, {10, 11}, true},
  };
  StartServer();
  listener.receive_hook = [](IUdpServer* s, CONNID id) {
    for (int len : {10, 11, 77, 12}) {
      Bytes msg = Pattern(static_cast<std::size_t>(len), len);
      EXPECT_TRUE(s->Send(id, msg.data(), len));
    }
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    UdpDeviceClient c;
    CONNID id = Open(c);
    const std::size_t sends_before = listener.Count(Ev::Send);
    FailNextSends(77, 1, k.err);
    ASSERT_TRUE(c.Send(std::string("go")));
    for (int len : k.arrive) {
      Bytes got;
      ASSERT_TRUE(c.Receive(got, 5s)) << len;
      EXPECT_EQ(got, Pattern(static_cast<std::size_t>(len), len));
    }
    if (k.closed) {
      Bytes reply;
      ASSERT_TRUE(c.Receive(reply, 5s));
      EXPECT_EQ(reply, kCloseNotify);
      ASSERT_TRUE(WaitEmpty());
      auto events = listener.Of(id);
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().kind, Ev::Close);
      EXPECT_EQ(events.back().op, SO_OP_SEND);
      EXPECT_EQ(events.back().err, k.err);
    } else {
      EXPECT_TRUE(server->IsConnected(id));
      ASSERT_TRUE(c.Send(kCloseNotify));
      ASSERT_TRUE(WaitEmpty());
    }
    EXPECT_EQ(g_fail_count.load(), 0) << "the failure was met";
    EXPECT_TRUE(Silent(c, 100ms));
    EXPECT_EQ(listener.Count(Ev::Send), sends_before + k.arrive.size()) << "OnSend for each datagram sent, no other";
  }
  listener.receive_hook = nullptr;
  FailNextSends(-1, 0, 0);
}

TEST_F(UdpServerTest, SendErrorClosesWithSendOperationAndError) {
  StartServer();
  UdpDeviceClient c;
  CONNID id = Open(c);
  constexpr int kLen = 33;
  FailNextSends(kLen, 1, EPERM);
  Bytes msg = Pattern(kLen, 1);
  ASSERT_TRUE(server->Send(id, msg.data(), kLen));
  Bytes reply;
  ASSERT_TRUE(c.Receive(reply, 5s));
  EXPECT_EQ(reply, kCloseNotify);
  EXPECT_TRUE(Silent(c));
  ASSERT_TRUE(WaitEmpty());
  auto events = listener.Of(id);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].kind, Ev::Close);
  EXPECT_EQ(events[2].op, SO_OP_SEND);
  EXPECT_EQ(events[2].err, EPERM);
  EXPECT_EQ(listener.Count(Ev::Send), 0u);
  FailNextSends(-1, 0, 0);
}

// A peer's datagrams sent right before its goodbye, as the server reads them
// in one go: every one is delivered, in order, before OnClose, and nothing
// after it opens a new connection.
TEST_F(UdpServerTest, GoodbyeComesAfterEverythingSentBeforeIt) {
  struct Case {
    const char* name;
    Bytes goodbye;
    EnSocketOperation op;
    int err;
  };
  const Case cases[] = {
      {"close notification", kCloseNotify, SO_OP_CLOSE, 0},
      {"oversized datagram", Pattern(1433, 5), SO_OP_RECEIVE, EMSGSIZE},
  };
  StartServer(4);
  listener.record_sends = false;
  constexpr int kPeers = 40;
  constexpr int kBefore = 6;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<UdpDeviceClient> peers(kPeers);
    for (auto& p : peers) ASSERT_TRUE(p.Open(port));
    const std::size_t closes = listener.Count(Ev::Close);
    for (auto& p : peers) {
      for (int i = 0; i < kBefore; ++i) ASSERT_TRUE(p.Send(Bytes{static_cast<std::uint8_t>(i), 0x42}));
      ASSERT_TRUE(p.Send(k.goodbye));
    }
    ASSERT_TRUE(listener.WaitFor([&] { return listener.CountLocked(Ev::Close) == closes + kPeers; }, 10s));
    ASSERT_TRUE(WaitEmpty());
    for (auto& p : peers) {
      const CONNID id = listener.IdOfPort(p.local_port());
      ASSERT_NE(id, 0u);
      auto events = listener.Of(id);
      ASSERT_EQ(events.size(), 2u + kBefore + 1) << "accept, hand-shake, each datagram, close: once";
      for (int i = 0; i < kBefore; ++i) {
        EXPECT_EQ(events[2 + i].kind, Ev::Receive);
        EXPECT_EQ(events[2 + i].data, (Bytes{static_cast<std::uint8_t>(i), 0x42}));
      }
      EXPECT_EQ(events.back().kind, Ev::Close);
      EXPECT_EQ(events.back().op, k.op);
      EXPECT_EQ(events.back().err, k.err);
    }
    std::lock_guard<std::mutex> lock(listener.mu);
    EXPECT_EQ(listener.receive_after_close, 0);
    listener.events.clear();
    listener.id_of_port.clear();
  }
}

// The address map keeps every peer on its own connection while others come
// and go (it grows, and leaving peers' entries are taken out of the middle of
// probe runs).
TEST_F(UdpServerTest, ManyAddressesKeepTheirConnectionsWhileOthersLeave) {
  StartServer(4, 2000);
  listener.record_sends = false;
  constexpr int kPeers = 600;
  std::vector<std::unique_ptr<UdpDeviceClient>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<UdpDeviceClient>());
    ASSERT_NE(Open(*peers.back()), 0u) << i;
  }
  for (int i = 0; i < kPeers; i += 3) ASSERT_TRUE(peers[i]->Send(kCloseNotify));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return server->GetConnectionCount() == kPeers - kPeers / 3; }, 10s));
  // Newcomers take places beside the ones left.
  for (int i = 0; i < kPeers; i += 3) {
    peers[i] = std::make_unique<UdpDeviceClient>();
    ASSERT_NE(Open(*peers[i]), 0u) << i;
  }
  ASSERT_EQ(server->GetConnectionCount(), static_cast<std::uint32_t>(kPeers));
  for (auto& p : peers) {
    const USHORT port_of_peer = p->local_port();
    ASSERT_TRUE(p->Send(Bytes{static_cast<std::uint8_t>(port_of_peer >> 8), static_cast<std::uint8_t>(port_of_peer)}));
  }
  ASSERT_TRUE(listener.WaitFor([&] { return listener.CountLocked(Ev::Receive) == kPeers; }, 10s));
  std::lock_guard<std::mutex> lock(listener.mu);
  std::set<CONNID> ids;
  for (const auto& e : listener.events) {
    if (e.kind != Ev::Receive) continue;
    ASSERT_EQ(e.data.size(), 2u);
    const USHORT from = static_cast<USHORT>((e.data[0] << 8) | e.data[1]);
    EXPECT_EQ(e.id, listener.id_of_port[from]) << "delivered on the connection of port " << from;
    ids.insert(e.id);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kPeers));
}

// Many peers opening, talking, closing and being disconnected at once: every
// accepted connection gets exactly one OnClose, after its last OnReceive.
TEST_F(UdpServerTest, EveryAcceptEndsInExactlyOneClose) {
  StartServer(4, 64);
  listener.record_sends = false;
  constexpr int kThreads = 4;
  constexpr int kPeers = 25;
  std::atomic<bool> done{false};
  std::thread disconnector([&] {
    // Disconnect whatever is open now and then, racing the peers.
    for (int round = 0; round < 2000 && !done.load(); ++round) {
      std::vector<CONNID> ids;
      {
        std::lock_guard<std::mutex> lock(listener.mu);
        for (auto& [p, id] : listener.id_of_port) ids.push_back(id);
      }
      for (std::size_t i = round % 3; i < ids.size(); i += 3) server->Disconnect(ids[i]);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPeers; ++i) {
        UdpDeviceClient c;
        if (!c.Open(port)) continue;
        c.Send(kProbe);
        for (int k = 0; k < 5; ++k) c.Send(Pattern(20 + k, t));
        Bytes ignored;
        c.Receive(ignored, 20ms);
        if (i % 2 == 0) c.Send(kCloseNotify);  // the rest are left to Stop
      }
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  disconnector.join();
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(server->Stop());
  EXPECT_EQ(server->GetConnectionCount(), 0u);
  std::lock_guard<std::mutex> lock(listener.mu);
  std::map<CONNID, int> accepts, closes;
  for (const auto& e : listener.events) {
    if (e.kind == Ev::Accept) accepts[e.id]++;
    if (e.kind == Ev::Close) {
      closes[e.id]++;
      EXPECT_EQ(e.extra, reinterpret_cast<void*>(e.id * 2 + 1));
      EXPECT_GE(e.count, 1u);
    }
  }
  EXPECT_GE(accepts.size(), 1u);
  // Ids recur once their slot's generation moves on, so compare per id.
  EXPECT_EQ(accepts, closes);
  EXPECT_EQ(listener.receive_after_close, 0);
  EXPECT_EQ(listener.events.back().kind, Ev::Shutdown);
}

}  // namespace
}  // namespace servertest
