// Connections that have not proven themselves: no frame with a valid checksum
// yet. Anyone can open them (over UDP from forged addresses), so they may not
// lock devices out of the connection table, nor have the service send much to
// an address that never asked.
#include "log/log.h"
#include "metrics/metrics.h"
#include "service/device_service.h"
#include "service/service_lock.h"

std::int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void DeviceService::MarkProven(S_DevicePair* record) {
  if (record->m_proven) return;
  record->m_proven = 1;
  if (!record->m_evicted) unproven_.erase(record->m_accept_seq);
}

void DeviceService::MakeRoom(DevicePort& port, std::uint32_t open, std::uint32_t limit) {
  std::vector<CONNID> closing;
  {
    ServiceLockGuard lock(lock_);
    closing = OldestUnprovenLocked(port, open, limit);
  }
  Close(port, closing);
}

// Free of locks unless a look is due: it runs from every receive.
void DeviceService::CloseSilentUnproven(DevicePort& port) {
  const std::int64_t now = MonotonicMs();
  std::int64_t due = next_silence_review_ms_.load(std::memory_order_relaxed);
  if (now < due || !next_silence_review_ms_.compare_exchange_strong(due, now + 1000)) return;
  std::vector<CONNID> closing;
  {
    ServiceLockGuard lock(lock_);
    closing = SilentUnprovenLocked(port, now);
  }
  Close(port, closing);
}

void DeviceService::Close(DevicePort& port, const std::vector<CONNID>& closing) {
  for (CONNID id : closing) {
    metrics::CountUnprovenClosed(dialect_.counted);
    port.Disconnect(id);
  }
}

// The table keeps a reserve of a sixty-fourth of its places (at least one)
// free for whoever comes next; connections already asked to close are counted
// as gone. The newest, the one just accepted, always stays: a device joining a
// table full of devices that proved themselves keeps its place.
std::vector<CONNID> DeviceService::OldestUnprovenLocked(DevicePort& port, std::uint32_t open, std::uint32_t limit) {
  const std::uint32_t reserve = limit / 64 + 1;
  std::vector<CONNID> closing;
  while ((open > evicting_ ? open - evicting_ : 0) + reserve > limit && unproven_.size() > 1) {
    Evict(port, unproven_.begin(), closing);
  }
  return closing;
}

std::vector<CONNID> DeviceService::SilentUnprovenLocked(DevicePort& port, std::int64_t now_ms) {
  const std::int64_t silence = unproven_silence_ms_.load(std::memory_order_relaxed);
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
std::map<std::uint64_t, CONNID>::iterator DeviceService::Evict(DevicePort& port,
                                                               std::map<std::uint64_t, CONNID>::iterator it,
                                                               std::vector<CONNID>& closing) {
  if (S_DevicePair* record = RecordOf(port, it->second)) {
    record->m_evicted = 1;
    ++evicting_;
    closing.push_back(it->second);
  }
  return unproven_.erase(it);
}
