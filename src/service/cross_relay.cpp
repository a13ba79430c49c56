// Relay across servers. A device's bytes go to its partner's server as engine
// messages, on the subject of every other message about the pair, so in
// order, each saying where it starts in the pair's stream (bytes on TCP,
// datagrams on UDP): the partner's server checks that nothing is missing and
// ends the pair, telling both devices, when something is. Never more than that
// server granted goes: it grants (an offset, so the next grant heals a lost
// one) as its device's queue drains (the transport reports its water marks),
// and a sender whose grant is
// used up is not read until more comes; its server asks again each second,
// and ends the pair when the partner's server answers nothing for a while. So
// a slow reader holds its partner back, the engine never queues more than a
// window per pair, and no stream is left hanging or holed in silence.
#include <algorithm>

#include "log/log.h"
#include "metrics/metrics.h"
#include "service/device_service.h"
#include "service/service_lock.h"

namespace {
// What a partner's server may send past our grant: a stream's sender reads
// one more block before it is paused. Far past it, that server is broken.
constexpr std::uint64_t kMostOverdraft = kRelayWindow;
}  // namespace

S_RelayOutcome DeviceService::RelayAcross(CONNID id, CONNID partner_id, const std::uint8_t* data, int length) {
  ServiceLockGuard lock(lock_);
  S_RemotePartner* partner = remotes_.Find(partner_id);
  if (partner == nullptr || length < 0 || partner->link.local != id) return {.gone = true};
  const bool datagram = dialect_.count_datagrams;
  // A datagram cannot wait: past the window or the queue's budget it is
  // dropped, and counted. A stream's sender is paused once its grant is used
  // up; what it read before the pause took goes still.
  if (datagram && (!partner->HasCredit() || cluster_->OverBudget())) {
    metrics::CountClusterRelayDropped(dialect_.counted);
    return {.held = true, .dropped = true};
  }
  cluster_->Relayed(partner->link, partner->sent_offset, data, static_cast<std::size_t>(length));
  partner->sent_bytes += static_cast<std::uint64_t>(length);
  partner->sent_offset += datagram ? 1 : static_cast<std::uint64_t>(length);
  metrics::CountClusterRelayed(dialect_.counted, static_cast<std::uint64_t>(length));
  if (partner->HasCredit()) return {};
  if (partner->starved_ms == 0) partner->starved_ms = MonotonicMs();
  starved_.insert(partner_id);
  if (!datagram) home_->PauseReading(id, true);
  return {.held = true};
}

bool DeviceService::HasRelayCredit(CONNID partner_id) {
  if (partner_id == kClusterQueueId) return cluster_ == nullptr || !cluster_->OverBudget();
  ServiceLockGuard lock(lock_);
  const S_RemotePartner* partner = remotes_.Find(partner_id);
  return partner == nullptr || partner->HasCredit();
}

void DeviceService::OnRemoteRelay(const S_CrossPair& pair) {
  ServiceLockGuard lock(lock_);
  S_RemotePartner* partner = nullptr;
  S_DevicePair* record = LinkedRecord(pair, partner);
  // The window starts with the pair (a new pair, a new partner record): both
  // devices may have asked at once, and bytes may be on their way already.
  if (record == nullptr || !SwitchRelayOn(record, pair.local, &partner->record, partner->record.m_connid)) return;
  SendDeviceNotify(*home_, pair.local, record->config.m_mac, devRelay);
}

void DeviceService::OnRemoteRelayed(const S_CrossPair& pair, std::uint64_t offset, RelayedPieces pieces) {
  CONNID partner_id = 0;
  {
    ServiceLockGuard lock(lock_);
    S_RemotePartner* partner = nullptr;
    S_DevicePair* record = LinkedRecord(pair, partner);
    if (record == nullptr) return;
    std::uint64_t bytes = 0;
    for (const auto& piece : pieces) bytes += piece.size();
    const std::uint64_t units = dialect_.count_datagrams ? pieces.size() : bytes;
    if (offset != partner->received_offset || partner->delivered + bytes > partner->granted + kMostOverdraft) {
      return EndCrossPair(*record, metrics::kEndGap, true);
    }
    for (const auto& piece : pieces) Send(*home_, pair.local, piece.data(), piece.size());
    partner->received_offset += units;
    partner->delivered += bytes;
    partner_id = record->m_pair_connid;
  }
  MaybeGrant(pair.local, partner_id);
}

// Without the lock. While our device's queue is high the grant waits for its
// fall below the low mark (OnDeviceDrained).
void DeviceService::MaybeGrant(CONNID device, CONNID partner) {
  if (home_->IsSendQueueHigh(device)) return;
  GrantWindow(device, partner, kRelayGrantStep);
}

void DeviceService::OnDeviceDrained(CONNID device) {
  if (remote_port_ == nullptr) return;
  ServiceLockGuard lock(lock_);
  const S_DevicePair* record = RecordOf(*home_, device);
  if (record == nullptr || !record->m_paired || !IsRemoteId(record->m_pair_connid)) return;
  S_RemotePartner* partner = remotes_.Find(record->m_pair_connid);
  if (partner != nullptr && partner->link.local == device) GrantLocked(*partner, 1);
}

void DeviceService::GrantWindow(CONNID device, CONNID partner_id, std::uint64_t least) {
  ServiceLockGuard lock(lock_);
  S_RemotePartner* partner = remotes_.Find(partner_id);
  if (partner != nullptr && partner->link.local == device) GrantLocked(*partner, least);
}

void DeviceService::GrantLocked(S_RemotePartner& partner, std::uint64_t least) {
  const std::uint64_t limit = partner.delivered + kRelayWindow;
  if (limit < partner.granted + least) return;
  partner.granted = std::max(partner.granted, limit);
  cluster_->Grant(partner.link, partner.granted);
}

// A grant past what the partner's server could give (our device has not sent
// that much) is refused; one not past the last is still an answer.
void DeviceService::OnRemoteGrant(const S_CrossPair& pair, std::uint64_t limit) {
  ServiceLockGuard lock(lock_);
  S_RemotePartner* partner = nullptr;
  if (LinkedRecord(pair, partner) == nullptr) return;
  partner->grant_heard_ms = MonotonicMs();
  if (limit > partner->sent_bytes + kRelayWindow || limit <= partner->limit) return;
  partner->limit = limit;
  if (!partner->HasCredit()) return;
  partner->starved_ms = 0;
  starved_.erase(partner->record.m_connid);
  home_->PauseReading(pair.local, false);
}

// Answered with the grant as it stands while our device's queue is long
// (the grant follows when it drains), else with the whole window.
void DeviceService::OnRemoteProbe(const S_CrossPair& pair) {
  ServiceLockGuard lock(lock_);
  S_RemotePartner* partner = nullptr;
  if (LinkedRecord(pair, partner) == nullptr) return;
  if (!home_->IsSendQueueHigh(pair.local)) return GrantLocked(*partner, 0);
  cluster_->Grant(partner->link, partner->granted);
}

void DeviceService::CheckRelayWindows(std::int64_t now) {
  ServiceLockGuard lock(lock_);
  for (auto it = starved_.begin(); it != starved_.end();) {
    const CONNID id = *it;
    S_RemotePartner* partner = remotes_.Find(id);
    if (partner == nullptr || partner->HasCredit()) {
      if (partner != nullptr) partner->starved_ms = 0;
      it = starved_.erase(it);
      continue;
    }
    ++it;  // ending the pair below erases the entry
    S_DevicePair* record = RecordOf(*home_, partner->link.local);
    if (now - std::max(partner->starved_ms, partner->grant_heard_ms) >= kRelayStallMs) {
      if (record != nullptr && record->m_paired && record->m_pair_connid == id) {
        EndCrossPair(*record, metrics::kEndStalled, true);
      } else {
        ForgetRemote(id);
      }
    } else if (now - partner->starved_ms >= kRelayProbeMs && now - partner->probed_ms >= kRelayProbeMs) {
      partner->probed_ms = now;
      cluster_->Probe(partner->link);
    }
  }
}

void DeviceService::OnClusterDrained() {
  ServiceLockGuard lock(lock_);
  for (CONNID id : held_for_queue_) home_->PauseReading(id, false);
  held_for_queue_.clear();
}

// Paused and noted under the lock the drain takes; a drain that came before
// the note is seen by the look at the budget afterwards.
void DeviceService::HoldForTheQueue(DevicePort& port, CONNID id) {
  if (dialect_.count_datagrams) return;  // a datagram past the budget is dropped, never waits
  {
    ServiceLockGuard lock(lock_);
    held_for_queue_.insert(id);
    port.PauseReading(id, true);
  }
  if (!cluster_->OverBudget()) OnClusterDrained();
}

// Lock held.
void DeviceService::ForgetRemote(CONNID partner) {
  if (const S_RemotePartner* p = remotes_.Find(partner)) home_->PauseReading(p->link.local, false);
  remotes_.Erase(partner);
  starved_.erase(partner);
}
