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
  // was filed under another. `order` is its place in the walk, kept in
  // record->m_cache_order: records with a larger order are met first.
  void File(S_DevicePair* record, std::uint64_t order);
  // Takes `record` out (before it is freed). Nothing happens if it is not filed.
  void Remove(S_DevicePair* record);

  // The records filed under the 6-byte `identity`, larger order first.
  std::vector<S_DevicePair*> Records(const std::uint8_t* identity) const;
  // Their connection ids (m_connid), in the same order.
  std::vector<CONNID> Ids(const std::uint8_t* identity) const;

  std::size_t size() const { return filed_.size(); }

  static std::uint64_t Key(const std::uint8_t* identity);

 private:
  // One node per configured record: a record pointer under its identity key.
  // Few records share an identity (a device and its older connections).
  std::unordered_multimap<std::uint64_t, S_DevicePair*> filed_;
};
