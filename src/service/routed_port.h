// A port for pairing with a cluster: local ids go to the transport's port,
// remote ids (a partner on another server) to the RemotePort.
#pragma once

#include "service/device_port.h"
#include "service/remote_partners.h"

// Local ids to the transport's port, remote ids to the remote one.
class RoutedPort final : public DevicePort {
 public:
  // Both ports are held by reference and must outlive this one.
  RoutedPort(DevicePort& local, DevicePort& remote) : local_(local), remote_(remote) {}
  bool Send(CONNID id, const std::uint8_t* data, int length) override { return To(id).Send(id, data, length); }
  // For a remote id a RemotePort answers false here and in SetRecord: it has no connection to
  // close and takes no record from outside.
  bool Disconnect(CONNID id) override { return To(id).Disconnect(id); }
  bool IsConnected(CONNID id) override { return To(id).IsConnected(id); }
  bool GetRecord(CONNID id, S_DevicePair*& record) override { return To(id).GetRecord(id, record); }
  bool SetRecord(CONNID id, S_DevicePair* record) override { return To(id).SetRecord(id, record); }
  bool GetRemoteAddress(CONNID id, char (&address)[16], std::uint16_t& port) override {
    return To(id).GetRemoteAddress(id, address, port);
  }
  // Partners on other servers are not connections of this one, so they are left out of the count.
  std::uint32_t ConnectionCount() override { return local_.ConnectionCount(); }
  void BeforePairing(S_DevicePair* record, CONNID id) override { local_.BeforePairing(record, id); }
  // A burst has no id to route by, so begin and end both go to the transport's port and stay
  // matched.
  void BeginSendBurst() override { local_.BeginSendBurst(); }
  void EndSendBurst() override { local_.EndSendBurst(); }
  void PauseReading(CONNID id, bool pause) override { To(id).PauseReading(id, pause); }
  bool IsSendQueueHigh(CONNID id) override { return To(id).IsSendQueueHigh(id); }
  // The partner's id picks the port here, not the device's: what has to be reached is the
  // partner's side, and the device's id is passed along only as an argument.
  bool EndPair(CONNID partner, CONNID device) override { return To(partner).EndPair(partner, device); }
  bool SwitchRelay(CONNID partner) override { return To(partner).SwitchRelay(partner); }
  void Reported(CONNID partner, CONNID device) override { To(partner).Reported(partner, device); }
  // Chosen by the receiver as well, so data from a local device to a remote partner takes the
  // remote port's path.
  S_RelayOutcome Relay(CONNID from, CONNID partner, const std::uint8_t* data, int length) override {
    return To(partner).Relay(from, partner, data, length);
  }

 private:
  // The id alone decides, with no lookup: 5 goes to the local port, 5 with bit 63 set to the
  // remote one, even when no such partner exists any more.
  DevicePort& To(CONNID id) { return IsRemoteId(id) ? remote_ : local_; }
  DevicePort& local_;
  DevicePort& remote_;
};
