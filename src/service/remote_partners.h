// Partners on other servers. Each is a record of its own here, a copy of
// what its server told us, under an id no connection can carry, so that the
// service pairs, tells and exchanges with it as with a local partner: the
// RemotePort reaches it through the cluster link, and a RoutedPort sends
// each id to the port it belongs to. Not thread-safe: the service lock.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/cluster_link.h"
#include "service/device_port.h"

// Connection ids of the socket servers never reach this bit.
inline constexpr CONNID kRemoteIdBit = CONNID{1} << 63;
inline bool IsRemoteId(CONNID id) { return (id & kRemoteIdBit) != 0; }

// Relay across servers is flow controlled with the marks of the local relay:
// a device may have this many bytes on their way to its partner's server
// beyond what that server granted back, and that server grants what its
// device was sent only once the device's queue is below the low mark, in
// steps of at least kRelayGrantStep while it drains freely.
inline constexpr std::int64_t kRelayWindow = 1024 * 1024;
inline constexpr std::uint64_t kRelayGrantStep = 64 * 1024;

struct S_RemotePartner {
  S_DevicePair record{};  // m_connid: its id here; m_pair_connid: our device
  std::string instance;    // its server
  CONNID remote_conn = 0;  // its connection there
  char public_ip[16] = {};
  std::uint16_t public_port = 0;
  // Relay: bytes our device may still send to it, bytes it sent ours that
  // were not granted back yet.
  std::int64_t credit = kRelayWindow;
  std::uint64_t owed = 0;
};

class RemotePartners {
 public:
  // A configured record for `device`, paired with nobody yet.
  S_RemotePartner& Add(const S_RemoteDevice& device);
  S_RemotePartner* Find(CONNID id);
  void Erase(CONNID id);
  // The ids of the partners held on server `instance`.
  std::vector<CONNID> OnServer(const std::string& instance) const;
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
// their server.
class RemotePort final : public DevicePort {
 public:
  RemotePort(RemotePartners& partners, ClusterLink& link) : partners_(partners), link_(link) {}
  bool Send(CONNID id, const std::uint8_t* data, int length) override;
  bool Disconnect(CONNID) override { return false; }
  bool IsConnected(CONNID id) override { return partners_.Find(id) != nullptr; }
  bool GetRecord(CONNID id, S_DevicePair*& record) override;
  bool SetRecord(CONNID, S_DevicePair*) override { return false; }
  bool GetRemoteAddress(CONNID id, char (&address)[16], std::uint16_t& port) override;
  std::uint32_t ConnectionCount() override { return 0; }

 private:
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

 private:
  DevicePort& To(CONNID id) { return IsRemoteId(id) ? remote_ : local_; }
  DevicePort& local_;
  DevicePort& remote_;
};
