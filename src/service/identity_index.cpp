/*
 * Keeps a multimap from identity key to record, while each record remembers the key it was filed
 * under, so refiling and removal work from that stored key and lookups return sorted copies.
 */
#include "service/identity_index.h"

#include <algorithm>

namespace {
// Set in a record's m_filed_key while it is filed: identities use 48 bits.
constexpr std::uint64_t kFiled = 1ull << 63;
}  // namespace

std::uint64_t IdentityIndex::Key(const std::uint8_t* identity) {
  std::uint64_t key = 0;
  // The first byte ends up highest: 01 02 03 04 05 06 gives 0x010203040506.
  for (int i = 0; i < 6; ++i) key = key << 8 | identity[i];
  return key;
}

void IdentityIndex::File(S_DevicePair* record, std::uint64_t order) {
  const std::uint64_t key = Key(record->config.m_mac);
  record->m_cache_order = order;
  // Already under this key: only the order, set above, needed renewing.
  if (record->m_filed_key == (key | kFiled)) return;
  Remove(record);
  filed_.emplace(key, record);
  record->m_filed_key = key | kFiled;
}

void IdentityIndex::Remove(S_DevicePair* record) {
  if ((record->m_filed_key & kFiled) == 0) return;
  // The stored key is used because config.m_mac may have changed since filing.
  auto [first, last] = filed_.equal_range(record->m_filed_key & ~kFiled);
  record->m_filed_key = 0;
  for (auto it = first; it != last; ++it) {
    if (it->second == record) {
      filed_.erase(it);
      return;
    }
  }
}

std::vector<S_DevicePair*> IdentityIndex::Records(const std::uint8_t* identity) const {
  std::vector<S_DevicePair*> records;
  auto [first, last] = filed_.equal_range(Key(identity));
  for (auto it = first; it != last; ++it) records.push_back(it->second);
  // The multimap keeps no walk order, so it is restored here.
  std::sort(records.begin(), records.end(),
            [](const S_DevicePair* a, const S_DevicePair* b) { return a->m_cache_order > b->m_cache_order; });
  return records;
}

std::vector<CONNID> IdentityIndex::Ids(const std::uint8_t* identity) const {
  std::vector<CONNID> ids;
  for (const S_DevicePair* r : Records(identity)) ids.push_back(r->m_connid);
  return ids;
}
