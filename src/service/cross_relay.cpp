#include "service/cross_relay.h"

#include <algorithm>

#include "metrics/metrics.h"
#include "service/monotonic_ms.h"
#include "service/service_lock.h"

namespace {
// What a partner's server may send past our grant: a stream's sender reads
// one more block before it is paused. Far past it, that server is broken.
constexpr std::uint64_t kMostOverdraft = kRelayWindow;
}  // namespace

S_RelayOutcome CrossRelay::RelayAcross(CONNID id, CONNID partner_id, const std::uint8_t* data, int length) {
  ServiceLockGuard lock(context_.lock);
  S_RemotePartner* partner = partners_.Find(partner_id);
  if (partner == nullptr || length < 0 || partner->link.local != id) return {.gone = true};
  const bool datagram = context_.dialect.count_datagrams;
  // A datagram cannot wait: past the window or the queue's budget it is
  // dropped, and counted. A stream's sender is paused once its grant is used
  // up; what it read before the pause took goes still.
  if (datagram && (!partner->HasCredit() || context_.link.OverBudget())) {
    metrics::CountClusterRelayDropped(context_.dialect.counted);
    return {.held = true, .dropped = true};
  }
  context_.link.Relayed(partner->link, partner->sent_offset, data, static_cast<std::size_t>(length));
  partner->sent_bytes += static_cast<std::uint64_t>(length);
  partner->sent_offset += datagram ? 1 : static_cast<std::uint64_t>(length);
  metrics::CountClusterRelayed(context_.dialect.counted, static_cast<std::uint64_t>(length));
  if (partner->HasCredit()) return {};
  if (partner->starved_ms == 0) partner->starved_ms = MonotonicMs();
  partners_.starved().insert(partner_id);
  if (!datagram) context_.home.PauseReading(id, true);
  return {.held = true};
}

bool CrossRelay::HasRelayCredit(CONNID partner_id) {
  if (partner_id == kClusterQueueId) return !context_.link.OverBudget();
  ServiceLockGuard lock(context_.lock);
  const S_RemotePartner* partner = partners_.Find(partner_id);
  return partner == nullptr || partner->HasCredit();
}

void CrossRelay::OnRemoteRelayed(const S_CrossPair& pair, std::uint64_t offset, RelayedPieces pieces) {
  CONNID partner_id = 0;
  {
    ServiceLockGuard lock(context_.lock);
    S_RemotePartner* partner = nullptr;
    S_DevicePair* record = pairs_.InTurn(pair, partner);
    if (record == nullptr) return;
    std::uint64_t bytes = 0;
    for (const auto& piece : pieces) bytes += piece.size();
    const std::uint64_t units = context_.dialect.count_datagrams ? pieces.size() : bytes;
    if (offset != partner->received_offset || partner->delivered + bytes > partner->granted + kMostOverdraft) {
      return pairs_.EndCrossPair(*record, metrics::kEndGap, true);
    }
    for (const auto& piece : pieces) notifier_.Send(context_.home, pair.local, piece.data(), piece.size());
    partner->received_offset += units;
    partner->delivered += bytes;
    partner_id = record->m_pair_connid;
  }
  MaybeGrant(pair.local, partner_id);
}

// Without the lock. While our device's queue is high the grant waits for its
// fall below the low mark (OnDeviceDrained).
void CrossRelay::MaybeGrant(CONNID device, CONNID partner) {
  if (context_.home.IsSendQueueHigh(device)) return;
  GrantWindow(device, partner, kRelayGrantStep);
}

void CrossRelay::OnDeviceDrained(CONNID device) {
  ServiceLockGuard lock(context_.lock);
  const S_DevicePair* record = RecordOf(context_.home, device);
  if (record == nullptr || !record->m_paired || !IsRemoteId(record->m_pair_connid)) return;
  S_RemotePartner* partner = partners_.Find(record->m_pair_connid);
  if (partner != nullptr && partner->link.local == device) GrantLocked(*partner, 1);
}

void CrossRelay::GrantWindow(CONNID device, CONNID partner_id, std::uint64_t least) {
  ServiceLockGuard lock(context_.lock);
  S_RemotePartner* partner = partners_.Find(partner_id);
  if (partner != nullptr && partner->link.local == device) GrantLocked(*partner, least);
}

void CrossRelay::GrantLocked(S_RemotePartner& partner, std::uint64_t least) {
  const std::uint64_t limit = partner.delivered + SizeWindow(partner);
  if (limit < partner.granted + least) return;
  partner.granted = std::max(partner.granted, limit);
  context_.link.Grant(partner.link, partner.granted);
}

// The window follows the round trip to the partner's server; what it takes
// past the base comes from the server's budget, and is given back as it shrinks.
std::uint64_t CrossRelay::SizeWindow(S_RemotePartner& partner) {
  const std::uint64_t wanted = RelayWindowFor(context_.link.RoundTripMs(partner.link.instance));
  if (wanted > partner.window) {
    partner.window += context_.link.TakeWindowRoom(wanted - partner.window);
  } else if (wanted < partner.window) {
    context_.link.GiveWindowRoom(partner.window - wanted);
    partner.window = wanted;
  }
  return partner.window;
}

// A grant past what the partner's server could give (our device has not sent
// that much) is refused; one not past the last is still an answer.
void CrossRelay::OnRemoteGrant(const S_CrossPair& pair, std::uint64_t limit) {
  ServiceLockGuard lock(context_.lock);
  S_RemotePartner* partner = nullptr;
  if (pairs_.LinkedRecord(pair, partner) == nullptr) return;
  partner->grant_heard_ms = MonotonicMs();
  if (limit > partner->sent_bytes + kMostRelayWindow || limit <= partner->limit) return;
  partner->limit = limit;
  if (!partner->HasCredit()) return;
  partner->starved_ms = 0;
  partners_.starved().erase(partner->record.m_connid);
  context_.home.PauseReading(pair.local, false);
}

// Answered with the grant as it stands while our device's queue is long
// (the grant follows when it drains), else with the whole window.
void CrossRelay::OnRemoteProbe(const S_CrossPair& pair) {
  ServiceLockGuard lock(context_.lock);
  S_RemotePartner* partner = nullptr;
  if (pairs_.LinkedRecord(pair, partner) == nullptr) return;
  if (!context_.home.IsSendQueueHigh(pair.local)) return GrantLocked(*partner, 0);
  context_.link.Grant(partner->link, partner->granted);
}

void CrossRelay::CheckRelayWindows(std::int64_t now) {
  ServiceLockGuard lock(context_.lock);
  std::set<CONNID>& starved = partners_.starved();
  for (auto it = starved.begin(); it != starved.end();) {
    const CONNID id = *it;
    S_RemotePartner* partner = partners_.Find(id);
    if (partner == nullptr || partner->HasCredit()) {
      if (partner != nullptr) partner->starved_ms = 0;
      it = starved.erase(it);
      continue;
    }
    ++it;  // ending the pair below erases the entry
    CheckWindow(id, *partner, now);
  }
}

// A window used up: the pair ends once its server has been silent too long,
// else that server is asked again once a second.
void CrossRelay::CheckWindow(CONNID id, S_RemotePartner& partner, std::int64_t now) {
  if (now - std::max(partner.starved_ms, partner.grant_heard_ms) >= kRelayStallMs) {
    S_DevicePair* record = RecordOf(context_.home, partner.link.local);
    if (record != nullptr && record->m_paired && record->m_pair_connid == id) {
      pairs_.EndCrossPair(*record, metrics::kEndStalled, true);
    } else {
      pairs_.ForgetRemote(id);
    }
  } else if (now - partner.starved_ms >= kRelayProbeMs && now - partner.probed_ms >= kRelayProbeMs) {
    partner.probed_ms = now;
    context_.link.Probe(partner.link);
  }
}

S_Delivery CrossRelay::HoldIfOverBudget(DevicePort& port, CONNID id, std::uint64_t queued_before,
                                        S_Delivery delivery) {
  // A device whose bytes added to the queue toward the engine past its budget
  // waits for it to drain, as for a partner's queue.
  ClusterLink& link = context_.link;
  if (delivery.held || !link.OverBudget() || link.QueuedByThisThread() == queued_before) return delivery;
  metrics::CountClusterHeld(context_.dialect.counted);
  HoldForTheQueue(port, id);
  return {delivery.relayed, kClusterQueueId, true};
}

void CrossRelay::OnClusterDrained() {
  ServiceLockGuard lock(context_.lock);
  for (CONNID id : held_for_queue_) context_.home.PauseReading(id, false);
  held_for_queue_.clear();
}

// Paused and noted under the lock the drain takes; a drain that came before
// the note is seen by the look at the budget afterwards.
void CrossRelay::HoldForTheQueue(DevicePort& port, CONNID id) {
  if (context_.dialect.count_datagrams) return;  // a datagram past the budget is dropped, never waits
  {
    ServiceLockGuard lock(context_.lock);
    held_for_queue_.insert(id);
    port.PauseReading(id, true);
  }
  if (!context_.link.OverBudget()) OnClusterDrained();
}

bool CrossRelay::DropForTheQueue(S_DevicePair* record) {
  if (!context_.dialect.count_datagrams || !context_.link.OverBudget()) return false;
  ServiceLockGuard lock(context_.lock);
  if (!record->m_waiting) return false;
  metrics::CountClusterHeld(context_.dialect.counted);
  return true;
}
