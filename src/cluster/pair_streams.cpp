/*
 * Counts the messages sent about each held pair and turns the counts into lists for the other
 * servers. Next advances a count, Collect groups the pairs by server, and Parts cuts one server's
 * pairs into messages.
 */
#include "cluster/pair_streams.h"

#include <algorithm>

namespace cluster {

void PairStreams::Hold(const S_CrossPair& pair, std::int64_t now_ms) {
  streams_[{pair.local, pair.pair}] = S_Stream{pair.instance, pair.remote, 0};
  servers_[pair.instance] = now_ms;
}

void PairStreams::Forget(const S_CrossPair& pair) { streams_.erase({pair.local, pair.pair}); }

std::uint64_t PairStreams::Next(CONNID local, std::uint64_t pair) {
  const auto it = streams_.find({local, pair});
  return it == streams_.end() ? kNoStream : it->second.next++;
}

std::map<std::string, std::vector<S_HeldPair>> PairStreams::Collect(std::int64_t now_ms) {
  std::map<std::string, std::vector<S_HeldPair>> lists;
  for (const auto& [key, stream] : streams_) {
    lists[stream.instance].push_back(S_HeldPair{key.second, key.first, stream.remote, stream.next});
    servers_[stream.instance] = now_ms;
  }
  for (auto it = servers_.begin(); it != servers_.end();) {
    // Servers with a pair were stamped just above, so only those without one age out: one last
    // stamped at 1000 still gets an empty list at 4000, but none at 4001.
    if (now_ms - it->second > kLingerMs) {
      it = servers_.erase(it);
      continue;
    }
    lists[it->first];  // an empty list, while it lingers
    ++it;
  }
  return lists;
}

std::vector<S_Message> PairStreams::Parts(std::vector<S_HeldPair> pairs) {
  std::sort(pairs.begin(), pairs.end(), [](const S_HeldPair& a, const S_HeldPair& b) { return a.Key() < b.Key(); });
  std::vector<S_Message> parts;
  std::size_t at = 0;
  // Runs once even for no pairs, so an empty list still goes out as one part. Each part ends at
  // the key where the next begins, which leaves no gap between them and needs the pairs sorted by
  // Key().
  do {
    S_Message part;
    part.kind = Kind::kHeld;
    const std::size_t end = std::min(pairs.size(), at + kMostHeld);
    part.first = at == 0 ? std::make_pair(std::uint64_t{0}, CONNID{0}) : pairs[at].Key();
    part.last = end == pairs.size() ? S_HeldList{}.last : pairs[end].Key();
    part.held.assign(pairs.begin() + static_cast<std::ptrdiff_t>(at), pairs.begin() + static_cast<std::ptrdiff_t>(end));
    parts.push_back(std::move(part));
    at = end;
  } while (at < pairs.size());
  return parts;
}

}  // namespace cluster
