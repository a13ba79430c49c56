// Pairs across servers, once made: what the partner's server tells us about
// its device, and how a pair ends on either side. Everything here holds the
// service lock, as every use of a partner's record does.
#include "log/log.h"
#include "metrics/metrics.h"
#include "service/device_service.h"
#include "service/service_lock.h"

S_DevicePair* DeviceService::LinkedRecord(const std::string& instance, CONNID to, CONNID from) {
  if (home_ == nullptr || IsRemoteId(to)) return nullptr;
  S_DevicePair* record = RecordOf(*home_, to);
  if (record == nullptr || !record->m_paired || !IsRemoteId(record->m_pair_connid)) return nullptr;
  const S_RemotePartner* partner = remotes_.Find(record->m_pair_connid);
  if (partner == nullptr || partner->instance != instance || partner->remote_conn != from) return nullptr;
  return record->m_connid == to ? record : nullptr;
}

void DeviceService::DropRemotePartner(const S_DevicePair& record) {
  if (!record.m_paired || !IsRemoteId(record.m_pair_connid)) return;
  if (const S_RemotePartner* partner = remotes_.Find(record.m_pair_connid)) {
    cluster_->Gone(partner->instance, partner->remote_conn, record.m_connid);
    ForgetRemote(record.m_pair_connid);
  }
}

void DeviceService::EndRemotePair(S_DevicePair& record) {
  const CONNID partner_id = record.m_pair_connid;
  S_RemotePartner* partner = remotes_.Find(partner_id);
  if (partner == nullptr) return;
  TellPartnerOfLeaving(*home_, &partner->record, "(cluster) partner on another server left, told : %d <-> %d",
                       "(cluster) partner on another server left, not paired with it any more : %d", record.m_connid);
  ForgetRemote(partner_id);
}

void DeviceService::OnRemoteFrame(const std::string& instance, CONNID to, CONNID from, const std::uint8_t* data,
                                  std::size_t length) {
  ServiceLockGuard lock(lock_);
  if (LinkedRecord(instance, to, from) != nullptr) Send(*home_, to, data, length);
}

void DeviceService::OnRemoteUpdate(const std::string& instance, CONNID to, const S_RemoteDevice& from) {
  ServiceLockGuard lock(lock_);
  S_DevicePair* record = LinkedRecord(instance, to, from.conn);
  if (record == nullptr) return;
  S_RemotePartner* partner = remotes_.Find(record->m_pair_connid);
  const S_Config config = partner->record.config;  // its identity stays what the pair was made with
  ApplyRemoteDevice(from, *partner);
  partner->record.config = config;
}

void DeviceService::OnRemoteGone(const std::string& instance, CONNID to, CONNID from) {
  ServiceLockGuard lock(lock_);
  if (S_DevicePair* record = LinkedRecord(instance, to, from)) EndRemotePair(*record);
}

void DeviceService::OnServerGone(const std::string& instance) {
  ServiceLockGuard lock(lock_);
  for (CONNID id : remotes_.OnServer(instance)) {
    S_RemotePartner* partner = remotes_.Find(id);
    S_DevicePair* record = RecordOf(*home_, partner->record.m_pair_connid);
    if (record != nullptr && record->m_pair_connid == id) {
      EndRemotePair(*record);
    } else {
      ForgetRemote(id);
    }
  }
}

void DeviceService::ShareWithRemotePartner(DevicePort& port, const S_DevicePair& record) {
  if (cluster_ == nullptr || !record.m_paired || !IsRemoteId(record.m_pair_connid)) return;
  const S_RemotePartner* partner = remotes_.Find(record.m_pair_connid);
  if (partner == nullptr) return;
  cluster_->Update(partner->instance, partner->remote_conn, Describe(port, record));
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
