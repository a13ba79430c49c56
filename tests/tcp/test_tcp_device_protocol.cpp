// The TCP service's part of the device protocol, with a fake server: bytes
// reach the scanner through OnReceive (split into one-byte receives), and
// SendDeviceNotify / SendDeviceRemoteIPPort send the status and pair-address frames.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "support/device_frames.h"
#include "tcp/listener.h"

namespace {

using testsupport::Bytes;

// What the listener uses of a server: extra data, peer addresses, sends.
class FakeServer : public ITcpServer {
 public:
  // The keys are the live connections: Send, IsConnected and the extra-data calls all look an id
  // up here. A key with a null value is a connection that has no record yet.
  std::map<CONNID, void*> extra;
  // An id missing here has no known address, whether or not it is connected.
  std::map<CONNID, std::pair<std::string, USHORT>> peer;
  std::vector<std::pair<CONNID, Bytes>> sent;
  bool Start(const char*, USHORT) override { return false; }
  bool Stop() override { return false; }
  bool Wait(std::uint32_t) override { return true; }
  // The frame is kept before the id is checked, so a send to an unknown connection returns false
  // and still shows up in `sent`. The tests count attempts this way.
  bool Send(CONNID id, const BYTE* data, int length, int offset) override {
    sent.emplace_back(id, Bytes(data + offset, data + offset + length));
    return extra.count(id) != 0;
  }
  bool Disconnect(CONNID, bool) override { return false; }
  bool IsConnected(CONNID id) override { return extra.count(id) != 0; }
  // Only an existing key is updated. Plain assignment would create the entry and so make an
  // unknown id look connected.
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
  bool GetRemoteAddress(CONNID id, char* address, int& length, USHORT& port) override {
    auto it = peer.find(id);
    if (it == peer.end()) return false;
    const std::string& text = it->second.first;
    if (length < static_cast<int>(text.size()) + 1) return false;
    std::memcpy(address, text.c_str(), text.size() + 1);
    length = static_cast<int>(text.size()) + 1;
    port = it->second.second;
    return true;
  }
  std::uint32_t GetConnectionCount() override { return static_cast<std::uint32_t>(extra.size()); }
  bool PauseReceive(CONNID, bool) override { return false; }
  bool GetPendingDataLength(CONNID, int&) override { return false; }
  bool HasStarted() override { return true; }
  EnServiceState GetState() override { return SS_STARTED; }
  EnSocketError GetLastError() override { return SE_OK; }
  const char* GetLastErrorDesc() override { return ""; }
  // The setters drop their value and the getters below return constants, so a setting made on this
  // fake cannot be read back.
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

// The listener with its command handler observed.
class ObservedListener : public CListenerImpl {
 public:
  std::vector<std::pair<CONNID, E_DeviceCommand>> commands;
  void OnDeviceCommand(ITcpServer* server, CONNID id, S_DevicePair* record, E_DeviceCommand command) override {
    // The real handler has to run first: the check below looks at the state it leaves behind, and
    // the record must still be valid after it returns.
    CListenerImpl::OnDeviceCommand(server, id, record, command);
    // The fill counts of the four windows are summed, so one comparison with 0 covers them all. A
    // window left partly filled would carry old bytes into the search for the next frame.
    EXPECT_EQ(record->m_config_fill + record->m_lanipp_fill + record->m_tag_fill + record->m_iptime_fill, 0u);
    commands.emplace_back(id, command);
  }
};

TEST(TcpDeviceProtocol, IpPingInSevenOneByteReceivesIsRecognised) {
  ObservedListener l;
  FakeServer s;
  // The id must be a key before OnAccept, since the fake refuses to store extra data for an
  // unknown connection.
  s.extra[3] = nullptr;
  ASSERT_EQ(l.OnAccept(&s, 3, 0), HR_OK);
  const Bytes ping = testsupport::IpPingTag();
  for (std::size_t i = 0; i < ping.size(); ++i) {
    // Checked before each byte is fed: at i = 6 it shows that the first six bytes gave no command,
    // so only the seventh can complete the tag.
    EXPECT_TRUE(l.commands.empty()) << i;
    EXPECT_EQ(l.OnReceive(&s, 3, &ping[i], 1), HR_OK);
  }
  ASSERT_EQ(l.commands.size(), 1u);
  EXPECT_EQ(l.commands[0].first, 3u);
  EXPECT_EQ(l.commands[0].second, cmdIpPing);
  // The handler reset the windows: the next frame is found from its first byte.
  const Bytes stream = testsupport::Concat({testsupport::IpListTag(), testsupport::BridgeTag()});
  // Both tags arrive in one receive, and each must give its own command, in stream order: one from
  // before plus two makes 3.
  EXPECT_EQ(l.OnReceive(&s, 3, stream.data(), static_cast<int>(stream.size())), HR_OK);
  ASSERT_EQ(l.commands.size(), 3u);
  EXPECT_EQ(l.commands[1].second, cmdIpList);
  EXPECT_EQ(l.commands[2].second, cmdRelay);
  l.OnClose(&s, 3, SO_OP_CLOSE, 0);
}

TEST(TcpDeviceProtocol, ReceiveWithoutRecordDoesNothing) {
  ObservedListener l;
  FakeServer s;
  const Bytes ping = testsupport::IpPingTag();
  EXPECT_EQ(l.OnReceive(&s, 9, ping.data(), 7), HR_OK);  // unknown id
  // GetConnectionExtra now succeeds but hands out a null pointer, where the call above got false.
  // Both ways of having no record must be harmless.
  s.extra[9] = nullptr;
  EXPECT_EQ(l.OnReceive(&s, 9, ping.data(), 7), HR_OK);  // no record
  EXPECT_TRUE(l.commands.empty());
}

TEST(TcpDeviceProtocol, SendDeviceNotifySendsTheStatusFrame) {
  CListenerImpl l;
  FakeServer s;
  // No OnAccept here: a status frame goes out by id alone, without a record.
  s.extra[4] = nullptr;
  const std::uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
  for (E_DeviceStatus st : {devDisconnected, devConnect, devRelay, devNeedReinitial}) {
    // Cleared on each round so that the size check counts the frames of this one status.
    s.sent.clear();
    l.SendDeviceNotify(&s, 4, mac, st);
    ASSERT_EQ(s.sent.size(), 1u);
    EXPECT_EQ(s.sent[0].first, 4u);
    EXPECT_EQ(testsupport::ParseStatusFrame(s.sent[0].second), static_cast<int>(st));
  }
  // A connection that is gone: the send fails silently.
  s.sent.clear();
  // Id 99 is not a key in `extra`, so the fake's Send returns false, yet the attempt is recorded
  // and counted below.
  l.SendDeviceNotify(&s, 99, mac, devConnect);
  EXPECT_EQ(s.sent.size(), 1u);
}

TEST(TcpDeviceProtocol, SendDeviceRemoteIPPortSendsOneFrameToBoth) {
  CListenerImpl l;
  FakeServer s;
  s.extra[1] = nullptr;
  s.extra[2] = nullptr;
  ASSERT_EQ(l.OnAccept(&s, 1, 0), HR_OK);
  ASSERT_EQ(l.OnAccept(&s, 2, 0), HR_OK);
  s.peer[1] = {"203.0.113.9", 40000};
  s.peer[2] = {"198.51.100.4", 50000};
  // Device 1 reported its LAN address; device 2 never did.
  const Bytes lan = testsupport::LanippFrame("192.168.7.8", 7000);
  l.OnReceive(&s, 1, lan.data(), static_cast<int>(lan.size()));
  s.sent.clear();  // the "lanipp:" answer
  // The first id fills part a of the frame and the second part b, so device 2 is a and device 1 is
  // b. The frame also goes to them in that order.
  l.SendDeviceRemoteIPPort(&s, 2, 1);
  ASSERT_EQ(s.sent.size(), 2u);
  EXPECT_EQ(s.sent[0].first, 2u);
  EXPECT_EQ(s.sent[1].first, 1u);
  // Both devices get identical bytes; neither copy is turned round for its receiver.
  EXPECT_EQ(s.sent[0].second, s.sent[1].second);
  auto parsed = testsupport::ParsePairAddressFrame(s.sent[0].second);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->a.public_ip, "198.51.100.4");
  EXPECT_EQ(parsed->a.public_port, 50000);
  // Device 2 sent no LAN frame, so its part carries an empty address and port 0 beside a valid
  // public address.
  EXPECT_EQ(parsed->a.lan_ip, "");
  EXPECT_EQ(parsed->a.lan_port, 0);
  EXPECT_EQ(parsed->b.public_ip, "203.0.113.9");
  EXPECT_EQ(parsed->b.public_port, 40000);
  EXPECT_EQ(parsed->b.lan_ip, "192.168.7.8");
  EXPECT_EQ(parsed->b.lan_port, 7000);
  // A peer address the server cannot give stays zero.
  s.sent.clear();
  // Without a peer entry GetRemoteAddress returns false, although device 2 is still connected and
  // has its record.
  s.peer.erase(2);
  // The ids are swapped this time, so device 2 is now part b. The missing address does not hold
  // the frame back: both devices still get it.
  l.SendDeviceRemoteIPPort(&s, 1, 2);
  ASSERT_EQ(s.sent.size(), 2u);
  parsed = testsupport::ParsePairAddressFrame(s.sent[0].second);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->b.public_ip, "");
  EXPECT_EQ(parsed->b.public_port, 0);
  // Either connection without a record (or gone): nothing is sent.
  s.sent.clear();
  l.SendDeviceRemoteIPPort(&s, 1, 77);
  l.SendDeviceRemoteIPPort(&s, 77, 1);
  // Id 5 is connected but never went through OnAccept, so its extra data is null, while 77 above
  // is not connected at all.
  s.extra[5] = nullptr;
  l.SendDeviceRemoteIPPort(&s, 5, 1);
  EXPECT_TRUE(s.sent.empty());
  l.OnClose(&s, 1, SO_OP_CLOSE, 0);
  l.OnClose(&s, 2, SO_OP_CLOSE, 0);
}

}  // namespace
