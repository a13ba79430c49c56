#include "service/unproven_connections.h"

#include <optional>

#include "metrics/metrics.h"
#include "service/monotonic_ms.h"
#include "service/service_lock.h"

void UnprovenConnections::Admit(S_DevicePair& record, CONNID id) {
  record.m_accept_seq = ++accept_seq_;
  unproven_.emplace(record.m_accept_seq, id);
}

void UnprovenConnections::Release(const S_DevicePair& record) {
  if (record.m_evicted) {
    --evicting_;
  } else if (!record.m_proven) {
    unproven_.erase(record.m_accept_seq);
  }
}

// Only the connection's own receive handler calls this (one at a time per
// connection): the budget is its own.
void UnprovenConnections::Proven(S_DevicePair* record) {
  if (record->m_proven) return;  // written only by its own receive: read without the lock
  ServiceLockGuard lock(lock_);
  MarkProven(record);
}

void UnprovenConnections::MarkProven(S_DevicePair* record) {
  if (record->m_proven) return;
  record->m_proven = 1;
  if (!record->m_evicted) unproven_.erase(record->m_accept_seq);
}

bool UnprovenConnections::MayAnswer(DevicePort& port, CONNID id, std::size_t bytes) {
  char text[16] = {};
  std::uint16_t peer_port = 0;
  if (!port.GetRemoteAddress(id, text, peer_port)) return true;
  const std::optional<std::uint32_t> address = ParseIPv4(text);
  // Loopback sources cannot be forged from the network (the kernel drops
  // them on any other interface): answers to them go unmetered.
  if (!address || (*address >> 24) == 127) return true;
  return reply_budget_.Take(*address, bytes, ReplyBudget::Clock::now());
}

void UnprovenConnections::MakeRoom(DevicePort& port, std::uint32_t open, std::uint32_t limit) {
  std::vector<CONNID> closing;
  {
    ServiceLockGuard lock(lock_);
    closing = OldestLocked(port, open, limit);
  }
  Close(port, closing);
}

// Free of locks unless a look is due: it runs from every receive.
void UnprovenConnections::CloseSilent(DevicePort& port) {
  const std::int64_t now = MonotonicMs();
  std::int64_t due = next_review_ms_.load(std::memory_order_relaxed);
  if (now < due || !next_review_ms_.compare_exchange_strong(due, now + 1000)) return;
  std::vector<CONNID> closing;
  {
    ServiceLockGuard lock(lock_);
    closing = SilentLocked(port, now);
  }
  Close(port, closing);
}

void UnprovenConnections::Close(DevicePort& port, const std::vector<CONNID>& closing) {
  for (CONNID id : closing) {
    metrics::CountUnprovenClosed(dialect_.counted);
    port.Disconnect(id);
  }
}

// The table keeps a reserve of a sixty-fourth of its places (at least one)
// free for whoever comes next; connections already asked to close are counted
// as gone. The newest, the one just accepted, always stays: a device joining a
// table full of devices that proved themselves keeps its place.
std::vector<CONNID> UnprovenConnections::OldestLocked(DevicePort& port, std::uint32_t open, std::uint32_t limit) {
  const std::uint32_t reserve = limit / 64 + 1;
  std::vector<CONNID> closing;
  while ((open > evicting_ ? open - evicting_ : 0) + reserve > limit && unproven_.size() > 1) {
    Evict(port, unproven_.begin(), closing);
  }
  return closing;
}

std::vector<CONNID> UnprovenConnections::SilentLocked(DevicePort& port, std::int64_t now_ms) {
  const std::int64_t silence = silence_ms_.load(std::memory_order_relaxed);
  std::vector<CONNID> closing;
  for (auto it = unproven_.begin(); it != unproven_.end();) {
    const S_DevicePair* record = RecordOf(port, it->second);
    if (record == nullptr || now_ms - record->m_heard_ms > silence) {
      it = Evict(port, it, closing);
    } else {
      ++it;
    }
  }
  return closing;
}

// Lock held. Takes the connection out of the unproven ones and notes it as
// closing until its close has freed its record.
UnprovenConnections::ByAcceptance::iterator UnprovenConnections::Evict(DevicePort& port, ByAcceptance::iterator it,
                                                                       std::vector<CONNID>& closing) {
  if (S_DevicePair* record = RecordOf(port, it->second)) {
    record->m_evicted = 1;
    ++evicting_;
    closing.push_back(it->second);
  }
  return unproven_.erase(it);
}
