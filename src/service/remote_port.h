// The port of the partners on other servers: a send becomes a message to
// their server, and what happens to the pair is told to that server. Pairing
// reaches a remote partner through it as it reaches a local one through the
// transport's port (a RoutedPort picks the port by id).
#pragma once

#include "service/cluster_link.h"
#include "service/device_port.h"
#include "service/remote_partners.h"

class CrossPairs;
class CrossRelay;

class RemotePort final : public DevicePort {
 public:
  RemotePort(RemotePartners& partners, ClusterLink& link, DevicePort& home, CrossPairs& pairs, CrossRelay& relay)
      : partners_(partners), link_(link), home_(home), pairs_(pairs), relay_(relay) {}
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
  RemotePartners& partners_;
  ClusterLink& link_;
  DevicePort& home_;  // our devices' transport
  CrossPairs& pairs_;
  CrossRelay& relay_;
};
