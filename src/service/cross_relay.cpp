// Relay across servers. A device's bytes go to its partner's server as engine
// messages, on the subject of every other message about the pair, so in
// order; never more than that server granted: the partner's server grants
// what its device was sent as its queue drains (RelayFlow), and a sender
// whose grant is used up is not read until more comes. So a slow reader holds
// its partner back, and the engine never queues more than a window per pair.
#include "log/log.h"
#include "metrics/metrics.h"
#include "service/device_service.h"
#include "service/service_lock.h"

S_Delivery DeviceService::RelayAcross(DevicePort& port, CONNID id, CONNID partner_id, const std::uint8_t* data,
                                      int length) {
  S_DevicePair* record = nullptr;
  {
    ServiceLockGuard lock(lock_);
    S_RemotePartner* partner = remotes_.Find(partner_id);
    if (partner != nullptr && length >= 0) {
      // A datagram cannot wait: past the window it is dropped, and counted. A
      // stream's sender is paused once its grant is used up; what it read
      // before the pause took goes still.
      if (partner->credit <= 0 && dialect_.count_datagrams) {
        metrics::CountClusterRelayDropped(dialect_.counted);
        return {true, partner_id, true};
      }
      cluster_->Relayed(partner->instance, partner->remote_conn, id, data, static_cast<std::size_t>(length));
      partner->credit -= length;
      CountRelayed(length);
      metrics::CountClusterRelayed(dialect_.counted, static_cast<std::uint64_t>(length));
      return {true, partner_id, partner->credit <= 0};
    }
    record = RecordOf(port, id);
  }
  // The pair ended meanwhile: the bytes are read as commands, as on one server.
  if (record != nullptr) Scan(port, id, record, data, length);
  return {};
}

bool DeviceService::HasRelayCredit(CONNID partner_id) {
  ServiceLockGuard lock(lock_);
  const S_RemotePartner* partner = remotes_.Find(partner_id);
  return partner == nullptr || partner->credit > 0;
}

void DeviceService::OnRemoteRelay(const std::string& instance, CONNID to, CONNID from) {
  ServiceLockGuard lock(lock_);
  S_DevicePair* record = LinkedRecord(instance, to, from);
  if (record == nullptr) return;
  const CONNID partner_id = record->m_pair_connid;
  S_RemotePartner* partner = remotes_.Find(partner_id);
  // The window starts with the pair (a new pair, a new partner record): both
  // devices may have asked at once, and bytes may be on their way already.
  if (!SwitchRelayOn(record, to, &partner->record, partner_id)) return;
  SendDeviceNotify(*home_, to, record->config.m_mac, devRelay);
}

void DeviceService::OnRemoteRelayed(const std::string& instance, CONNID to, CONNID from, const std::uint8_t* data,
                                    std::size_t length) {
  CONNID partner_id = 0;
  {
    ServiceLockGuard lock(lock_);
    S_DevicePair* record = LinkedRecord(instance, to, from);
    if (record == nullptr) return;
    partner_id = record->m_pair_connid;
    Send(*home_, to, data, length);
    remotes_.Find(partner_id)->owed += length;
  }
  MaybeGrant(to, partner_id);
}

// Without the lock: the transport may call OnRelayDrained at once.
void DeviceService::MaybeGrant(CONNID device, CONNID partner) {
  if (flow_ != nullptr && flow_->HoldGrant(device, partner)) return;
  GrantOwed(device, partner, kRelayGrantStep);
}

void DeviceService::GrantOwed(CONNID device, CONNID partner_id, std::uint64_t least) {
  ServiceLockGuard lock(lock_);
  S_RemotePartner* partner = remotes_.Find(partner_id);
  if (partner == nullptr || partner->record.m_pair_connid != device || partner->owed < least) return;
  cluster_->Grant(partner->instance, partner->remote_conn, device, partner->owed);
  partner->owed = 0;
}

void DeviceService::OnRemoteGrant(const std::string& instance, CONNID to, CONNID from, std::uint64_t bytes) {
  CONNID partner_id = 0;
  {
    ServiceLockGuard lock(lock_);
    S_DevicePair* record = LinkedRecord(instance, to, from);
    if (record == nullptr) return;
    partner_id = record->m_pair_connid;
    S_RemotePartner* partner = remotes_.Find(partner_id);
    partner->credit += static_cast<std::int64_t>(bytes);
    if (partner->credit <= 0) return;
  }
  if (flow_ != nullptr) flow_->ResumeFor(partner_id);
}

// Lock held; the transport's flow lock is taken after it, never before.
void DeviceService::ForgetRemote(CONNID partner) {
  remotes_.Erase(partner);
  if (flow_ != nullptr) flow_->ResumeFor(partner);
}
