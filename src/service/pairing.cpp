/*
 * Pairs configured devices that name each other and keeps the gauges of configured, paired and
 * relaying records in step with the records' flags. Configure files a record, searches the
 * identity index for a partner, links the two and tells both the result; relaying starts only
 * later, through SwitchRelayOn. Flag changes go through SetPairFlags, which also informs the other
 * servers when a cluster is attached. A record that leaves has its partner told first and is then
 * passed to Release before it is freed.
 */
#include "service/pairing.h"

#include <cstring>

#include "log/log.h"
#include "metrics/metrics.h"
#include "service/pair_search.h"

// The record must be filed before the search, since a partner is found through the index. When the
// search moves to other servers nothing is sent here, as the device hears its result later.
void Pairing::Configure(DevicePort& port, CONNID id, S_DevicePair* record) {
  FileConfiguration(port, id, record);
  port.BeforePairing(record, id);
  bool need_reconfig = false;
  const bool paired = findPairDevice(port, record, need_reconfig, true, false);
  if (!paired && others_ != nullptr && others_->SeekElsewhere(port, *record)) return;
  TellPairingResult(port, record, paired, need_reconfig);
}

// A new configuration ends the pair the record had.
void Pairing::FileConfiguration(DevicePort& port, CONNID id, S_DevicePair* record) {
  // Uses the old partner's id, so it must come before the flags are cleared below.
  if (record->m_paired) port.EndPair(record->m_pair_connid, id);
  record->m_connid = id;
  // Adds one only for the first configuration; a device that configures again is not counted
  // twice.
  configured_ += record->m_configured == 0;
  record->m_configured = 1;
  std::memcpy(record->m_wanted_mac, record->config.m_pair_mac, sizeof(record->m_wanted_mac));
  SetPairFlags(*record, false, false);
  identities_.File(record, record->m_cache_order);
  ORVEX_LOG("(need reconfig %s)configure device ,id : %d", record->config.m_need_reconfig == 1 ? "true" : "false",
            static_cast<int>(record->m_connid));
}

// The gauges change by new state minus old, so they must be updated before the fields are
// overwritten. Turning relay on for a paired record gives paired_ +1 -1 and relaying_ +1.
void Pairing::SetPairFlags(S_DevicePair& record, bool paired, bool relay) {
  relay = relay && paired;  // relay only while paired
  if (others_ == nullptr || others_->CountsHere(record)) {
    paired_ += paired;
    paired_ -= record.m_paired != 0;
    relaying_ += relay;
    relaying_ -= record.m_paired != 0 && record.m_relay != 0;
  }
  record.m_paired = paired ? 1 : 0;
  record.m_relay = relay ? 1 : 0;
  if (others_ != nullptr) others_->FlagsWritten(record);
}

// With `paired` false the two records are linked by id but not marked as paired, and the result is
// still true. `need_reconfig` is set when either side asks for it.
bool Pairing::findPairDevice(DevicePort& port, S_DevicePair* device, bool& need_reconfig, bool paired,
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
S_DevicePair* Pairing::SearchPartner(DevicePort& port, const S_DevicePair& device, bool notify_stale) {
  // Every match loses its old pair, not just the winner. With accept clocks 5, 9 and 9 in walk
  // order, the second is chosen and all three are unpaired. The ids are a copy, taken before any
  // of this.
  return SearchPair(
      device, identities_.Ids(device.config.m_pair_mac), [&](CONNID id) { return RecordOf(port, id); },
      [&](S_DevicePair& match) { Unpair(port, match, notify_stale); });
}

// The notice and EndPair depend on the old flags and partner id, so the flags are cleared last.
void Pairing::Unpair(DevicePort& port, S_DevicePair& match, bool notify_stale) {
  if (notify_stale && match.m_relay) {
    notifier_.SendDeviceNotify(port, match.m_connid, match.config.m_mac, devDisconnected);
  }
  if (match.m_paired) port.EndPair(match.m_pair_connid, match.m_connid);
  SetPairFlags(match, false, false);
}

// Both sides start with relay off, and each holds the other's connection id.
void Pairing::LinkPair(S_DevicePair& device, S_DevicePair& partner, bool paired) {
  SetPairFlags(device, paired, false);
  device.m_pair_connid = partner.m_connid;
  SetPairFlags(partner, paired, false);
  partner.m_pair_connid = device.m_connid;
}

void Pairing::TellPairingResult(DevicePort& port, S_DevicePair* record, bool paired, bool need_reconfig) {
  if (!paired) return notifier_.SendDeviceNotify(port, record->m_connid, record->config.m_mac, devDisconnected);
  metrics::CountPairing(dialect_.counted);
  const E_DeviceStatus status = need_reconfig ? devNeedReinitial : devConnect;
  notifier_.SendDeviceNotify(port, record->m_connid, record->config.m_mac, status);
  // The two records name each other, so the wanted identity is the recipient's own, as the log
  // line needs.
  notifier_.SendDeviceNotify(port, record->m_pair_connid, record->config.m_pair_mac, status);
  if (!need_reconfig) return;
  // Cleared on both sides once told, so that this request is not reported again at the next
  // pairing.
  record->config.m_need_reconfig = 0;
  if (S_DevicePair* partner = RecordOf(port, record->m_pair_connid)) partner->config.m_need_reconfig = 0;
}

// Changes nothing unless the two are still a pair and both records still carry the ids the caller
// knows.
bool Pairing::SwitchRelayOn(S_DevicePair* asker, CONNID asker_id, S_DevicePair* partner, CONNID partner_id) {
  if (!IsPairDevice(asker, partner)) return false;
  if (asker->m_connid != asker_id || partner->m_connid != partner_id) return false;
  SetPairFlags(*asker, true, true);
  SetPairFlags(*partner, true, true);
  return true;
}

// A partner on another server hears it from its own server (the port tells it).
void Pairing::TellPartnerOfLeaving(DevicePort& port, const S_DevicePair* record, const char* told,
                                   const char* moved_on, CONNID moved_on_id) {
  const CONNID partner_id = record->m_pair_connid;
  S_DevicePair* partner = RecordOf(port, partner_id);
  if (partner == nullptr) return;
  if (!IsPairDevice(record, partner)) {
    ORVEX_LOG(moved_on, static_cast<int>(moved_on_id));
    return;
  }
  // Only the partner's flags are cleared here; the leaving record keeps its own until Release.
  SetPairFlags(*partner, false, false);
  ORVEX_LOG(told, static_cast<int>(record->m_connid), static_cast<int>(partner_id));
  // True means the port has passed the news on; otherwise the partner is told directly.
  if (!port.EndPair(partner_id, record->m_connid)) {
    notifier_.SendDeviceNotify(port, partner_id, record->config.m_pair_mac, devDisconnected);
  }
}

// Only configured records are filed: connections that have not said who they
// are carry the all-zero identity only for that reason, and are never taken
// for the same device. Highest place first, as the connection table is walked.
void Pairing::ClearOlderConnections(DevicePort& port, S_DevicePair* device) {
  // Records returns a copy, so the loop does not depend on the index staying unchanged. The checks
  // below skip the device itself and entries whose id, configured flag or identity no longer fits.
  for (S_DevicePair* old : identities_.Records(device->config.m_mac)) {
    const CONNID old_id = old->m_connid;
    if (old == device || RecordOf(port, old_id) != old || !old->m_configured ||
        std::memcmp(old->config.m_mac, device->config.m_mac, 6) != 0) {
      continue;
    }
    TellPartnerOfLeaving(port, old, "udp (Clear old connect info ) Send disconnect event to paired device : %d <-> %d",
                         "udp (Clear old connect info ) Paired device to other pear, not send disconnect event : ->paird: %d",
                         old->m_connid);
    // Comes after the partner has been told, while the old record still describes the pair.
    port.Disconnect(old_id);
  }
}

// Before the record is freed; its partner has been told.
void Pairing::Release(S_DevicePair& record) {
  // A record that was never configured was never counted, so it takes nothing off.
  configured_ -= record.m_configured != 0;
  record.m_configured = 0;  // so that the flags below never make it wait for a partner
  SetPairFlags(record, false, false);
  if (others_ != nullptr) others_->Released(record);
  identities_.Remove(&record);
}
