// Pairing, relay switch and server choice: the device logic both transports
// share. Plain functions over device records; the caller holds its
// transport's lock around every call, since they read and write the records
// of other connections.
#pragma once

#include <cstdint>

#include "protocol/device_record.h"

// True when each record names the other: a's wanted partner is b's identity and back.
bool NamesEachOther(const S_DevicePair& a, const S_DevicePair& b);

// The pairing search. `ids` gives the live connection ids in walk order
// (newest first); `lookup(id)` their records, or null. Every record that names
// `device` and is named by it loses its pairing and relay; `on_match` sees each
// one before that. Returns the configured match with the largest accept clock
// (the first met on a tie; a clock of 0 or below never wins), or null.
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
    candidate->m_paired = 0;
    candidate->m_relay = 0;
  }
  return best;
}

// Points the two records at each other, relay off, with the pair flag `paired`.
void LinkPair(S_DevicePair& device, S_DevicePair& partner, bool paired);

// Switches relay on for an intact pair whose records still belong to the ids
// they were looked up by. False (nothing changed) otherwise.
bool SwitchRelayOn(S_DevicePair* asker, CONNID asker_id, S_DevicePair* partner, CONNID partner_id);

// The server with the smallest sum of both devices' delays among the servers
// both reported (first in the reporter's order on a tie; 32-bit sums wrap).
// Logs the warnings of a report that cannot be used. True when one was chosen.
bool ChooseServer(const S_DevicePair& reporter, const S_DevicePair& partner, S_ServerTime& best);
