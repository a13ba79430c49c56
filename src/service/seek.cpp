// Pairs across servers, the seeking half: which devices the other servers
// may find here, our seeks for devices elsewhere and how they are answered.
// Two devices that configure at the same moment on two servers seek each
// other at once; exactly one seek may win. The rule: a server refuses a seek
// for a device whose own seek is in flight when the asker's identity is the
// smaller one (the device's own seek, the larger, is accepted over there), and
// seeks once more should its own seek end unanswered.
#include <cstring>

#include "log/log.h"
#include "metrics/metrics.h"
#include "service/device_service.h"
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

void DeviceService::AttachCluster(ClusterLink& link, DevicePort& home) {
  cluster_ = &link;
  home_ = &home;
  remote_port_ = std::make_unique<RemotePort>(*this, remotes_, link);
}

// Interest is held for as long as the device is configured, paired or not:
// a device whose pair ends can be found at once, with no gap while the engine
// learns of a new interest. Seeks for a paired device find it taken.
void DeviceService::UpdateWaiting(S_DevicePair& record) {
  if (cluster_ == nullptr || IsCopy(record)) return;
  const bool waiting = record.m_configured != 0;
  const bool same = std::memcmp(record.m_waiting_mac, record.config.m_mac, 6) == 0;
  if (record.m_waiting && (!waiting || !same)) StopWaiting(record);
  if (!waiting || record.m_waiting) return;
  std::memcpy(record.m_waiting_mac, record.config.m_mac, 6);
  record.m_waiting = 1;
  cluster_->Want(record.m_waiting_mac);
}

void DeviceService::StopWaiting(S_DevicePair& record) {
  if (!record.m_waiting) return;
  record.m_waiting = 0;
  cluster_->Unwant(record.m_waiting_mac);
}

S_RemoteDevice DeviceService::Describe(DevicePort& port, const S_DevicePair& record) {
  S_RemoteDevice device;
  device.conn = record.m_connid;
  device.config = record.config;
  device.lanipp = record.lanipp;
  device.server_count = record.iptime.m_server_count;
  device.times = record.iptime.m_server_times;
  port.GetRemoteAddress(record.m_connid, device.public_ip, device.public_port);
  return device;
}

S_RemoteDevice DeviceService::Describe(CONNID device) {
  const S_DevicePair* record = RecordOf(*home_, device);
  return record != nullptr ? Describe(*home_, *record) : S_RemoteDevice{};
}

// Nobody here: with a cluster the other servers are asked, and the device
// hears that it has no partner only once none of them has it either.
bool DeviceService::SeekElsewhere(DevicePort& port, S_DevicePair& record) {
  if (cluster_ == nullptr) return false;
  SeekRemote(port, record);
  return true;
}

void DeviceService::SeekRemote(DevicePort& port, S_DevicePair& record) {
  record.m_seek = ++seek_seq_;
  record.m_seek_again = 0;
  ORVEX_LOG("(cluster) device %d: no partner here, seeking %s on the other servers", static_cast<int>(record.m_connid),
            ToMacString(record.config.m_pair_mac, 6).c_str());
  metrics::CountSeek(dialect_.counted);
  cluster_->Seek(Describe(port, record), record.m_seek);
}

// The newest configured, unpaired device here that names the asker and is named by it.
S_DevicePair* DeviceService::WaitingFor(const S_RemoteDevice& asker) {
  S_DevicePair* best = nullptr;
  for (S_DevicePair* candidate : identities_.Records(asker.config.m_pair_mac)) {
    if (!candidate->m_configured || candidate->m_paired || !NamesEachOther(*candidate, asker.config)) continue;
    if (RecordOf(*home_, candidate->m_connid) != candidate) continue;
    if (best == nullptr || candidate->m_accept_clock > best->m_accept_clock) best = candidate;
  }
  return best;
}

S_RemotePartner& DeviceService::LinkRemote(S_DevicePair& record, const S_RemoteDevice& partner, std::uint64_t pair) {
  S_RemotePartner& remote = remotes_.Add(partner, pair);
  remote.link.local = record.m_connid;
  LinkPair(record, remote.record, true);
  return remote;
}

void DeviceService::OnRemoteSeek(const S_RemoteDevice& asker, std::uint64_t seek) {
  ServiceLockGuard lock(lock_);
  S_DevicePair* wanted = WaitingFor(asker);
  if (wanted == nullptr) return;
  if (wanted->m_seek != 0 && std::memcmp(asker.config.m_mac, wanted->config.m_mac, 6) < 0) {
    wanted->m_seek_again = 1;
    return;
  }
  wanted->m_seek = 0;
  S_RemotePartner& partner = LinkRemote(*wanted, asker, seek);
  // Queued before anything else about the pair can be: the link keeps the order.
  cluster_->Accept(partner.link, Describe(*home_, *wanted));
  // The asker's server tells both devices, devNeedReinitial if either asked for it.
  wanted->config.m_need_reconfig = 0;
  partner.record.config.m_need_reconfig = 0;
  if (MayLogCluster()) {
    ORVEX_LOG("device paried across servers :self(%d) <=> pair(%d on %s)", static_cast<int>(wanted->m_connid),
              static_cast<int>(asker.conn), asker.instance.c_str());
  }
}

// The asker's half: its device is paired and both hear of it, this one
// first, as when the partner had been found here. A device that moved on in
// the meantime ends the other half at once.
void DeviceService::OnSeekAccepted(CONNID device, std::uint64_t seek, const S_RemoteDevice& partner) {
  ServiceLockGuard lock(lock_);
  S_DevicePair* record = RecordOf(*home_, device);
  if (record == nullptr || record->m_seek != seek || seek == 0 || record->m_paired ||
      !NamesEachOther(*record, partner.config)) {
    cluster_->Gone(S_CrossPair{partner.instance, partner.epoch, seek, device, partner.conn});
    return;
  }
  record->m_seek = 0;
  LinkRemote(*record, partner, seek);
  const bool need_reconfig = record->config.m_need_reconfig == 1 || partner.config.m_need_reconfig == 1;
  if (MayLogCluster()) {
    ORVEX_LOG("device paried across servers :self(%d) <=> pair(%d on %s)", static_cast<int>(device),
              static_cast<int>(partner.conn), partner.instance.c_str());
  }
  metrics::CountRemotePairing(dialect_.counted);
  RoutedPort port(*home_, *remote_port_);
  TellPairingResult(port, record, true, need_reconfig);
}

void DeviceService::OnSeekUnanswered(CONNID device, std::uint64_t seek) {
  ServiceLockGuard lock(lock_);
  metrics::CountSeekUnanswered(dialect_.counted);
  S_DevicePair* record = RecordOf(*home_, device);
  if (record == nullptr || record->m_seek != seek || seek == 0) return;
  record->m_seek = 0;
  if (!record->m_configured || record->m_paired) return;
  if (record->m_seek_again) return SeekRemote(*home_, *record);
  ORVEX_LOG("(cluster) device %d: no partner on the other servers either", static_cast<int>(device));
  SendDeviceNotify(*home_, device, record->config.m_mac, devDisconnected);
}
