/*
 * Packs an identity into an integer that selects a bucket of record pointers, and notes that key
 * in the record itself. Removal goes by the noted key, so a record is still found in its old
 * bucket after its configured identity has changed. The index does not own the records.
 */
#include "protocol/identity_index.h"

#include <algorithm>

namespace {
// Set in a record's m_filed_key while it is filed: identities use 48 bits.
constexpr std::uint64_t kFiled = 1ull << 63;
}  // namespace

std::uint64_t IdentityIndex::Key(const std::uint8_t* identity) {
  std::uint64_t key = 0;
  // The first byte ends up in bits 40 to 47, which leaves bit 63 clear for kFiled.
  for (int i = 0; i < 6; ++i) key = key << 8 | identity[i];
  return key;
}

void IdentityIndex::File(S_DevicePair* record, std::uint64_t order) {
  const std::uint64_t key = Key(record->config.m_mac);
  if (record->m_filed_key == (key | kFiled)) {
    // Same identity: only its place may have changed.
    auto& entries = filed_[key];
    auto at = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.record == record; });
    if (at != entries.end() && at->order == order) return;
    if (at != entries.end()) {
      entries.erase(at);
      --count_;
    }
  } else {
    Remove(record);
  }
  auto& entries = filed_[key];
  // Stops at the first smaller order, so equal orders keep their filing sequence: a new 5 put into
  // 9, 5, 2 goes just before the 2.
  auto at = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.order < order; });
  entries.insert(at, Entry{order, record});
  ++count_;
  record->m_filed_key = key | kFiled;
}

void IdentityIndex::Remove(S_DevicePair* record) {
  if ((record->m_filed_key & kFiled) == 0) return;
  auto bucket = filed_.find(record->m_filed_key & ~kFiled);
  record->m_filed_key = 0;
  if (bucket == filed_.end()) return;
  auto& entries = bucket->second;
  auto at = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.record == record; });
  if (at == entries.end()) return;
  entries.erase(at);
  --count_;
  // Dropping emptied buckets keeps the map from growing with identities that are no longer filed.
  if (entries.empty()) filed_.erase(bucket);
}

std::vector<CONNID> IdentityIndex::Ids(const std::uint8_t* identity) const {
  std::vector<CONNID> ids;
  ForEach(identity, [&](const S_DevicePair& r) { ids.push_back(r.m_connid); });
  return ids;
}
