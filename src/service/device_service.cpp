// Connection events of the device service: records made at accept and freed
// at close, and each receive relayed or scanned.
#include "service/device_service.h"

#include <chrono>
#include <cstring>

#include "directory/directory.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "protocol/frames.h"
#include "protocol/scanner.h"
#include "service/log_budget.h"
#include "service/service_lock.h"

namespace {
const char* CommandName(E_DeviceCommand command) {
  switch (command) {
    case cmdIpList: return "cmdIpList";
    case cmdIpPing: return "cmdIpPing";
    case cmdIpTime: return "cmdIpTime";
    case cmdConfig: return "cmdConfig";
    case cmdRelay: return "cmdRelay";
    case cmdIPPort: return "cmdIPPort";
    case cmdLocalIPPort: return "cmdLocalIPPort";
  }
  return "";
}
}  // namespace

// One scan of one connection's bytes: commands go to the service, a checked
// frame is copied into the record under the service lock (partners read it).
class CommandScan final : public ScanHandler {
 public:
  CommandScan(DeviceService& service, DevicePort& port, CONNID id, S_DevicePair* record)
      : service_(service), port_(port), id_(id), record_(record) {
    // A command's log line shows the identity the device had when its bytes arrived.
    std::memcpy(entry_mac_, record->config.m_mac, sizeof(entry_mac_));
  }

  void OnCommand(E_DeviceCommand command) override {
    if (service_.dialect_.log_commands && log_enabled() && MayLog()) {
      // The delay report's line shows the identity as the frame was examined.
      const std::uint8_t* mac = command == cmdIpTime ? record_->config.m_mac : entry_mac_;
      ORVEX_LOG("udp %s: %s ...", CommandName(command), ToMacString(mac, 6).c_str());
    }
    if (Proves(command)) {
      service_.Proven(record_);
    } else if (HeldBack(command)) {
      ResetScannerWindows(record_);
      metrics::CountReplyLimited(service_.dialect_.counted);
      return;
    }
    service_.OnDeviceCommand(port_, id_, record_, command);
  }
  void OnChecksumFailure(E_CheckedFrame frame) override {
    metrics::CountChecksumFailure(service_.dialect_.counted, static_cast<metrics::Frame>(frame));
  }
  bool MayLog() override { return service_.MayLog(id_, record_); }
  void BeforeFrameCopy() override { pthread_mutex_lock(&service_.lock_); }
  void AfterFrameCopy() override { pthread_mutex_unlock(&service_.lock_); }

 private:
  // Only frames with a checksum are raised after it matched: their sender knows the frame key.
  static bool Proves(E_DeviceCommand command) {
    return command == cmdConfig || command == cmdLocalIPPort || command == cmdIpTime;
  }

  // A receive causes a bounded number of answers; an answer to a connection
  // that has not proven itself goes once per tag in a receive, and only
  // within its address's budget.
  bool HeldBack(E_DeviceCommand command) {
    const std::size_t bytes = AnswerBytes(command);
    if (bytes == 0) return false;
    const unsigned most = service_.dialect_.max_answers_per_receive;
    if (most != 0 && answers_ >= most) return true;
    if (service_.dialect_.limit_unproven_replies && !record_->m_proven && UnprovenHeldBack(command, bytes)) return true;
    ++answers_;
    return false;
  }

  bool UnprovenHeldBack(E_DeviceCommand command, std::size_t bytes) {
    const unsigned bit = 1u << static_cast<unsigned>(command);
    if ((answered_ & bit) != 0) return true;
    answered_ |= bit;
    return !service_.MayAnswerUnproven(port_, id_, bytes);
  }

  // What the service sends an unproven connection for a command (a "bridge:"
  // from it is refused with a status frame).
  static std::size_t AnswerBytes(E_DeviceCommand command) {
    switch (command) {
      case cmdIpList: return CurrentListPack().m_bytes.size();
      case cmdIpPing: return m_server_ping_pack.m_bytes.size();
      case cmdRelay: return kStatusFrameSize;
      default: return 0;
    }
  }

  DeviceService& service_;
  DevicePort& port_;
  CONNID id_;
  S_DevicePair* record_;
  std::uint8_t entry_mac_[6];
  unsigned answered_ = 0;  // the answer commands of this receive, by bit
  unsigned answers_ = 0;   // answers this receive asked for
};

DeviceService::DeviceService(pthread_mutex_t& lock, const S_ServiceDialect& dialect)
    : lock_(lock), dialect_(dialect) {}

// Only the connection's own receive handler calls this (one at a time per
// connection): the budget is its own.
void DeviceService::Proven(S_DevicePair* record) {
  if (record->m_proven) return;  // written only by its own receive: read without the lock
  ServiceLockGuard lock(lock_);
  MarkProven(record);
}

bool DeviceService::MayAnswerUnproven(DevicePort& port, CONNID id, std::size_t bytes) {
  char text[16] = {};
  std::uint16_t peer_port = 0;
  if (!port.GetRemoteAddress(id, text, peer_port)) return true;
  const std::optional<std::uint32_t> address = ParseIPv4(text);
  // Loopback sources cannot be forged from the network (the kernel drops
  // them on any other interface): answers to them go unmetered.
  if (!address || (*address >> 24) == 127) return true;
  return reply_budget_.Take(*address, bytes, ReplyBudget::Clock::now());
}

bool DeviceService::MayLog(CONNID id, S_DevicePair* record) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  std::uint32_t suppressed = 0;
  if (!TakeLogLine(record->m_log_budget, now.count(), suppressed)) return false;
  if (suppressed != 0) {
    ORVEX_LOG("warn: connection %d: %u similar log lines about its bytes were not written", static_cast<int>(id),
              suppressed);
  }
  return true;
}

S_DevicePair* DeviceService::RecordOf(DevicePort& port, CONNID id) {
  S_DevicePair* record = nullptr;
  return port.GetRecord(id, record) ? record : nullptr;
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
  record->m_accept_seq = ++accept_seq_;
  unproven_.emplace(record->m_accept_seq, id);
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
    TellPartnerOfLeaving(port, record, dialect_.close_told, dialect_.close_moved_on, record->m_pair_connid);
  } else {
    ORVEX_LOG(dialect_.close_alone, ToMacString(record->config.m_mac, 6).c_str());
  }
  configured_ -= record->m_configured != 0;
  record->m_configured = 0;  // so that the flags below never make it wait for a partner
  SetPairFlags(*record, false, false);
  if (cluster_ != nullptr) StopWaiting(*record);
  if (record->m_evicted) {
    --evicting_;
  } else if (!record->m_proven) {
    unproven_.erase(record->m_accept_seq);
  }
  --records_;
  identities_.Remove(record);
  FreeDevicePair(record);
  port.SetRecord(id, nullptr);
}

metrics::Gauges DeviceService::ReadGauges() {
  ServiceLockGuard lock(lock_);
  return {records_, configured_, paired_, relaying_, RemotePairs()};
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

S_Delivery DeviceService::OnReceive(DevicePort& transport, CONNID id, const std::uint8_t* data, int length) {
  if (remote_port_ == nullptr) return Deliver(transport, id, data, length);
  // Partners on other servers are reached through their own port.
  RoutedPort routed(transport, *remote_port_);
  const std::uint64_t queued = cluster_->QueuedByThisThread();
  S_Delivery delivery = Deliver(routed, id, data, length);
  // A device whose bytes added to the queue toward the engine past its budget
  // waits for it to drain, as for a partner's queue.
  if (!delivery.held && cluster_->OverBudget() && cluster_->QueuedByThisThread() != queued) {
    metrics::CountClusterHeld(dialect_.counted);
    delivery = {delivery.relayed, kClusterQueueId, true};
  }
  return delivery;
}

S_Delivery DeviceService::Deliver(DevicePort& port, CONNID id, const std::uint8_t* data, int length) {
  S_DevicePair* record = OwnRecord(port, id);
  if (record == nullptr) return {};
  CONNID partner = 0;
  if (RelayTarget(record, partner)) return RelayTo(port, id, record, partner, data, length);
  if (!DropForTheQueue(record)) Scan(port, id, record, data, length);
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
  if (!outcome.sent) SendFailed();
  return {true, partner, outcome.held};
}

bool DeviceService::DropForTheQueue(S_DevicePair* record) {
  if (cluster_ == nullptr || !dialect_.count_datagrams || !cluster_->OverBudget()) return false;
  ServiceLockGuard lock(lock_);
  if (!record->m_waiting) return false;
  metrics::CountClusterHeld(dialect_.counted);
  return true;
}

void DeviceService::CountRelayed(int length) {
  if (dialect_.count_datagrams) {
    metrics::CountRelayedDatagram(static_cast<std::uint64_t>(length));
  } else {
    metrics::CountRelayedBytes(dialect_.counted, static_cast<std::uint64_t>(length));
  }
}

void DeviceService::Scan(DevicePort& port, CONNID id, S_DevicePair* record, const std::uint8_t* data, int length) {
  CommandScan scan(*this, port, id, record);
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
