/*
 * Carries out each command found in a device's bytes and sends the answers. OnDeviceCommand runs
 * without the service lock and hands over to one handler per command; handlers that touch pair
 * state take the lock themselves. The address exchange and the delay report only gather connection
 * ids and text under it and send after releasing it, while pairing and relay send with it held.
 */
#include "service/commands.h"

#include <cstring>
#include <string>

#include "directory/directory.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "protocol/scanner.h"
#include "protocol/server_choice.h"
#include "service/service_lock.h"

namespace {
// Compares four raw bytes, so the tag needs no terminating zero.
bool IsRoleRWVO(const S_DevicePair& r) { return std::memcmp(r.config.m_device_kind, "RWVO", 4) == 0; }

std::string LanAddressText(const S_DevicePair& r) { return log_escape(r.lanipp.m_local_ip, sizeof(r.lanipp.m_local_ip)); }
}  // namespace

void Commands::OnDeviceCommand(DevicePort& port, CONNID id, S_DevicePair* record, E_DeviceCommand command) {
  // CommandScan does the same for a command it holds back, so the windows start over whether or
  // not a command is answered.
  ResetScannerWindows(record);
  metrics::CountCommand(dialect_.counted, command);
  const std::vector<unsigned char>& ping = m_server_ping_pack.m_bytes;
  switch (command) {
    case cmdIpList: {
      const S_ServerlistPack& list = CurrentListPack();
      notifier_.Send(port, id, list.m_bytes.data(), list.m_bytes.size());
      break;
    }
    case cmdIpPing: notifier_.Send(port, id, ping.data(), ping.size()); break;
    case cmdLocalIPPort: HandleLanAddress(port, id, record); break;
    case cmdConfig: HandleConfig(port, id, record); break;
    case cmdIPPort: HandleAddressExchange(port, record); break;
    case cmdIpTime: HandleDelayReport(port, record); break;
    case cmdRelay: HandleRelay(port, id, record); break;
  }
}

void Commands::HandleLanAddress(DevicePort& port, CONNID id, S_DevicePair* record) {
  {
    ServiceLockGuard lock(lock_);
    // m_pair_connid names a partner only while m_paired is set, hence the test first.
    if (record->m_paired) port.Reported(record->m_pair_connid, record->m_connid);
    if (log_enabled()) {
      ORVEX_LOG(dialect_.lan_address, static_cast<int>(record->m_connid), LanAddressText(*record).c_str(),
                record->lanipp.m_local_port);
    }
  }
  // The answer is the ping pack, the same bytes cmdIpPing gets, and goes out whether or not the
  // device is paired.
  notifier_.Send(port, id, m_server_ping_pack.m_bytes.data(), m_server_ping_pack.m_bytes.size());
}

// One hold of the lock: frames to an older connection's partner go out before
// the new pair's, and the new pair's in their order.
void Commands::HandleConfig(DevicePort& port, CONNID id, S_DevicePair* record) {
  ServiceLockGuard lock(lock_);
  pairing_.Configure(port, id, record);
}

void Commands::HandleAddressExchange(DevicePort& port, S_DevicePair* record) {
  CONNID first, second;
  {
    ServiceLockGuard lock(lock_);
    // The flag alone is not enough: the partner's record may no longer be found. In either case
    // the device gets no answer.
    if (!record->m_paired || RecordOf(port, record->m_pair_connid) == nullptr) {
      ORVEX_LOG("error :device %d local ip#port: %s#%d , is not paried", static_cast<int>(record->m_connid),
                LanAddressText(*record).c_str(), record->lanipp.m_local_port);
      return;
    }
    // A device with the role tag "RWVO" is put second.
    first = IsRoleRWVO(*record) ? record->m_pair_connid : record->m_connid;
    // Only the asking device's tag is looked at. If 7 carries the tag and 9 does not, both askers
    // give first 9, second 7; if neither carries it, the asker comes first.
    second = IsRoleRWVO(*record) ? record->m_connid : record->m_pair_connid;
  }
  notifier_.SendDeviceRemoteIPPort(port, first, second);
}

void Commands::HandleDelayReport(DevicePort& port, S_DevicePair* record) {
  Advice advice;
  if (!Advise(port, record, advice)) return;
  notifier_.SendDeviceSwitchServer(port, &advice.best, advice.own, advice.partner);
  ORVEX_LOG("[%s]<=>[%s]: change server to %s ,total delay %d ms.", advice.own_mac.c_str(), advice.partner_mac.c_str(),
            log_escape(advice.best.m_ip, sizeof(advice.best.m_ip)).c_str(), static_cast<int>(advice.best.delay_ms));
}

// Under the lock: the partner's record is read, and its server told of the report.
bool Commands::Advise(DevicePort& port, S_DevicePair* record, Advice& advice) {
  ServiceLockGuard lock(lock_);
  // Done before a server is chosen, so the report is passed on even when no advice follows.
  if (record->m_paired) port.Reported(record->m_pair_connid, record->m_connid);
  S_DevicePair* partner = record->m_paired ? RecordOf(port, record->m_pair_connid) : nullptr;
  if (partner == nullptr) {
    ORVEX_LOG("warning: %s device not paired!", ToMacString(record->config.m_mac, 6).c_str());
    return false;
  }
  // With delays A 30, B 50 here and A 40, B 10 at the partner, the sums 70 and 60 choose B. The
  // reporter goes first because its order settles a tie.
  if (!ChooseServer(*record, *partner, advice.best)) return false;
  advice.own = record->m_connid;
  advice.partner = record->m_pair_connid;
  // Copied under the lock, since the records may change once it is released.
  if (log_enabled()) {
    advice.own_mac = ToMacString(record->config.m_mac, 6);
    advice.partner_mac = ToMacString(partner->config.m_mac, 6);
  }
  return true;
}

void Commands::HandleRelay(DevicePort& port, CONNID id, S_DevicePair* record) {
  ServiceLockGuard lock(lock_);
  const CONNID partner_id = record->m_pair_connid;
  S_DevicePair* partner = record->m_paired ? RecordOf(port, partner_id) : nullptr;
  // An unpaired device arrives here with a null partner; on refusal only the asker is told, and
  // the partner hears nothing.
  if (!pairing_.SwitchRelayOn(record, id, partner, partner_id)) {
    return notifier_.SendDeviceNotify(port, id, record->config.m_mac, devDisconnected);
  }
  notifier_.SendDeviceNotify(port, id, record->config.m_mac, devRelay);
  // The partner is notified from here only when SwitchRelay returns false. For a pair across
  // servers, CrossPairs::OnRemoteRelay notifies the device on its own server.
  if (!port.SwitchRelay(partner_id)) notifier_.SendDeviceNotify(port, partner_id, record->config.m_pair_mac, devRelay);
}
