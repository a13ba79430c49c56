// Connection events of the device service: records made at accept and freed
// at close, and each receive relayed or scanned.
#include "service/device_service.h"

#include "directory/directory.h"
#include "log/log.h"
#include "protocol/scanner.h"
#include "service/command_scan.h"
#include "service/service_lock.h"

DeviceService::DeviceService(pthread_mutex_t& lock, const S_ServiceDialect& dialect)
    : lock_(lock),
      dialect_(dialect),
      notifier_(lock, dialect),
      unproven_(lock, dialect),
      pairing_(dialect, notifier_),
      commands_(lock, dialect, pairing_, notifier_) {}

CrossServerBridge& DeviceService::AttachCluster(ClusterLink& link, DevicePort& home) {
  bridge_ = std::make_unique<CrossServerBridge>(S_BridgeContext{lock_, dialect_, link, home}, pairing_, notifier_);
  pairing_.ReachOtherServers(*bridge_);
  return *bridge_;
}

void DeviceService::OnAccept(DevicePort& port, CONNID id, std::uint64_t walk_order) {
  metrics::CountAccepted(dialect_.counted);
  S_DevicePair* existing = nullptr;
  if (port.GetRecord(id, existing) && existing == nullptr) AttachNewRecord(port, id, walk_order);
  ORVEX_LOG(dialect_.accepted, static_cast<int>(id), static_cast<int>(port.ConnectionCount()));
}

void DeviceService::AttachNewRecord(DevicePort& port, CONNID id, std::uint64_t walk_order) {
  S_DevicePair* record = NewDevicePair(CurrentListPack().m_count);
  record->m_cache_order = walk_order;
  // The connection may have vanished in between: nobody else would free it.
  record->m_heard_ms = MonotonicMs();
  if (!port.SetRecord(id, record)) return FreeDevicePair(record);
  ServiceLockGuard lock(lock_);
  ++records_;
  unproven_.Admit(*record, id);
}

void DeviceService::OnClose(DevicePort& port, CONNID id) {
  metrics::CountClosed(dialect_.counted);
  S_DevicePair* record = nullptr;
  if (port.GetRecord(id, record)) {
    if (record == nullptr) {
      ORVEX_LOG("%s", dialect_.close_no_record);
    } else {
      WithPartners(port, [&](DevicePort& partners) { ReleaseRecord(partners, id, record); });
    }
  }
  ORVEX_LOG(dialect_.closed, static_cast<int>(id), static_cast<int>(port.ConnectionCount()));
}

// The pair flag is written by other connections' handlers: the partner is
// told and the record freed in one hold of the lock.
void DeviceService::ReleaseRecord(DevicePort& port, CONNID id, S_DevicePair* record) {
  ServiceLockGuard lock(lock_);
  if (record->m_paired) {
    pairing_.TellPartnerOfLeaving(port, record, dialect_.close_told, dialect_.close_moved_on, record->m_pair_connid);
  } else {
    ORVEX_LOG(dialect_.close_alone, ToMacString(record->config.m_mac, 6).c_str());
  }
  pairing_.Release(*record);
  unproven_.Release(*record);
  --records_;
  FreeDevicePair(record);
  port.SetRecord(id, nullptr);
}

metrics::Gauges DeviceService::ReadGauges() {
  ServiceLockGuard lock(lock_);
  const std::uint64_t remote_pairs = bridge_ != nullptr ? bridge_->pairs().RemotePairs() : 0;
  return {records_, pairing_.configured(), pairing_.paired(), pairing_.relaying(), remote_pairs};
}

// Only configured records are filed: connections that have not said who they
// are are never taken for the same device.
void DeviceService::ClearOlderConnections(DevicePort& transport, S_DevicePair* device) {
  WithPartners(transport, [&](DevicePort& port) { pairing_.ClearOlderConnections(port, device); });
}

S_DevicePair* DeviceService::RelinkRepeatedConnection(DevicePort& transport, CONNID id) {
  S_DevicePair* record = RecordOf(transport, id);
  if (record == nullptr) return nullptr;
  bool need_reconfig = false;
  WithPartners(transport, [&](DevicePort& port) { pairing_.findPairDevice(port, record, need_reconfig, false, true); });
  return record;
}

S_DevicePair* DeviceService::OwnRecord(DevicePort& port, CONNID id) {
  S_DevicePair* record = nullptr;
  if (!port.GetRecord(id, record)) {
    if (dialect_.log_missing_record) ORVEX_LOG("(fatal error) id -> %d has no extra object data ...", static_cast<int>(id));
  } else if (record == nullptr && dialect_.log_missing_record) {
    ORVEX_LOG("(fatal error) id -> %d extra object is null ...", static_cast<int>(id));
  }
  return record;
}

// Partners on other servers are reached through their own port.
S_Delivery DeviceService::OnReceive(DevicePort& transport, CONNID id, const std::uint8_t* data, int length) {
  if (bridge_ == nullptr) return Deliver(transport, id, data, length);
  RoutedPort routed(transport, bridge_->remote_port());
  const std::uint64_t queued = bridge_->relay().QueuedByThisThread();
  const S_Delivery delivery = Deliver(routed, id, data, length);
  return bridge_->relay().HoldIfOverBudget(transport, id, queued, delivery);
}

S_Delivery DeviceService::Deliver(DevicePort& port, CONNID id, const std::uint8_t* data, int length) {
  S_DevicePair* record = OwnRecord(port, id);
  if (record == nullptr) return {};
  CONNID partner = 0;
  if (RelayTarget(record, partner)) return RelayTo(port, id, record, partner, data, length);
  if (bridge_ == nullptr || !bridge_->relay().DropForTheQueue(record)) Scan(port, id, record, data, length);
  return {};
}

// The flags are written by other connections' handlers: read under the lock,
// then forward without it. An unproven connection's bytes are noted as heard.
bool DeviceService::RelayTarget(S_DevicePair* record, CONNID& partner) {
  ServiceLockGuard lock(lock_);
  if (!record->m_proven) record->m_heard_ms = MonotonicMs();
  partner = record->m_pair_connid;
  return record->m_paired && record->m_relay;
}

S_Delivery DeviceService::RelayTo(DevicePort& port, CONNID id, S_DevicePair* record, CONNID partner,
                                  const std::uint8_t* data, int length) {
  const S_RelayOutcome outcome = port.Relay(id, partner, data, length);
  if (outcome.gone) {
    // The pair ended meanwhile: the bytes are read as commands, as before it.
    Scan(port, id, record, data, length);
    return {};
  }
  if (outcome.sent && !outcome.dropped) CountRelayed(length);
  if (!outcome.sent) notifier_.SendFailed();
  return {true, partner, outcome.held};
}

void DeviceService::CountRelayed(int length) {
  if (dialect_.count_datagrams) {
    metrics::CountRelayedDatagram(static_cast<std::uint64_t>(length));
  } else {
    metrics::CountRelayedBytes(dialect_.counted, static_cast<std::uint64_t>(length));
  }
}

void DeviceService::Scan(DevicePort& port, CONNID id, S_DevicePair* record, const std::uint8_t* data, int length) {
  CommandScan scan(commands_, unproven_, port, id, record);
  FollowServerCount(record);
  ScanCommands(record, data, length, scan);
}

// A reload may change the count of servers devices are told of: a device's
// delay reports follow the list it was last sent, so its window follows the
// list in force from its next bytes on. The scanner's own: no scan runs on it now.
void DeviceService::FollowServerCount(S_DevicePair* record) {
  const std::uint16_t count = CurrentListPack().m_count;
  if (record->m_iptime_window.m_size != IpTimeWindowSize(count)) ResetIpTimeWindow(record, count);
}

void DeviceService::ResetDelayWindow(CONNID id, S_DevicePair* record) {
  // The window belongs to the scanner. Both transports call this where no
  // scan of the record can run: the connection's receives are its only scans,
  // and the UDP server runs the accept callbacks that call this with the
  // connection's turns held.
  ResetIpTimeWindow(record, CurrentListPack().m_count);
}
