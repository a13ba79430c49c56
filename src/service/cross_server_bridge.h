// The bridge to the other servers of a cluster, made when the service joins
// one. It sits on top of pairing: pairing reaches a partner on another server
// through the RemotePort as it reaches a local one through the transport's
// port, and asks the bridge only what OtherServers names. The bridge holds
// the remote partners and puts together the parts that work on them: the
// seeks (remote_seeks.h), the pairs once made (cross_pairs.h) and the relay
// windows (cross_relay.h).
#pragma once

#include <pthread.h>

#include "protocol/device_record.h"
#include "service/bridge_context.h"
#include "service/cluster_link.h"
#include "service/cross_pairs.h"
#include "service/cross_relay.h"
#include "service/device_port.h"
#include "service/dialect.h"
#include "service/notifier.h"
#include "service/other_servers.h"
#include "service/pairing.h"
#include "service/remote_partners.h"
#include "service/remote_port.h"
#include "service/remote_seeks.h"
#include "service/routed_port.h"

class CrossServerBridge final : public OtherServers {
 public:
  CrossServerBridge(const S_BridgeContext& context, Pairing& pairing, Notifier& notifier);
  CrossServerBridge(const CrossServerBridge&) = delete;
  CrossServerBridge& operator=(const CrossServerBridge&) = delete;

  bool CountsHere(const S_DevicePair& record) override { return !IsCopy(record); }
  void FlagsWritten(S_DevicePair& record) override { seeks_.UpdateWaiting(record); }
  bool SeekElsewhere(DevicePort& port, S_DevicePair& record) override;
  void Released(S_DevicePair& record) override { seeks_.StopWaiting(record); }

  DevicePort& home() { return home_; }
  DevicePort& remote_port() { return remote_port_; }
  CrossPairs& pairs() { return pairs_; }
  RemoteSeeks& seeks() { return seeks_; }
  CrossRelay& relay() { return relay_; }

 private:
  DevicePort& home_;
  RemotePartners partners_;  // under the service lock
  CrossPairs pairs_;
  CrossRelay relay_;
  RemotePort remote_port_;
  RoutedPort routed_;
  RemoteSeeks seeks_;
};
