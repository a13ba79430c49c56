// What the TCP and the UDP server must both do, run once per server against a
// recording listener and raw peers on loopback: the settings Start refuses,
// the lifecycle and its states, stopping from any thread, closes and their
// causes, stale ids, the connection limit and a refused accept.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "server_fixture.h"

namespace servertest {
namespace {

// Each test body is compiled once per side, and the side type supplies what differs: the server
// type, how to create and destroy it, the peer type, and how a peer connects, leaves or notices a
// close. The fixture brings a server, its recording listener and a port. A test usually calls
// StartServer, opens peers to get their ids, acts on the server, then compares return values,
// error texts and recorded events. Callbacks can arrive on other threads, so tests wait for a
// count or for the table to empty before they read what was recorded.
template <class Side>
using BothServers = ServerTest<Side>;

// GoogleTest calls GetName for each type in the list and puts the result in the test's name, so a
// failure reads BothServers/Tcp or BothServers/Udp instead of a bare index.
struct SideName {
  template <class Side>
  static std::string GetName(int) {
    return std::is_same_v<Side, TcpSide> ? "Tcp" : "Udp";
  }
};

using Sides = ::testing::Types<TcpSide, UdpSide>;
TYPED_TEST_SUITE(BothServers, Sides, SideName);

TYPED_TEST(BothServers, StartChecksStateAndSettings) {
  using Server = typename TypeParam::Server;
  // Each case spoils one setting on a fresh server, so a refusal can only come from that setting.
  std::vector<RefusedSetting<Server>> cases = {
      {"no workers", [](Server* s) { s->SetWorkerThreadCount(0); }},
      {"too many workers", [](Server* s) { s->SetWorkerThreadCount(513); }},
      {"no connections", [](Server* s) { s->SetMaxConnectionCount(0); }},
      {"too many connections", [](Server* s) { s->SetMaxConnectionCount(5'000'001); }},
      {"reuse policy 3", [](Server* s) { s->SetReuseAddressPolicy(3); }},
      {"send policy 3", [](Server* s) { s->SetSendPolicy(3); }},
  };
  // Settings that exist on one side only are added here and go through the same checks.
  for (const auto& own : TypeParam::OwnRefusedSettings()) cases.push_back(own);
  for (const auto& c : cases) {
    Recorder<Server> l;
    Server* s = TypeParam::Create(&l);
    c.set(s);
    EXPECT_FALSE(s->Start("127.0.0.1", testsupport::FreePort())) << c.name;
    EXPECT_STREQ(s->GetLastErrorDesc(), "Invalid Parameter") << c.name;
    EXPECT_FALSE(s->HasStarted()) << c.name;
    EXPECT_EQ(s->GetState(), SS_STOPPED) << c.name;
    // The refusal comes before the listener is offered a socket to prepare.
    EXPECT_EQ(l.prepare_calls.load(), 0) << c.name;
    TypeParam::Destroy(s);
  }

  // The fixture is a base that depends on the type parameter, so its members have to be reached
  // through this.
  Server* server = this->server;
  EXPECT_FALSE(server->Stop());
  EXPECT_STREQ(server->GetLastErrorDesc(), "Illegal State");
  this->StartServer();
  EXPECT_EQ(this->listener.prepare_calls.load(), 1);
  EXPECT_EQ(this->listener.bound_port_in_prepare.load(), this->port) << "OnPrepareListen gets the bound socket";
  EXPECT_FALSE(server->Start("127.0.0.1", this->port));
  EXPECT_STREQ(server->GetLastErrorDesc(), "Illegal State");
  EXPECT_TRUE(server->Stop());
  EXPECT_FALSE(server->Stop());
  EXPECT_STREQ(server->GetLastErrorDesc(), "Illegal State");
  // The server is already stopped, so even a zero timeout reports success.
  EXPECT_TRUE(server->Wait(0));
}

TYPED_TEST(BothServers, BindAndPrepareFailures) {
  auto* server = this->server;
  std::uint16_t held = 0;
  int holder = HoldPort(TypeParam::kSocketType, held);
  // Even reuse policy 2 must not let the server onto a port that another socket is holding.
  server->SetReuseAddressPolicy(2);
  EXPECT_FALSE(server->Start("127.0.0.1", held));
  EXPECT_STREQ(server->GetLastErrorDesc(), "Bind SOCKET Fail");
  close(holder);

  // A bad address has to be told apart from a failed bind, hence the different error text.
  EXPECT_FALSE(server->Start("not an address", 1));
  EXPECT_STREQ(server->GetLastErrorDesc(), "Invalid Parameter");

  // A refused prepare leaves the port unread and free again.
  this->listener.prepare_result = HR_ERROR;
  // The port is stored in the fixture because the start that succeeds below must use the same one;
  // a socket left over from the failed start would make it fail.
  this->port = testsupport::FreePort();
  EXPECT_FALSE(server->Start("127.0.0.1", this->port));
  EXPECT_STREQ(server->GetLastErrorDesc(), "Prepare SOCKET Fail");
  EXPECT_EQ(server->GetState(), SS_STOPPED);
  this->listener.prepare_result = HR_OK;
  this->StartServer();  // a failed start leaves the server startable, on the same port
  typename TypeParam::Peer peer;
  EXPECT_NE(this->Open(peer), 0u);
}

TYPED_TEST(BothServers, StopClosesEveryConnectionThenShutsDown) {
  auto* server = this->server;
  auto& listener = this->listener;
  this->StartServer();
  std::vector<typename TypeParam::Peer> peers(5);
  std::set<CONNID> ids;
  for (auto& p : peers) ids.insert(this->Open(p));
  // The waiter may block before Stop begins or arrive after it ends; it must return in both cases,
  // otherwise the join below hangs.
  std::thread waiter([&] { EXPECT_TRUE(server->Wait(INFINITE_WAIT)); });
  EXPECT_TRUE(server->Stop());
  waiter.join();
  EXPECT_EQ(server->GetState(), SS_STOPPED);
  EXPECT_EQ(server->GetConnectionCount(), 0u);
  for (auto& p : peers) EXPECT_TRUE(TypeParam::SeesClose(p));
  {
    // The events are read directly here, so the listener's mutex is held throughout, and the count
    // below uses the variant meant for a caller that already has it.
    std::lock_guard<std::mutex> lock(listener.mu);
    std::set<CONNID> closed;
    std::size_t i = 0;
    // The index is declared outside the loop because it is used afterwards: it stops at the first
    // Shutdown, or at the end of the list when there is none.
    for (; i < listener.events.size() && listener.events[i].kind != Ev::Shutdown; ++i) {
      const auto& e = listener.events[i];
      if (e.kind != Ev::Close) continue;
      EXPECT_EQ(e.op, SO_OP_CLOSE);
      EXPECT_EQ(e.err, 0);
      closed.insert(e.id);
    }
    EXPECT_EQ(closed, ids) << "OnClose for each, before OnShutdown";
    // The set above hides duplicates, so the total is compared too: five ids closed with six Close
    // events would pass the first check and fail this one.
    EXPECT_EQ(listener.CountLocked(Ev::Close), ids.size()) << "once each";
    // With 16 events, Shutdown must sit at index 15. Without a Shutdown the index equals the size,
    // and the assertion ends the test before the next line reads past the end.
    ASSERT_EQ(i + 1, listener.events.size()) << "OnShutdown comes last";
    EXPECT_EQ(listener.events[i].thread, std::this_thread::get_id()) << "on the thread that called Stop";
  }
  // Stopped, ids name nothing; the server starts again and serves.
  const BYTE byte = 1;
  EXPECT_FALSE(server->Send(*ids.begin(), &byte, 1));
  EXPECT_FALSE(server->Stop());
  // Changed while the server is stopped, so no callback runs alongside the change.
  listener.echo = true;
  this->StartServer();
  typename TypeParam::Peer again;
  EXPECT_NE(this->Open(again), 0u);
  ASSERT_TRUE(again.Send(std::string("again")));
  EXPECT_TRUE(TypeParam::Receives(again, testsupport::ToBytes("again")));
}

TYPED_TEST(BothServers, StopFromAnotherServersWorker) {
  auto* server = this->server;
  auto& listener = this->listener;
  this->StartServer();
  typename TypeParam::Peer peer;
  this->Open(peer);
  // A TCP server's worker stops this one, as the device services do across transports.
  struct Stopper : CTcpServerListener {
    IServer* target = nullptr;
    EnHandleResult OnAccept(ITcpServer*, CONNID, UINT_PTR) override {
      EXPECT_TRUE(target->Stop());
      return HR_OK;
    }
  } stopper;
  // Set before the TCP server starts, since OnAccept uses it as soon as a client connects.
  stopper.target = server;
  ITcpServer* tcp = HP_Create_TcpServer(&stopper);
  tcp->SetWorkerThreadCount(1);
  std::uint16_t tcp_port = testsupport::FreePort();
  ASSERT_TRUE(tcp->Start("127.0.0.1", tcp_port));
  int fd = testsupport::ConnectTcp(tcp_port);
  ASSERT_GE(fd, 0);
  // The stop runs on the TCP server's worker, so this thread has to wait for it before counting
  // events.
  EXPECT_TRUE(server->Wait(10000));
  EXPECT_EQ(listener.Count(Ev::Shutdown), 1u);
  EXPECT_EQ(listener.Count(Ev::Close), 1u);
  EXPECT_TRUE(TypeParam::SeesClose(peer));
  close(fd);
  // The TCP server goes before the stopper, its listener, leaves scope.
  tcp->Stop();
  HP_Destroy_TcpServer(tcp);
}

TYPED_TEST(BothServers, StopFromOwnCallbackDoesNotDeadlock) {
  using Server = typename TypeParam::Server;
  // The test needs its own OnReceive, so it creates a second server with this listener and leaves
  // the fixture's server unstarted.
  struct SelfStopper : Recorder<Server> {
    // Atomic because the callback may set it on a different thread from the one that reads it.
    std::atomic<bool> down{false};
    EnHandleResult OnReceive(Server* s, CONNID, const BYTE*, int) override {
      EXPECT_TRUE(s->Stop());
      return HR_OK;
    }
    EnHandleResult OnShutdown(Server*) override {
      down = true;
      return HR_OK;
    }
  } self;
  Server* s = TypeParam::Create(&self);
  std::uint16_t p = testsupport::FreePort();
  ASSERT_TRUE(s->Start("127.0.0.1", p));
  typename TypeParam::Peer peer;
  ASSERT_TRUE(TypeParam::Reach(peer, p));
  ASSERT_TRUE(peer.Send(std::string("stop")));
  // A worker that waited for itself to finish would never get there; the ten second limit makes
  // that a failed expectation. The check after it relies on OnShutdown having run by the time Wait
  // returns.
  EXPECT_TRUE(s->Wait(10000));
  EXPECT_TRUE(self.down.load());
  EXPECT_TRUE(TypeParam::SeesClose(peer));
  TypeParam::Destroy(s);
}

// From another thread, and from inside the connection's own OnReceive (only
// queued there, so it cannot block): one close, as a close, seen by the peer.
TYPED_TEST(BothServers, DisconnectClosesOnceWithCloseOperation) {
  auto* server = this->server;
  auto& listener = this->listener;
  this->StartServer();
  typename TypeParam::Peer c;
  CONNID id = this->Open(c);
  const BYTE byte = 1;
  ASSERT_TRUE(server->Disconnect(id));
  // The id stops counting as connected as soon as Disconnect returns, without waiting for OnClose.
  EXPECT_FALSE(server->IsConnected(id));
  // Cleared before each call, so the value checked afterwards cannot be left over from an earlier
  // one.
  errno = 0;
  EXPECT_FALSE(server->Disconnect(id)) << "already closing";
  EXPECT_EQ(errno, EBADSLT);
  errno = 0;
  EXPECT_FALSE(server->Send(id, &byte, 1)) << "already closing";
  EXPECT_EQ(errno, EBADSLT);
  EXPECT_TRUE(TypeParam::SeesClose(c));
  ASSERT_TRUE(this->WaitEmpty());
  auto events = listener.Of(id);
  // Two events from opening the connection, then a single close; a second OnClose would make it
  // four.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].kind, Ev::Close);
  EXPECT_EQ(events[2].op, SO_OP_CLOSE);
  EXPECT_EQ(events[2].err, 0);
  // The expected extra is derived from the id, so a mix-up between connections would show: id 5
  // goes with 11.
  EXPECT_EQ(events[2].extra, reinterpret_cast<void*>(id * 2 + 1)) << "extra readable inside OnClose";
  EXPECT_EQ(events[2].count, 1u) << "the closing connection is still counted";

  listener.disconnect_in_receive = true;
  typename TypeParam::Peer d;
  CONNID id2 = this->Open(d);
  ASSERT_TRUE(d.Send(std::string("bye")));
  EXPECT_TRUE(TypeParam::SeesClose(d));
  ASSERT_TRUE(this->WaitEmpty());
  events = listener.Of(id2);
  // The data adds one event, so the close moves to index 3, after the OnReceive that asked for it.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].kind, Ev::Receive);
  EXPECT_EQ(events[3].kind, Ev::Close);
  EXPECT_EQ(events[3].op, SO_OP_CLOSE);
  EXPECT_EQ(events[3].err, 0);
}

TYPED_TEST(BothServers, StaleIdsNameNothing) {
  auto* server = this->server;
  auto& listener = this->listener;
  this->StartServer();
  typename TypeParam::Peer first;
  CONNID old_id = this->Open(first);
  ASSERT_TRUE(TypeParam::Leave(first));
  ASSERT_TRUE(listener.WaitFor([&] { return listener.CountLocked(Ev::Close) == 1; }));
  // The table must be empty before the second peer arrives, so that it could take over the place
  // just freed; its id must still differ from the old one.
  ASSERT_TRUE(this->WaitEmpty());
  typename TypeParam::Peer second;
  CONNID new_id = this->Open(second);
  EXPECT_NE(new_id, old_id);
  const BYTE b = 1;
  void* extra = nullptr;
  // An id that was once live, zero, and a number that was not handed out here must all be treated
  // alike.
  for (CONNID stale : {old_id, CONNID{0}, CONNID{987654321}}) {
    SCOPED_TRACE(stale);
    errno = 0;
    EXPECT_FALSE(server->Send(stale, &b, 1));
    EXPECT_EQ(errno, EBADSLT);
    errno = 0;
    EXPECT_FALSE(server->Disconnect(stale));
    EXPECT_EQ(errno, EBADSLT);
    EXPECT_FALSE(server->IsConnected(stale));
    EXPECT_FALSE(server->GetConnectionExtra(stale, &extra));
    EXPECT_FALSE(server->SetConnectionExtra(stale, nullptr));
    TypeParam::ExpectNamesNothing(server, stale);
  }
  // The newer connection is untouched.
  EXPECT_TRUE(server->IsConnected(new_id));
  EXPECT_TRUE(server->GetConnectionExtra(new_id, &extra));
  EXPECT_EQ(extra, reinterpret_cast<void*>(new_id * 2 + 1));
  char addr[32];
  int len = sizeof(addr);
  USHORT rport = 0;
  EXPECT_TRUE(server->GetRemoteAddress(new_id, addr, len, rport));
  EXPECT_STREQ(addr, "127.0.0.1");
  // Nine characters and the terminating null; the same 10 is reported below when a buffer of 4 is
  // refused, so a caller knows what size to retry with.
  EXPECT_EQ(len, 10);
  EXPECT_EQ(rport, TypeParam::LocalPort(second));
  len = 4;
  EXPECT_FALSE(server->GetRemoteAddress(new_id, addr, len, rport)) << "buffer too small";
  EXPECT_EQ(len, 10);
}

// A full table turns newcomers away without a callback and leaves the
// connections in it alone; a freed place takes the next newcomer.
TYPED_TEST(BothServers, ConnectionLimitTurnsTheExcessAwayWithoutCallbacks) {
  auto* server = this->server;
  auto& listener = this->listener;
  // The second argument is the connection limit: three peers fill the table.
  this->StartServer(2, 3);
  std::vector<typename TypeParam::Peer> peers(3);
  std::vector<CONNID> ids;
  for (auto& p : peers) ids.push_back(this->Open(p));
  EXPECT_EQ(std::set<CONNID>(ids.begin(), ids.end()).size(), 3u) << "peers of one host are connections of their own";
  // Peers are opened one after another, so the third one's accept sees three, itself included.
  EXPECT_EQ(listener.Of(ids.back()).front().count, 3u) << "a connection counts inside its own OnAccept";

  typename TypeParam::Peer extra;
  TypeParam::ExpectTurnedAway(extra, this->port);
  EXPECT_EQ(listener.Count(Ev::Accept), 3u);
  EXPECT_EQ(listener.Count(Ev::Close), 0u);
  EXPECT_EQ(server->GetConnectionCount(), 3u);

  // The connections in the table still work.
  ASSERT_TRUE(peers[1].Send(std::string("still here")));
  ASSERT_TRUE(listener.WaitFor([&] { return listener.CountLocked(Ev::Receive) == 1; }));
  ASSERT_TRUE(TypeParam::Leave(peers[0]));
  // The server learns of the departure on its own threads, so the count is polled; dialling
  // earlier could find the table still full.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return server->GetConnectionCount() == 2; }, 5s));
  EXPECT_NE(this->Open(extra), 0u) << "a freed place takes the newcomer";
  EXPECT_EQ(server->GetConnectionCount(), 3u);
}

// The peer is let go at once, and the listener hears no more of it: no
// hand-shake, no data, no OnClose.
TYPED_TEST(BothServers, RefusedAcceptDropsWithoutClose) {
  auto& listener = this->listener;
  // Set before the start, so the first accept is already refused.
  listener.accept_result = HR_ERROR;
  this->StartServer();
  typename TypeParam::Peer c;
  // Only dialled, since a refused peer never becomes a connection with an id to return.
  ASSERT_TRUE(TypeParam::Dial(c, this->port));
  EXPECT_TRUE(TypeParam::SeesClose(c));
  // Once the table is empty the refusal is complete, and the counts below can be read.
  EXPECT_TRUE(this->WaitEmpty());
  ASSERT_EQ(listener.Count(Ev::Accept), 1u);
  EXPECT_EQ(listener.Count(Ev::HandShake), 0u);
  EXPECT_EQ(listener.Count(Ev::Receive), 0u);
  EXPECT_EQ(listener.Count(Ev::Close), 0u);
}

}  // namespace
}  // namespace servertest
