// Pairing, relay switch and what a pair hears when one of its devices goes.
// Everything here runs with the service lock held: it reads and writes the
// records of other connections.
#include <cstring>

#include "log/log.h"
#include "service/device_service.h"
#include "service/pair_search.h"
#include "service/remote_partners.h"

void DeviceService::SetPairFlags(S_DevicePair& record, bool paired, bool relay) {
  relay = relay && paired;  // relay only while paired
  if (IsCopy(record)) {  // a partner on another server: its own server counts it
    record.m_paired = paired ? 1 : 0;
    record.m_relay = relay ? 1 : 0;
    return;
  }
  paired_ += paired;
  paired_ -= record.m_paired != 0;
  relaying_ += relay;
  relaying_ -= record.m_paired != 0 && record.m_relay != 0;
  record.m_paired = paired ? 1 : 0;
  record.m_relay = relay ? 1 : 0;
  UpdateWaiting(record);
}

bool DeviceService::findPairDevice(DevicePort& port, S_DevicePair* device, bool& need_reconfig, bool paired,
                                   bool notify_stale) {
  need_reconfig = false;
  if (!device->m_configured) return false;
  S_DevicePair* partner = SearchPartner(port, *device, notify_stale);
  if (partner == nullptr) {
    if (dialect_.log_no_partner) ORVEX_LOG("device paried failed : no pair device found ... ");
    return false;
  }
  LinkPair(*device, *partner, paired);
  if (device->config.m_need_reconfig == 1 || partner->config.m_need_reconfig == 1) {
    need_reconfig = true;
    ORVEX_LOG("device paried need recconfig :self(%d) <=> pair(%d) ", static_cast<int>(device->m_connid),
              static_cast<int>(device->m_pair_connid));
  }
  ORVEX_LOG("device paried :self(%d) <=> pair(%d)", static_cast<int>(device->m_connid),
            static_cast<int>(device->m_pair_connid));
  return true;
}

// Only records filed under the wanted identity can name `device` back; the
// index gives them in the order a walk over every connection would meet them.
S_DevicePair* DeviceService::SearchPartner(DevicePort& port, const S_DevicePair& device, bool notify_stale) {
  return SearchPair(
      device, identities_.Ids(device.config.m_pair_mac), [&](CONNID id) { return RecordOf(port, id); },
      [&](S_DevicePair& match) {
        if (notify_stale && match.m_relay) SendDeviceNotify(port, match.m_connid, match.config.m_mac, devDisconnected);
        if (match.m_paired) port.EndPair(match.m_pair_connid, match.m_connid);
        SetPairFlags(match, false, false);
      });
}

void DeviceService::LinkPair(S_DevicePair& device, S_DevicePair& partner, bool paired) {
  SetPairFlags(device, paired, false);
  device.m_pair_connid = partner.m_connid;
  SetPairFlags(partner, paired, false);
  partner.m_pair_connid = device.m_connid;
}

// Only for an intact pair whose records still belong to the ids they were looked up by.
bool DeviceService::SwitchRelayOn(S_DevicePair* asker, CONNID asker_id, S_DevicePair* partner, CONNID partner_id) {
  if (!IsPairDevice(asker, partner)) return false;
  if (asker->m_connid != asker_id || partner->m_connid != partner_id) return false;
  SetPairFlags(*asker, true, true);
  SetPairFlags(*partner, true, true);
  return true;
}

// A partner on another server hears it from its own server (the port tells it).
void DeviceService::TellPartnerOfLeaving(DevicePort& port, const S_DevicePair* record, const char* told,
                                         const char* moved_on, CONNID moved_on_id) {
  const CONNID partner_id = record->m_pair_connid;
  S_DevicePair* partner = RecordOf(port, partner_id);
  if (partner == nullptr) return;
  if (!IsPairDevice(record, partner)) {
    ORVEX_LOG(moved_on, static_cast<int>(moved_on_id));
    return;
  }
  SetPairFlags(*partner, false, false);
  ORVEX_LOG(told, static_cast<int>(record->m_connid), static_cast<int>(partner_id));
  if (!port.EndPair(partner_id, record->m_connid)) {
    SendDeviceNotify(port, partner_id, record->config.m_pair_mac, devDisconnected);
  }
}

// Only configured records are filed: connections that have not said who they
// are carry the all-zero identity only for that reason, and are never taken
// for the same device. Highest place first, as the connection table is walked.
void DeviceService::ClearOlderConnections(DevicePort& transport, S_DevicePair* device) {
  WithPartners(transport, [&](DevicePort& port) { ClearOlderOn(port, device); });
}

void DeviceService::ClearOlderOn(DevicePort& port, S_DevicePair* device) {
  for (S_DevicePair* old : identities_.Records(device->config.m_mac)) {
    const CONNID old_id = old->m_connid;
    if (old == device || RecordOf(port, old_id) != old || !old->m_configured ||
        std::memcmp(old->config.m_mac, device->config.m_mac, 6) != 0) {
      continue;
    }
    TellPartnerOfLeaving(port, old, "udp (Clear old connect info ) Send disconnect event to paired device : %d <-> %d",
                         "udp (Clear old connect info ) Paired device to other pear, not send disconnect event : ->paird: %d",
                         old->m_connid);
    port.Disconnect(old_id);
  }
}

S_DevicePair* DeviceService::RelinkRepeatedConnection(DevicePort& transport, CONNID id) {
  S_DevicePair* record = RecordOf(transport, id);
  if (record == nullptr) return nullptr;
  bool need_reconfig = false;
  WithPartners(transport, [&](DevicePort& port) { findPairDevice(port, record, need_reconfig, false, true); });
  return record;
}
