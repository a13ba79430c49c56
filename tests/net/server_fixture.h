// One server of either kind on loopback with a recording listener, and how a
// peer of that kind reaches it, talks and leaves. A side (TcpSide, UdpSide)
// says what differs; the typed tests run what both servers must do once per
// side, and each server's own tests use the same fixture.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "net/tcp_server.h"
#include "net/udp_server.h"
#include "server_recorder.h"
#include "support/device_client.h"
#include "support/support.h"

namespace servertest {

using testsupport::TcpDeviceClient;
using testsupport::UdpDeviceClient;

inline const Bytes kProbe;
inline const Bytes kCloseNotify(s_szUdpCloseNotify, s_szUdpCloseNotify + sizeof(s_szUdpCloseNotify));

// A setting that Start must refuse.
template <class Server>
struct RefusedSetting {
  const char* name;
  void (*set)(Server*);
};

// A socket bound to a free loopback port without SO_REUSEPORT: a server
// cannot share the port. Its port in `port`; the caller closes it.
inline int HoldPort(int type, std::uint16_t& port) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  if (type == SOCK_STREAM) {
    EXPECT_EQ(listen(fd, 1), 0);
  }
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

inline USHORT LocalPortOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

struct TcpSide {
  using Server = ITcpServer;
  using Peer = TcpDeviceClient;
  static constexpr int kSocketType = SOCK_STREAM;

  static Server* Create(ITcpServerListener* listener) { return HP_Create_TcpServer(listener); }
  static void Destroy(Server* server) { HP_Destroy_TcpServer(server); }
  static void Configure(Server* server) {
    server->SetAcceptSocketCount(64);
    server->SetSocketListenQueue(1024);
    server->SetNoDelay(true);
    server->SetKeepAliveTime(15000);
    server->SetKeepAliveInterval(5000);
  }
  static std::vector<RefusedSetting<Server>> OwnRefusedSettings() {
    return {{"buffer 0", [](Server* s) { s->SetSocketBufferSize(0); }}};
  }
  // Until the server has the peer's connection, or false.
  static bool Reach(Peer& peer, std::uint16_t port) { return peer.Connect(port); }
  // A first contact that the listener may refuse.
  static bool Dial(Peer& peer, std::uint16_t port) { return peer.Connect(port); }
  // True once `want` came back, whole.
  static bool Receives(Peer& peer, const Bytes& want) {
    Bytes got;
    return peer.ReadExact(want.size(), got, 5s) && got == want;
  }
  // What only this server offers on a connection fails for a stale id too.
  static void ExpectNamesNothing(Server* server, CONNID stale) {
    int pending = 0;
    EXPECT_FALSE(server->GetPendingDataLength(stale, pending));
  }
  static USHORT LocalPort(const Peer& peer) { return LocalPortOf(peer.fd()); }
  // The peer ends its connection itself.
  static bool Leave(Peer& peer) {
    peer.Close();
    return true;
  }
  // True once the server ended the peer's connection, with nothing after.
  static bool SeesClose(Peer& peer) { return peer.WaitClosedByPeer(5s); }
  // A peer the server has no room for is closed at once.
  static void ExpectTurnedAway(Peer& peer, std::uint16_t port) {
    ASSERT_TRUE(peer.Connect(port));
    EXPECT_TRUE(peer.WaitClosedByPeer(5s));
  }
};

struct UdpSide {
  using Server = IUdpServer;
  using Peer = UdpDeviceClient;
  static constexpr int kSocketType = SOCK_DGRAM;

  static Server* Create(Recorder<Server>* listener) {
    // Loopback drops datagrams a full socket buffer cannot take: room for the bursts.
    listener->receive_buffer = 1 << 20;
    return HP_Create_UdpServer(listener);
  }
  static void Destroy(Server* server) { HP_Destroy_UdpServer(server); }
  static void Configure(Server* server) {
    server->SetSendPolicy(2);
    server->SetDetectAttempts(0);
    server->SetDetectInterval(0);
    server->SetMarkSilence(false);
  }
  static std::vector<RefusedSetting<Server>> OwnRefusedSettings() {
    return {
        {"datagram size 0", [](Server* s) { s->SetMaxDatagramSize(0); }},
        {"datagram size 65537", [](Server* s) { s->SetMaxDatagramSize(65537); }},
        {"detect interval 999", [](Server* s) { s->SetDetectInterval(999); }},
    };
  }
  // A probe from a new address opens its connection and is answered with a
  // probe. A peer already open keeps its address.
  static bool Reach(Peer& peer, std::uint16_t port) {
    Bytes reply{1};
    if (peer.fd() < 0 && !peer.Open(port)) return false;
    if (!peer.Send(kProbe) || !peer.Receive(reply, 5s)) return false;
    EXPECT_TRUE(reply.empty()) << "a probe is answered with a probe";
    return reply.empty();
  }
  // A first contact that the listener may refuse: the accepting datagram is data.
  static bool Dial(Peer& peer, std::uint16_t port) { return peer.Open(port) && peer.Send(std::string("first")); }
  static bool Receives(Peer& peer, const Bytes& want) {
    Bytes got;
    return peer.Receive(got, 5s) && got == want;
  }
  static void ExpectNamesNothing(Server*, CONNID) {}
  static USHORT LocalPort(const Peer& peer) { return peer.local_port(); }
  static bool Leave(Peer& peer) { return peer.Send(kCloseNotify); }
  // Exactly one close notification.
  static bool SeesClose(Peer& peer) {
    Bytes reply;
    if (!peer.Receive(reply, 5s)) return false;
    EXPECT_EQ(reply, kCloseNotify);
    EXPECT_TRUE(Silent(peer, 100ms)) << "exactly one notification";
    return reply == kCloseNotify;
  }
  // A full table answers every datagram of a new address with a close
  // notification: a probe, data and a close notification alike.
  static void ExpectTurnedAway(Peer& peer, std::uint16_t port) {
    ASSERT_TRUE(peer.Open(port));
    for (const Bytes& d : {kProbe, testsupport::ToBytes("data"), kCloseNotify}) {
      ASSERT_TRUE(peer.Send(d));
      Bytes reply;
      ASSERT_TRUE(peer.Receive(reply, 5s));
      EXPECT_EQ(reply, kCloseNotify);
    }
    EXPECT_TRUE(Silent(peer, 100ms)) << "one notification per datagram";
  }
  // Nothing arrives within a short while.
  static bool Silent(Peer& peer, std::chrono::milliseconds wait = 200ms) {
    Bytes d;
    return !peer.Receive(d, wait);
  }
};

template <class Side, class Listener = Recorder<typename Side::Server>>
class ServerTest : public ::testing::Test {
 protected:
  using Server = typename Side::Server;
  using Peer = typename Side::Peer;

  Listener listener;
  Server* server = Side::Create(&listener);
  std::uint16_t port = 0;

  void TearDown() override {
    if (server->HasStarted()) server->Stop();
    Side::Destroy(server);
  }

  // Starts on `port`, a free one picked when it is 0.
  void StartServer(std::uint32_t workers = 4, std::uint32_t max_conn = 10000) {
    server->SetWorkerThreadCount(workers);
    server->SetMaxConnectionCount(max_conn);
    server->SetReuseAddressPolicy(2);
    Side::Configure(server);
    if (port == 0) port = testsupport::FreePort();
    ASSERT_TRUE(server->Start("127.0.0.1", port)) << server->GetLastErrorDesc();
  }

  // Reaches the server from `peer`; the id of the peer's new connection,
  // once OnAccept has run.
  CONNID Open(Peer& peer) {
    const std::size_t from = listener.EventCount();
    EXPECT_TRUE(Side::Reach(peer, port));
    const USHORT local = Side::LocalPort(peer);
    CONNID id = 0;
    EXPECT_TRUE(listener.WaitFor([&] { return (id = listener.AcceptedSinceLocked(from, local)) != 0; }));
    return id;
  }

  // Waits until no connection is left in the table (the close has fully ended).
  bool WaitEmpty() {
    return testsupport::WaitUntil([&] { return server->GetConnectionCount() == 0; }, 5s);
  }
};

using TcpServerTest = ServerTest<TcpSide>;
using UdpServerTest = ServerTest<UdpSide>;

}  // namespace servertest
