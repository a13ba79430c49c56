#include "service/cross_pairs.h"

#include <algorithm>
#include <chrono>

#include "log/log.h"
#include "service/log_budget.h"
#include "service/monotonic_ms.h"
#include "service/service_lock.h"

S_RemotePartner& CrossPairs::LinkRemote(S_DevicePair& record, const S_RemoteDevice& partner, std::uint64_t pair,
                                        bool asker) {
  S_RemotePartner& remote = partners_.Add(partner, pair);
  remote.link.local = record.m_connid;
  remote.next_seq = asker ? 1 : 0;
  remote.confirmed = asker;
  remote.listed_ms = MonotonicMs();
  context_.link.Hold(remote.link);
  pairing_.LinkPair(record, remote.record, true);
  return remote;
}

S_DevicePair* CrossPairs::LinkedRecord(const S_CrossPair& pair, S_RemotePartner*& partner) {
  if (IsRemoteId(pair.local)) return nullptr;
  S_DevicePair* record = RecordOf(context_.home, pair.local);
  if (record == nullptr || record->m_connid != pair.local || !record->m_paired) return nullptr;
  partner = partners_.Find(record->m_pair_connid);
  if (partner == nullptr || partner->link.instance != pair.instance || partner->link.remote != pair.remote ||
      partner->link.pair != pair.pair) {
    return nullptr;
  }
  if (pair.epoch == partner->link.epoch) return record;
  EndCrossPair(*record, metrics::kEndServerReconnected, true);
  return nullptr;
}

S_DevicePair* CrossPairs::InTurn(const S_CrossPair& pair, S_RemotePartner*& partner) {
  S_DevicePair* record = LinkedRecord(pair, partner);
  if (record == nullptr) return nullptr;
  if (pair.seq != partner->next_seq) {
    EndCrossPair(*record, metrics::kEndGap, true);
    return nullptr;
  }
  ++partner->next_seq;
  partner->confirmed = true;
  return record;
}

void CrossPairs::EndCrossPair(S_DevicePair& record, metrics::PairEnd why, bool tell_server) {
  const CONNID partner_id = record.m_pair_connid;
  S_RemotePartner* partner = partners_.Find(partner_id);
  if (partner == nullptr) return;
  metrics::CountClusterPairEnded(context_.dialect.counted, why);
  if (why != metrics::kEndLeft && MayLogCluster()) {
    ORVEX_LOG("warn: (cluster) pair of device %d with device %d on %s ends: %s", static_cast<int>(record.m_connid),
              static_cast<int>(partner->link.remote), partner->link.instance.c_str(), metrics::kPairEndNames[why]);
  }
  if (tell_server) context_.link.Gone(partner->link);
  pairing_.TellPartnerOfLeaving(context_.home, &partner->record,
                                "(cluster) partner on another server left, told : %d <-> %d",
                                "(cluster) partner on another server left, not paired with it any more : %d",
                                record.m_connid);
  ForgetRemote(partner_id);
}

// Its messages are numbered no more, and its window gives back what it took.
void CrossPairs::ForgetRemote(CONNID partner) {
  if (const S_RemotePartner* p = partners_.Find(partner)) {
    context_.home.PauseReading(p->link.local, false);
    context_.link.Forget(p->link);
    context_.link.GiveWindowRoom(p->window - kRelayWindow);
  }
  partners_.Erase(partner);
}

void CrossPairs::OnRemoteFrame(const S_CrossPair& pair, const std::uint8_t* data, std::size_t length) {
  ServiceLockGuard lock(context_.lock);
  S_RemotePartner* partner = nullptr;
  if (InTurn(pair, partner) != nullptr) notifier_.Send(context_.home, pair.local, data, length);
}

void CrossPairs::OnRemoteUpdate(const S_CrossPair& pair, const S_RemoteDevice& from) {
  ServiceLockGuard lock(context_.lock);
  S_RemotePartner* partner = nullptr;
  if (from.conn == pair.remote && InTurn(pair, partner) != nullptr) ApplyRemoteDevice(from, *partner);
}

void CrossPairs::OnRemoteGone(const S_CrossPair& pair) {
  ServiceLockGuard lock(context_.lock);
  S_RemotePartner* partner = nullptr;
  if (S_DevicePair* record = LinkedRecord(pair, partner)) EndCrossPair(*record, metrics::kEndLeft, false);
}

// The window starts with the pair (a new pair, a new partner record): both
// devices may have asked at once, and bytes may be on their way already.
void CrossPairs::OnRemoteRelay(const S_CrossPair& pair) {
  ServiceLockGuard lock(context_.lock);
  S_RemotePartner* partner = nullptr;
  S_DevicePair* record = InTurn(pair, partner);
  if (record == nullptr || !pairing_.SwitchRelayOn(record, pair.local, &partner->record, partner->record.m_connid)) {
    return;
  }
  notifier_.SendDeviceNotify(context_.home, pair.local, record->config.m_mac, devRelay);
}

// Its server cannot be told: it is gone, or it has ended its half already.
void CrossPairs::OnServerChange(const std::string& instance, std::uint64_t epoch) {
  ServiceLockGuard lock(context_.lock);
  for (CONNID id : partners_.OnServer(instance)) {
    S_RemotePartner* partner = partners_.Find(id);
    if (epoch != 0 && partner->link.epoch >= epoch) continue;
    EndById(id, epoch == 0 ? metrics::kEndServerSilent : metrics::kEndServerReconnected, false);
  }
}

// Nothing can be sent: the other servers end their halves when they see
// this server silent, or back on a new connection.
void CrossPairs::OnLinkLost() {
  ServiceLockGuard lock(context_.lock);
  for (CONNID id : partners_.All()) {
    if (partners_.Find(id) != nullptr) EndById(id, metrics::kEndEngineLost, false);
  }
}

void CrossPairs::EndById(CONNID id, metrics::PairEnd why, bool tell_server) {
  S_DevicePair* record = RecordOf(context_.home, partners_.Find(id)->record.m_pair_connid);
  if (record != nullptr && record->m_paired && record->m_pair_connid == id) {
    EndCrossPair(*record, why, tell_server);
  } else {
    ForgetRemote(id);
  }
}

void CrossPairs::OnHeldList(const S_HeldList& list) {
  ServiceLockGuard lock(context_.lock);
  const std::int64_t now = MonotonicMs();
  for (CONNID id : partners_.OnServer(list.instance)) {
    S_RemotePartner* partner = partners_.Find(id);
    // One of another connection of that server: the pair ends for that already.
    if (partner == nullptr || partner->link.epoch != list.epoch) continue;
    if (list.Covers(partner->link.pair, partner->link.remote)) CheckAgainst(id, *partner, list, now);
  }
}

// Listed: its server holds it, and has sent exactly the messages we took.
// Not listed: once its server was known to hold it, it has ended there.
void CrossPairs::CheckAgainst(CONNID id, S_RemotePartner& partner, const S_HeldList& list, std::int64_t now_ms) {
  const auto key = std::make_pair(partner.link.pair, partner.link.remote);
  const auto it = std::lower_bound(list.pairs.begin(), list.pairs.end(), key,
                                   [](const S_HeldPair& p, const auto& k) { return p.Key() < k; });
  const bool listed = it != list.pairs.end() && it->Key() == key && it->to == partner.link.local;
  if (listed) {
    partner.confirmed = true;
    partner.listed_ms = now_ms;
    if (it->next != partner.next_seq) EndById(id, metrics::kEndGap, true);
  } else if (partner.confirmed) {
    EndById(id, metrics::kEndNotHeld, true);
  }
}

void CrossPairs::CheckListed(std::int64_t now_ms) {
  ServiceLockGuard lock(context_.lock);
  for (CONNID id : partners_.All()) {
    const S_RemotePartner* partner = partners_.Find(id);
    if (partner != nullptr && now_ms - partner->listed_ms > kUnlistedMs) EndById(id, metrics::kEndNotHeld, true);
  }
}

void CrossPairs::OnPairMessageLost(CONNID device, std::uint64_t pair) {
  ServiceLockGuard lock(context_.lock);
  S_DevicePair* record = RecordOf(context_.home, device);
  if (record == nullptr || record->m_connid != device || !record->m_paired) return;
  const S_RemotePartner* partner = partners_.Find(record->m_pair_connid);
  if (partner != nullptr && partner->link.pair == pair) EndCrossPair(*record, metrics::kEndUndeliverable, true);
}

// Counted when the endpoint is read, not kept: a partner's record may outlive
// its pair for a moment (its device moved on), and only a device here that
// names it back is a pair.
std::uint64_t CrossPairs::RemotePairs() {
  std::uint64_t pairs = 0;
  partners_.ForEach([&](CONNID id, const S_RemotePartner& partner) {
    const S_DevicePair* device = RecordOf(context_.home, partner.record.m_pair_connid);
    pairs += device != nullptr && device->m_paired && device->m_pair_connid == id;
  });
  return pairs;
}

// Lines other servers' messages cause are bounded like those of a device's bytes.
bool CrossPairs::MayLogCluster() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch());
  std::uint32_t suppressed = 0;
  if (!TakeLogLine(log_budget_, now.count(), suppressed, kClusterLogLines)) return false;
  if (suppressed != 0) ORVEX_LOG("warn: (cluster) %u similar log lines about other servers were not written", suppressed);
  return true;
}
