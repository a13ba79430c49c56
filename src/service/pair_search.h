// The pairing search over plain records: which connection a configuring
// device is paired with.
#pragma once

#include <cstdint>
#include <cstring>

#include "protocol/device_record.h"

// True when each record names the other: a's wanted partner is b's identity and back.
inline bool NamesEachOther(const S_DevicePair& a, const S_DevicePair& b) {
  return std::memcmp(a.config.m_pair_mac, b.config.m_mac, 6) == 0 &&
         std::memcmp(a.config.m_mac, b.config.m_pair_mac, 6) == 0;
}

// `ids` gives connection ids in walk order; `lookup(id)` their records, or
// null. Returns the configured record that names `device` and is named by it
// with the largest accept clock (the first met on a tie; a clock of 0 or
// below never wins), or null. `on_match` sees every such record, the chosen
// one included, in walk order: the caller unpairs them there.
template <class Ids, class Lookup, class OnMatch>
S_DevicePair* SearchPair(const S_DevicePair& device, const Ids& ids, Lookup&& lookup, OnMatch&& on_match) {
  S_DevicePair* best = nullptr;
  std::int64_t best_clock = 0;
  for (CONNID id : ids) {
    S_DevicePair* candidate = lookup(id);
    if (candidate == nullptr || candidate == &device || !NamesEachOther(device, *candidate)) continue;
    if (candidate->m_configured && candidate->m_accept_clock > best_clock) {
      best = candidate;
      best_clock = candidate->m_accept_clock;
    }
    on_match(*candidate);
  }
  return best;
}
