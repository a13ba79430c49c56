// The pairs this server holds with devices on other servers, as the cluster's
// worker sees them: in the order of what it sends. A pair is held from its
// Hold task until its Forget task (both queued among the pair's messages);
// each message about it is numbered as it leaves; and every server we hold
// pairs with hears, twice a second, which pairs we hold with it and how many
// messages about each have left. A list goes out after everything queued
// before it, so the server that reads it knows: a pair it holds that is not
// listed has ended here (the end may have been lost on the way), and a pair
// whose count it has not reached has lost a message. The worker's thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cluster/codec.h"
#include "service/cluster_link.h"

namespace cluster {

class PairStreams {
 public:
  static constexpr std::int64_t kListMs = 500;
  // A server we held pairs with still hears (empty) lists this long after the
  // last one went, so that it learns even of that one's end.
  static constexpr std::int64_t kLingerMs = 3000;
  // The number a message gets when its pair is not held: none the partner
  // can be waiting for.
  static constexpr std::uint64_t kNoStream = ~std::uint64_t{0};

  void Hold(const S_CrossPair& pair, std::int64_t now_ms);
  void Forget(const S_CrossPair& pair);
  // The number of the next message our device `local` sends about `pair`.
  std::uint64_t Next(CONNID local, std::uint64_t pair);
  // The lists due at `now_ms`, each as send(instance, message) for every
  // server (a long list in several messages).
  template <class Send>
  void SendLists(std::int64_t now_ms, Send&& send) {
    if (now_ms < next_list_ms_) return;
    next_list_ms_ = now_ms + kListMs;
    for (auto& [instance, pairs] : Collect(now_ms))
      for (S_Message& part : Parts(std::move(pairs))) send(instance, part);
  }
  std::size_t size() const { return streams_.size(); }

 private:
  struct S_Stream {
    std::string instance;
    CONNID remote = 0;
    std::uint64_t next = 0;
  };
  // Every server due a list, with the pairs held with it (maybe none).
  std::map<std::string, std::vector<S_HeldPair>> Collect(std::int64_t now_ms);
  // One list in parts of at most kMostHeld pairs, each covering its own range.
  static std::vector<S_Message> Parts(std::vector<S_HeldPair> pairs);

  std::map<std::pair<CONNID, std::uint64_t>, S_Stream> streams_;  // by (our device, pair)
  std::unordered_map<std::string, std::int64_t> servers_;         // -> when a pair was last held with it
  std::int64_t next_list_ms_ = 0;
};

}  // namespace cluster
