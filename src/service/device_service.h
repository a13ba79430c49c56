// The device service: everything the service does with a device, written once
// for both transports, put together from small parts. It owns the device
// records (one per connection, made at accept and freed at close) and relays
// or scans each receive; the commands a scan finds go to Commands, which pairs
// through Pairing and sends through Notifier; UnprovenConnections keeps the
// rules for connections that have not proven themselves; with a cluster, the
// CrossServerBridge reaches partners on other servers. It reaches its
// transport only through a DevicePort, and the transport's listener calls it
// from the socket server's callbacks. The cluster never calls the service:
// it calls the parts of the bridge that AttachCluster returns.
//
// Threads: one connection's handlers may run on any worker. Every use of
// another connection's record goes under the lock the service was given,
// which its close also holds when it frees a record, so no record is used
// after its connection has closed. Sends only queue, so the lock is never held
// across a wait; frames to two devices whose order matters are sent under it.
#pragma once

#include <pthread.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "metrics/gauges.h"
#include "metrics/metrics.h"
#include "protocol/device_record.h"
#include "protocol/frames.h"
#include "service/cluster_link.h"
#include "service/commands.h"
#include "service/cross_relay.h"
#include "service/cross_server_bridge.h"
#include "service/delivery.h"
#include "service/device_port.h"
#include "service/dialect.h"
#include "service/monotonic_ms.h"
#include "service/notifier.h"
#include "service/pairing.h"
#include "service/unproven_connections.h"

class DeviceService : public metrics::GaugeSource {
 public:
  DeviceService(pthread_mutex_t& lock, const S_ServiceDialect& dialect);
  DeviceService(const DeviceService&) = delete;
  DeviceService& operator=(const DeviceService&) = delete;

  pthread_mutex_t& lock() { return lock_; }
  const S_ServiceDialect& dialect() const { return dialect_; }

  // ---- connection events ----
  // A new connection gets its record, unless it vanished or has one already.
  // `walk_order` places it among the others: a larger order is met first when
  // several connections carry the wanted identity.
  void OnAccept(DevicePort& port, CONNID id, std::uint64_t walk_order);
  // Relays the bytes to a relaying device's partner, or scans them for commands.
  S_Delivery OnReceive(DevicePort& port, CONNID id, const std::uint8_t* data, int length);
  // Tells an intact partner, then frees the record.
  void OnClose(DevicePort& port, CONNID id);
  metrics::Gauges ReadGauges() override;

  // ---- pairing (pairing.h); the lock is held by the caller ----
  // Disconnects every other configured connection of `device`'s identity,
  // telling an intact partner of each first.
  void ClearOlderConnections(DevicePort& port, S_DevicePair* device);
  // A connection id accepted again without having closed: its record is
  // linked (not paired) anew. Returns the record, or null.
  S_DevicePair* RelinkRepeatedConnection(DevicePort& port, CONNID id);

  // ---- connections that have not proven themselves (unproven_connections.h) ----
  void SetUnprovenSilence(std::chrono::milliseconds silence) { unproven_.SetSilence(silence); }
  void MakeRoom(DevicePort& port, std::uint32_t open, std::uint32_t limit) { unproven_.MakeRoom(port, open, limit); }
  void CloseSilentUnproven(DevicePort& port) { unproven_.CloseSilent(port); }

  // ---- pairs across servers (cross_server_bridge.h) ----
  // Joins a cluster: before the transport starts, once. `home` reaches this
  // service's own connections from the cluster's threads. Without it the
  // service is a single server. Each of the bridge's calls takes the lock itself.
  CrossServerBridge& AttachCluster(ClusterLink& link, DevicePort& home);
  // Our `device`'s queue fell below its low mark (the transport's report).
  void OnDeviceDrained(CONNID device) {
    if (bridge_ != nullptr) bridge_->relay().OnDeviceDrained(device);
  }

  // The delay-report window starts empty again (taken with the scan of `id` excluded).
  void ResetDelayWindow(CONNID id, S_DevicePair* record);

  // ---- frames to devices (notifier.h) ----
  Notifier& notifier() { return notifier_; }

 private:
  S_DevicePair* OwnRecord(DevicePort& port, CONNID id);
  void AttachNewRecord(DevicePort& port, CONNID id, std::uint64_t walk_order);
  void ReleaseRecord(DevicePort& port, CONNID id, S_DevicePair* record);
  S_Delivery Deliver(DevicePort& port, CONNID id, const std::uint8_t* data, int length);
  bool RelayTarget(S_DevicePair* record, CONNID& partner);
  void CountRelayed(int length);
  // Relays to the partner (here, or through its server); scans the bytes when the pair is no more.
  S_Delivery RelayTo(DevicePort& port, CONNID id, S_DevicePair* record, CONNID partner, const std::uint8_t* data,
                     int length);
  void Scan(DevicePort& port, CONNID id, S_DevicePair* record, const std::uint8_t* data, int length);
  void FollowServerCount(S_DevicePair* record);

  // With a cluster, `use` is given a port that reaches partners on other servers too.
  template <class Use>
  void WithPartners(DevicePort& port, Use&& use) {
    if (bridge_ == nullptr) return use(port);
    RoutedPort routed(port, bridge_->remote_port());
    use(routed);
  }

  pthread_mutex_t& lock_;
  const S_ServiceDialect& dialect_;
  std::uint64_t records_ = 0;  // under lock_
  Notifier notifier_;
  UnprovenConnections unproven_;
  Pairing pairing_;
  Commands commands_;
  // The cluster, when attached (before the transport starts; read-only after).
  std::unique_ptr<CrossServerBridge> bridge_;
};
