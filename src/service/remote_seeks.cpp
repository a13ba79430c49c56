#include "service/remote_seeks.h"

#include <cstring>

#include "log/log.h"
#include "metrics/metrics.h"
#include "service/service_lock.h"

namespace {
// `device`, as its last handled configuration has it, and a device described
// as `config` name each other. A "config:" already copied into the record but
// not handled yet must not pair it before its own handler runs.
bool NamesEachOther(const S_DevicePair& device, const S_Config& config) {
  return device.m_waiting && std::memcmp(device.m_wanted_mac, config.m_mac, 6) == 0 &&
         std::memcmp(device.m_waiting_mac, config.m_pair_mac, 6) == 0;
}
}  // namespace

// Interest is held for as long as the device is configured, paired or not:
// a device whose pair ends can be found at once, with no gap while the engine
// learns of a new interest. Seeks for a paired device find it taken.
void RemoteSeeks::UpdateWaiting(S_DevicePair& record) {
  if (IsCopy(record)) return;
  const bool waiting = record.m_configured != 0;
  const bool same = std::memcmp(record.m_waiting_mac, record.config.m_mac, 6) == 0;
  if (record.m_waiting && (!waiting || !same)) StopWaiting(record);
  if (!waiting || record.m_waiting) return;
  std::memcpy(record.m_waiting_mac, record.config.m_mac, 6);
  record.m_waiting = 1;
  context_.link.Want(record.m_waiting_mac);
}

void RemoteSeeks::StopWaiting(S_DevicePair& record) {
  if (!record.m_waiting) return;
  record.m_waiting = 0;
  context_.link.Unwant(record.m_waiting_mac);
}

void RemoteSeeks::SeekRemote(DevicePort& port, S_DevicePair& record) {
  record.m_seek = ++seek_seq_;
  record.m_seek_again = 0;
  ORVEX_LOG("(cluster) device %d: no partner here, seeking %s on the other servers", static_cast<int>(record.m_connid),
            ToMacString(record.config.m_pair_mac, 6).c_str());
  metrics::CountSeek(context_.dialect.counted);
  context_.link.Seek(DescribeDevice(port, record), record.m_seek);
}

// The newest configured, unpaired device here that names the asker and is named by it.
S_DevicePair* RemoteSeeks::WaitingFor(const S_RemoteDevice& asker) {
  S_DevicePair* best = nullptr;
  for (S_DevicePair* candidate : pairing_.identities().Records(asker.config.m_pair_mac)) {
    if (!candidate->m_configured || candidate->m_paired || !NamesEachOther(*candidate, asker.config)) continue;
    if (RecordOf(context_.home, candidate->m_connid) != candidate) continue;
    if (best == nullptr || candidate->m_accept_clock > best->m_accept_clock) best = candidate;
  }
  return best;
}

void RemoteSeeks::OnRemoteSeek(const S_RemoteDevice& asker, std::uint64_t seek) {
  ServiceLockGuard lock(context_.lock);
  S_DevicePair* wanted = WaitingFor(asker);
  if (wanted == nullptr) return;
  if (wanted->m_seek != 0 && std::memcmp(asker.config.m_mac, wanted->config.m_mac, 6) < 0) {
    wanted->m_seek_again = 1;
    return;
  }
  wanted->m_seek = 0;
  S_RemotePartner& partner = pairs_.LinkRemote(*wanted, asker, seek, false);
  // Queued before anything else about the pair can be: the link keeps the order.
  context_.link.Accept(partner.link, DescribeDevice(context_.home, *wanted));
  // The asker's server tells both devices, devNeedReinitial if either asked for it.
  wanted->config.m_need_reconfig = 0;
  partner.record.config.m_need_reconfig = 0;
  LogPairedAcross(wanted->m_connid, asker);
}

void RemoteSeeks::LogPairedAcross(CONNID device, const S_RemoteDevice& partner) {
  if (!pairs_.MayLogCluster()) return;
  ORVEX_LOG("device paried across servers :self(%d) <=> pair(%d on %s)", static_cast<int>(device),
            static_cast<int>(partner.conn), partner.instance.c_str());
}

// The asker's half: its device is paired and both hear of it, this one
// first, as when the partner had been found here. A device that moved on in
// the meantime ends the other half at once.
void RemoteSeeks::OnSeekAccepted(CONNID device, std::uint64_t seek, const S_RemoteDevice& partner) {
  ServiceLockGuard lock(context_.lock);
  S_DevicePair* record = RecordOf(context_.home, device);
  if (record == nullptr || record->m_seek != seek || seek == 0 || record->m_paired ||
      !NamesEachOther(*record, partner.config)) {
    context_.link.Gone(S_CrossPair{partner.instance, partner.epoch, seek, device, partner.conn});
    return;
  }
  record->m_seek = 0;
  pairs_.LinkRemote(*record, partner, seek, true);
  const bool need_reconfig = record->config.m_need_reconfig == 1 || partner.config.m_need_reconfig == 1;
  LogPairedAcross(device, partner);
  metrics::CountRemotePairing(context_.dialect.counted);
  pairing_.TellPairingResult(routed_, record, true, need_reconfig);
}

void RemoteSeeks::OnSeekUnanswered(CONNID device, std::uint64_t seek) {
  ServiceLockGuard lock(context_.lock);
  metrics::CountSeekUnanswered(context_.dialect.counted);
  S_DevicePair* record = RecordOf(context_.home, device);
  if (record == nullptr || record->m_seek != seek || seek == 0) return;
  record->m_seek = 0;
  if (!record->m_configured || record->m_paired) return;
  if (record->m_seek_again) return SeekRemote(context_.home, *record);
  ORVEX_LOG("(cluster) device %d: no partner on the other servers either", static_cast<int>(device));
  notifier_.SendDeviceNotify(context_.home, device, record->config.m_mac, devDisconnected);
}
