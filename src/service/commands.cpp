// What the device service does for each recognised command.
#include <cstring>
#include <string>

#include "directory/directory.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "protocol/scanner.h"
#include "protocol/server_choice.h"
#include "service/device_service.h"
#include "service/service_lock.h"

namespace {
bool IsRoleRWVO(const S_DevicePair& r) { return std::memcmp(r.config.m_device_kind, "RWVO", 4) == 0; }

std::string LanAddressText(const S_DevicePair& r) { return log_escape(r.lanipp.m_local_ip, sizeof(r.lanipp.m_local_ip)); }
}  // namespace

void DeviceService::OnDeviceCommand(DevicePort& port, CONNID id, S_DevicePair* record, E_DeviceCommand command) {
  ResetScannerWindows(record);
  metrics::CountCommand(dialect_.counted, command);
  const std::vector<unsigned char>& ping = m_server_ping_pack.m_bytes;
  switch (command) {
    case cmdIpList: {
      const S_ServerlistPack& list = CurrentListPack();
      Send(port, id, list.m_bytes.data(), list.m_bytes.size());
      break;
    }
    case cmdIpPing: Send(port, id, ping.data(), ping.size()); break;
    case cmdLocalIPPort: HandleLanAddress(port, id, record); break;
    case cmdConfig: HandleConfig(port, id, record); break;
    case cmdIPPort: HandleAddressExchange(port, record); break;
    case cmdIpTime: HandleDelayReport(port, record); break;
    case cmdRelay: HandleRelay(port, id, record); break;
  }
}

void DeviceService::HandleLanAddress(DevicePort& port, CONNID id, S_DevicePair* record) {
  {
    ServiceLockGuard lock(lock_);
    if (record->m_paired) port.Reported(record->m_pair_connid, record->m_connid);
    if (log_enabled()) {
      ORVEX_LOG(dialect_.lan_address, static_cast<int>(record->m_connid), LanAddressText(*record).c_str(),
                record->lanipp.m_local_port);
    }
  }
  Send(port, id, m_server_ping_pack.m_bytes.data(), m_server_ping_pack.m_bytes.size());
}

// One hold of the lock: frames to an older connection's partner go out before
// the new pair's, and the new pair's in their order.
void DeviceService::HandleConfig(DevicePort& port, CONNID id, S_DevicePair* record) {
  ServiceLockGuard lock(lock_);
  if (record->m_paired) port.EndPair(record->m_pair_connid, id);  // a new configuration ends the pair
  record->m_connid = id;
  configured_ += record->m_configured == 0;
  record->m_configured = 1;
  std::memcpy(record->m_wanted_mac, record->config.m_pair_mac, sizeof(record->m_wanted_mac));
  SetPairFlags(*record, false, false);
  identities_.File(record, record->m_cache_order);
  ORVEX_LOG("(need reconfig %s)configure device ,id : %d", record->config.m_need_reconfig == 1 ? "true" : "false",
            static_cast<int>(record->m_connid));
  port.BeforePairing(record, id);
  bool need_reconfig = false;
  const bool paired = findPairDevice(port, record, need_reconfig, true, false);
  if (!paired && SeekElsewhere(port, *record)) return;
  TellPairingResult(port, record, paired, need_reconfig);
}

// Lock held. Both devices of a new pair hear of it, this one first; a device
// without a partner is told so.
void DeviceService::TellPairingResult(DevicePort& port, S_DevicePair* record, bool paired, bool need_reconfig) {
  if (!paired) return SendDeviceNotify(port, record->m_connid, record->config.m_mac, devDisconnected);
  metrics::CountPairing(dialect_.counted);
  const E_DeviceStatus status = need_reconfig ? devNeedReinitial : devConnect;
  SendDeviceNotify(port, record->m_connid, record->config.m_mac, status);
  SendDeviceNotify(port, record->m_pair_connid, record->config.m_pair_mac, status);
  if (!need_reconfig) return;
  record->config.m_need_reconfig = 0;
  if (S_DevicePair* partner = RecordOf(port, record->m_pair_connid)) partner->config.m_need_reconfig = 0;
}

void DeviceService::HandleAddressExchange(DevicePort& port, S_DevicePair* record) {
  CONNID first, second;
  {
    ServiceLockGuard lock(lock_);
    if (!record->m_paired || RecordOf(port, record->m_pair_connid) == nullptr) {
      ORVEX_LOG("error :device %d local ip#port: %s#%d , is not paried", static_cast<int>(record->m_connid),
                LanAddressText(*record).c_str(), record->lanipp.m_local_port);
      return;
    }
    // A device with the role tag "RWVO" is put second.
    first = IsRoleRWVO(*record) ? record->m_pair_connid : record->m_connid;
    second = IsRoleRWVO(*record) ? record->m_connid : record->m_pair_connid;
  }
  SendDeviceRemoteIPPort(port, first, second);
}

void DeviceService::HandleDelayReport(DevicePort& port, S_DevicePair* record) {
  S_ServerTime best{};
  CONNID own, partner_id;
  std::string own_mac, partner_mac;
  {
    ServiceLockGuard lock(lock_);
    if (record->m_paired) port.Reported(record->m_pair_connid, record->m_connid);
    S_DevicePair* partner = record->m_paired ? RecordOf(port, record->m_pair_connid) : nullptr;
    if (partner == nullptr) {
      ORVEX_LOG("warning: %s device not paired!", ToMacString(record->config.m_mac, 6).c_str());
      return;
    }
    if (!ChooseServer(*record, *partner, best)) return;
    own = record->m_connid;
    partner_id = record->m_pair_connid;
    if (log_enabled()) {
      own_mac = ToMacString(record->config.m_mac, 6);
      partner_mac = ToMacString(partner->config.m_mac, 6);
    }
  }
  notifier_.SendDeviceSwitchServer(port, &best, own, partner_id);
  ORVEX_LOG("[%s]<=>[%s]: change server to %s ,total delay %d ms.", own_mac.c_str(), partner_mac.c_str(),
            log_escape(best.m_ip, sizeof(best.m_ip)).c_str(), static_cast<int>(best.delay_ms));
}

void DeviceService::HandleRelay(DevicePort& port, CONNID id, S_DevicePair* record) {
  ServiceLockGuard lock(lock_);
  const CONNID partner_id = record->m_pair_connid;
  S_DevicePair* partner = record->m_paired ? RecordOf(port, partner_id) : nullptr;
  if (!SwitchRelayOn(record, id, partner, partner_id)) {
    return SendDeviceNotify(port, id, record->config.m_mac, devDisconnected);
  }
  SendDeviceNotify(port, id, record->config.m_mac, devRelay);
  if (!port.SwitchRelay(partner_id)) SendDeviceNotify(port, partner_id, record->config.m_pair_mac, devRelay);
}
