// Connections that have not proven themselves: no frame with a valid checksum
// yet. Anyone can open them (over UDP from forged addresses), so they may not
// lock devices out of the connection table, nor have the service send much to
// an address that never asked. See docs/security.md.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "protocol/device_record.h"
#include "service/device_port.h"
#include "service/dialect.h"
#include "service/reply_budget.h"

class UnprovenConnections {
 public:
  UnprovenConnections(pthread_mutex_t& lock, const S_ServiceDialect& dialect) : lock_(lock), dialect_(dialect) {}

  // How long an unproven connection may stay silent before it is closed.
  void SetSilence(std::chrono::milliseconds silence) { silence_ms_ = silence.count(); }
  // Lock held: a new record joins them (in order of acceptance), a freed one leaves.
  void Admit(S_DevicePair& record, CONNID id);
  void Release(const S_DevicePair& record);
  // The record's connection sent a frame with a valid checksum. Takes the
  // lock; only the connection's own receive calls it.
  void Proven(S_DevicePair* record);
  // Whether an answer of `bytes` to unproven connection `id` may go (reply_budget.h).
  bool MayAnswer(DevicePort& port, CONNID id, std::size_t bytes);
  // Closes the oldest unproven connections while `open` of `limit` leave less
  // than a small reserve free, so strangers cannot fill the table against the
  // devices that come next. Devices that proved themselves are never closed here.
  void MakeRoom(DevicePort& port, std::uint32_t open, std::uint32_t limit);
  // At most once a second: closes every unproven connection silent for longer
  // than the silence allowed. Cheap when no look is due.
  void CloseSilent(DevicePort& port);

 private:
  using ByAcceptance = std::map<std::uint64_t, CONNID>;

  void MarkProven(S_DevicePair* record);
  std::vector<CONNID> OldestLocked(DevicePort& port, std::uint32_t open, std::uint32_t limit);
  std::vector<CONNID> SilentLocked(DevicePort& port, std::int64_t now_ms);
  void Close(DevicePort& port, const std::vector<CONNID>& closing);
  ByAcceptance::iterator Evict(DevicePort& port, ByAcceptance::iterator it, std::vector<CONNID>& closing);

  pthread_mutex_t& lock_;
  const S_ServiceDialect& dialect_;
  // Under lock_: unproven connections by order of acceptance (accept seq ->
  // id), and those asked to close but not closed yet.
  ByAcceptance unproven_;
  std::uint64_t accept_seq_ = 0;
  std::uint32_t evicting_ = 0;
  std::atomic<std::int64_t> silence_ms_{60000};
  std::atomic<std::int64_t> next_review_ms_{0};
  ReplyBudget reply_budget_;
};
