// Configured devices filed by their own identity, so that finding a device's
// partner, or the older connections of the same device, looks at the few
// records that carry one identity instead of walking every connection.
//
// The records come back in the order the walk over the connection cache would
// have met them (the caller gives each record its place when filing it), so
// the pairing search picks the same partner as the walk, ties included.
// Not thread-safe: the caller holds its transport's lock around every call,
// as it does around every use of another connection's record.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "protocol/device_record.h"

class IdentityIndex {
 public:
  // Files `record` under its current identity (config.m_mac), moving it if it
  // was filed under another. `order` is its place in the walk: records with a
  // larger order are met first.
  void File(S_DevicePair* record, std::uint64_t order);
  // Takes `record` out (before it is freed). Nothing happens if it is not filed.
  void Remove(S_DevicePair* record);

  // Calls f(S_DevicePair&) for each record filed under the 6-byte `identity`,
  // larger order first. f must not file or remove records.
  template <class F>
  void ForEach(const std::uint8_t* identity, F&& f) const {
    auto bucket = filed_.find(Key(identity));
    if (bucket == filed_.end()) return;
    for (const Entry& e : bucket->second) f(*e.record);
  }

  // Connection ids (m_connid) of the records filed under `identity`, in walk order.
  std::vector<CONNID> Ids(const std::uint8_t* identity) const;

  std::size_t size() const { return count_; }

  static std::uint64_t Key(const std::uint8_t* identity);

 private:
  struct Entry {
    std::uint64_t order;
    S_DevicePair* record;
  };
  // Few records share an identity (a device and its older connections), so a
  // small vector kept in walk order serves each.
  std::unordered_map<std::uint64_t, std::vector<Entry>> filed_;
  std::size_t count_ = 0;
};
