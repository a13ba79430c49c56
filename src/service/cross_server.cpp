// Pairs across servers, once made: what the partner's server tells us about
// its device, and how a pair ends on either side. Everything here holds the
// service lock, as every use of a partner's record does. A message is taken
// only for the pair it names (its server, the seek that made it, both
// devices), and only from the engine connection of that server the pair was
// made on: one from a later connection means the server lost its link in
// between, and what it sent then may be lost, so the pair ends.
#include <chrono>

#include "log/log.h"
#include "metrics/metrics.h"
#include "service/device_service.h"
#include "service/log_budget.h"
#include "service/service_lock.h"

S_DevicePair* DeviceService::LinkedRecord(const S_CrossPair& pair, S_RemotePartner*& partner) {
  if (home_ == nullptr || IsRemoteId(pair.local)) return nullptr;
  S_DevicePair* record = RecordOf(*home_, pair.local);
  if (record == nullptr || record->m_connid != pair.local || !record->m_paired) return nullptr;
  partner = remotes_.Find(record->m_pair_connid);
  if (partner == nullptr || partner->link.instance != pair.instance || partner->link.remote != pair.remote ||
      partner->link.pair != pair.pair) {
    return nullptr;
  }
  if (pair.epoch == partner->link.epoch) return record;
  EndCrossPair(*record, metrics::kEndServerReconnected, true);
  return nullptr;
}

void DeviceService::EndCrossPair(S_DevicePair& record, metrics::PairEnd why, bool tell_server) {
  const CONNID partner_id = record.m_pair_connid;
  S_RemotePartner* partner = remotes_.Find(partner_id);
  if (partner == nullptr) return;
  metrics::CountClusterPairEnded(dialect_.counted, why);
  if (why != metrics::kEndLeft && MayLogCluster()) {
    ORVEX_LOG("warn: (cluster) pair of device %d with device %d on %s ends: %s", static_cast<int>(record.m_connid),
              static_cast<int>(partner->link.remote), partner->link.instance.c_str(), metrics::kPairEndNames[why]);
  }
  if (tell_server) cluster_->Gone(partner->link);
  TellPartnerOfLeaving(*home_, &partner->record, "(cluster) partner on another server left, told : %d <-> %d",
                       "(cluster) partner on another server left, not paired with it any more : %d", record.m_connid);
  ForgetRemote(partner_id);
}

void DeviceService::OnRemoteFrame(const S_CrossPair& pair, const std::uint8_t* data, std::size_t length) {
  ServiceLockGuard lock(lock_);
  S_RemotePartner* partner = nullptr;
  if (LinkedRecord(pair, partner) != nullptr) Send(*home_, pair.local, data, length);
}

void DeviceService::OnRemoteUpdate(const S_CrossPair& pair, const S_RemoteDevice& from) {
  ServiceLockGuard lock(lock_);
  S_RemotePartner* partner = nullptr;
  if (from.conn == pair.remote && LinkedRecord(pair, partner) != nullptr) ApplyRemoteDevice(from, *partner);
}

void DeviceService::OnRemoteGone(const S_CrossPair& pair) {
  ServiceLockGuard lock(lock_);
  S_RemotePartner* partner = nullptr;
  if (S_DevicePair* record = LinkedRecord(pair, partner)) EndCrossPair(*record, metrics::kEndLeft, false);
}

// Its server cannot be told: it is gone, or it has ended its half already.
void DeviceService::OnServerChange(const std::string& instance, std::uint64_t epoch) {
  ServiceLockGuard lock(lock_);
  for (CONNID id : remotes_.OnServer(instance)) {
    S_RemotePartner* partner = remotes_.Find(id);
    if (epoch != 0 && partner->link.epoch >= epoch) continue;
    S_DevicePair* record = RecordOf(*home_, partner->record.m_pair_connid);
    if (record != nullptr && record->m_pair_connid == id) {
      EndCrossPair(*record, epoch == 0 ? metrics::kEndServerSilent : metrics::kEndServerReconnected, false);
    } else {
      ForgetRemote(id);
    }
  }
}

// Nothing can be sent: the other servers end their halves when they see
// this server silent, or back on a new connection.
void DeviceService::OnLinkLost() {
  ServiceLockGuard lock(lock_);
  for (CONNID id : remotes_.All()) {
    S_RemotePartner* partner = remotes_.Find(id);
    if (partner == nullptr) continue;
    S_DevicePair* record = RecordOf(*home_, partner->record.m_pair_connid);
    if (record != nullptr && record->m_pair_connid == id) {
      EndCrossPair(*record, metrics::kEndEngineLost, false);
    } else {
      ForgetRemote(id);
    }
  }
}

void DeviceService::OnPairMessageLost(CONNID device, std::uint64_t pair) {
  ServiceLockGuard lock(lock_);
  S_DevicePair* record = RecordOf(*home_, device);
  if (record == nullptr || record->m_connid != device || !record->m_paired) return;
  const S_RemotePartner* partner = remotes_.Find(record->m_pair_connid);
  if (partner != nullptr && partner->link.pair == pair) EndCrossPair(*record, metrics::kEndUndeliverable, true);
}

// Counted when the endpoint is read, not kept: a partner's record may outlive
// its pair for a moment (its device moved on), and only a device here that
// names it back is a pair.
std::uint64_t DeviceService::RemotePairs() {
  if (home_ == nullptr) return 0;
  std::uint64_t pairs = 0;
  remotes_.ForEach([&](CONNID id, const S_RemotePartner& partner) {
    const S_DevicePair* device = RecordOf(*home_, partner.record.m_pair_connid);
    pairs += device != nullptr && device->m_paired && device->m_pair_connid == id;
  });
  return pairs;
}

// Lines other servers' messages cause are bounded like those of a device's bytes.
bool DeviceService::MayLogCluster() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch());
  std::uint32_t suppressed = 0;
  if (!TakeLogLine(cluster_log_budget_, now.count(), suppressed, kClusterLogLines)) return false;
  if (suppressed != 0) ORVEX_LOG("warn: (cluster) %u similar log lines about other servers were not written", suppressed);
  return true;
}
