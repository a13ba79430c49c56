// Partners on other servers. Each is a record of its own here, a copy of
// what its server told us, under an id no connection can carry, so that the
// service pairs, tells and exchanges with it as with a local partner: the
// RemotePort reaches it through its server, and a RoutedPort sends each id
// to the port it belongs to. Not thread-safe: the service lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/cluster_link.h"
#include "service/device_port.h"

class DeviceService;

// Connection ids of the socket servers never reach this bit.
inline constexpr CONNID kRemoteIdBit = CONNID{1} << 63;
inline bool IsRemoteId(CONNID id) { return (id & kRemoteIdBit) != 0; }
// A record under such an id is a copy of one another server keeps: that
// server counts it and holds its interest.
inline bool IsCopy(const S_DevicePair& record) { return IsRemoteId(record.m_connid); }

// Relay across servers is flow controlled as the local relay is: a device may
// have sent at most a window of bytes its partner's server has not granted
// back, and that server grants (the whole window past what its device was
// sent, as an offset: a lost grant is healed by the next) once its device's
// queue is below the low mark, in steps of at least kRelayGrantStep. Measured
// on the bare engine (docs/performance.md): across a route a 1 MiB window
// costs a third of what the engine moves, 4 MiB gets most of it back, and a
// larger step only makes the flow more bursty.
inline constexpr std::uint64_t kRelayWindow = 4 * 1024 * 1024;
inline constexpr std::uint64_t kRelayGrantStep = 64 * 1024;

struct S_RemotePartner {
  S_DevicePair record{};  // m_connid: its id here; m_pair_connid: our device
  S_CrossPair link;       // its server (at that server's connection when paired), the pair, both devices
  char public_ip[16] = {};
  std::uint16_t public_port = 0;
  // Relay from our device to it: what was sent (bytes, and the stream's
  // offset: bytes on TCP, datagrams on UDP), the bytes it may have in all,
  // since when that is used up (0: it is not), and when we last asked or heard.
  std::uint64_t sent_bytes = 0;
  std::uint64_t sent_offset = 0;
  std::uint64_t limit = kRelayWindow;
  std::int64_t starved_ms = 0;
  std::int64_t probed_ms = 0;
  std::int64_t grant_heard_ms = 0;
  // Relay from it to our device: the offset due next, the bytes our device
  // was sent, and the limit we last granted.
  std::uint64_t received_offset = 0;
  std::uint64_t delivered = 0;
  std::uint64_t granted = kRelayWindow;

  bool HasCredit() const { return sent_bytes < limit; }
};

class RemotePartners {
 public:
  // A configured record for `device`, paired with nobody yet, for the pair `pair`.
  S_RemotePartner& Add(const S_RemoteDevice& device, std::uint64_t pair);
  S_RemotePartner* Find(CONNID id);
  void Erase(CONNID id);
  // The ids of the partners held on server `instance`.
  std::vector<CONNID> OnServer(const std::string& instance) const;
  std::vector<CONNID> All() const;
  std::size_t size() const { return partners_.size(); }
  template <class Visit>  // Visit(CONNID, const S_RemotePartner&)
  void ForEach(Visit visit) const {
    for (const auto& [id, partner] : partners_) visit(id, *partner);
  }

 private:
  std::unordered_map<CONNID, std::unique_ptr<S_RemotePartner>> partners_;
  CONNID next_ = 0;
};

// Copies what a device's server told about it into its record here.
void ApplyRemoteDevice(const S_RemoteDevice& device, S_RemotePartner& partner);

// The port of the partners on other servers: a send becomes a message to
// their server, and what happens to the pair is told to that server.
class RemotePort final : public DevicePort {
 public:
  RemotePort(DeviceService& service, RemotePartners& partners, ClusterLink& link)
      : service_(service), partners_(partners), link_(link) {}
  bool Send(CONNID id, const std::uint8_t* data, int length) override;
  bool Disconnect(CONNID) override { return false; }
  bool IsConnected(CONNID id) override { return partners_.Find(id) != nullptr; }
  bool GetRecord(CONNID id, S_DevicePair*& record) override;
  bool SetRecord(CONNID, S_DevicePair*) override { return false; }
  bool GetRemoteAddress(CONNID id, char (&address)[16], std::uint16_t& port) override;
  std::uint32_t ConnectionCount() override { return 0; }
  bool EndPair(CONNID partner, CONNID device) override;
  bool SwitchRelay(CONNID partner) override;
  void Reported(CONNID partner, CONNID device) override;
  S_RelayOutcome Relay(CONNID from, CONNID partner, const std::uint8_t* data, int length) override;

 private:
  DeviceService& service_;
  RemotePartners& partners_;
  ClusterLink& link_;
};

// Local ids to the transport's port, remote ids to the remote one.
class RoutedPort final : public DevicePort {
 public:
  RoutedPort(DevicePort& local, DevicePort& remote) : local_(local), remote_(remote) {}
  bool Send(CONNID id, const std::uint8_t* data, int length) override { return To(id).Send(id, data, length); }
  bool Disconnect(CONNID id) override { return To(id).Disconnect(id); }
  bool IsConnected(CONNID id) override { return To(id).IsConnected(id); }
  bool GetRecord(CONNID id, S_DevicePair*& record) override { return To(id).GetRecord(id, record); }
  bool SetRecord(CONNID id, S_DevicePair* record) override { return To(id).SetRecord(id, record); }
  bool GetRemoteAddress(CONNID id, char (&address)[16], std::uint16_t& port) override {
    return To(id).GetRemoteAddress(id, address, port);
  }
  std::uint32_t ConnectionCount() override { return local_.ConnectionCount(); }
  void BeforePairing(S_DevicePair* record, CONNID id) override { local_.BeforePairing(record, id); }
  void BeginSendBurst() override { local_.BeginSendBurst(); }
  void EndSendBurst() override { local_.EndSendBurst(); }
  void PauseReading(CONNID id, bool pause) override { To(id).PauseReading(id, pause); }
  bool IsSendQueueHigh(CONNID id) override { return To(id).IsSendQueueHigh(id); }
  bool EndPair(CONNID partner, CONNID device) override { return To(partner).EndPair(partner, device); }
  bool SwitchRelay(CONNID partner) override { return To(partner).SwitchRelay(partner); }
  void Reported(CONNID partner, CONNID device) override { To(partner).Reported(partner, device); }
  S_RelayOutcome Relay(CONNID from, CONNID partner, const std::uint8_t* data, int length) override {
    return To(partner).Relay(from, partner, data, length);
  }

 private:
  DevicePort& To(CONNID id) { return IsRemoteId(id) ? remote_ : local_; }
  DevicePort& local_;
  DevicePort& remote_;
};
