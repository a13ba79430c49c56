// The worker's view of the pairs held with other servers: messages numbered
// per pair from 0, the lists each of those servers hears twice a second (with
// an empty one for a while after its last pair went), and a long list cut
// into parts whose ranges together cover every key once.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cluster/pair_streams.h"

namespace {

using cluster::PairStreams;
using cluster::S_Message;

const char* const kB = "b.0123456789abcdef";
const char* const kC = "c.0123456789abcdef";

S_CrossPair Pair(const char* instance, std::uint64_t pair, CONNID local, CONNID remote) {
  return S_CrossPair{instance, 1, pair, local, remote};
}

// The lists sent at `now`, by server.
std::map<std::string, std::vector<S_Message>> ListsAt(PairStreams& streams, std::int64_t now) {
  std::map<std::string, std::vector<S_Message>> sent;
  streams.SendLists(now, [&](const std::string& instance, const S_Message& m) { sent[instance].push_back(m); });
  return sent;
}

TEST(PairStreams, MessagesAreNumberedPerPairFromZero) {
  PairStreams streams;
  streams.Hold(Pair(kB, 7, 1, 100), 0);
  streams.Hold(Pair(kB, 8, 2, 200), 0);
  EXPECT_EQ(streams.Next(1, 7), 0u);
  EXPECT_EQ(streams.Next(1, 7), 1u);
  EXPECT_EQ(streams.Next(2, 8), 0u);
  EXPECT_EQ(streams.Next(1, 8), PairStreams::kNoStream) << "no such pair held";
  streams.Forget(Pair(kB, 7, 1, 100));
  EXPECT_EQ(streams.Next(1, 7), PairStreams::kNoStream);
  streams.Hold(Pair(kC, 7, 1, 300), 0);
  EXPECT_EQ(streams.Next(1, 7), 0u) << "a new pair of the same device starts anew";
}

TEST(PairStreams, EachServerHearsItsPairsWithTheirCountsTwiceASecond) {
  PairStreams streams;
  streams.Hold(Pair(kB, 9, 3, 30), 0);
  streams.Hold(Pair(kB, 7, 4, 40), 0);
  streams.Hold(Pair(kC, 7, 5, 50), 0);
  streams.Next(4, 7), streams.Next(4, 7);
  auto sent = ListsAt(streams, 1000);
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[kB].size(), 1u);
  const S_Message& list = sent[kB][0];
  EXPECT_EQ(list.kind, cluster::Kind::kHeld);
  ASSERT_EQ(list.held.size(), 2u);
  EXPECT_EQ(list.held[0].Key(), std::make_pair(std::uint64_t{7}, CONNID{4})) << "in key order";
  EXPECT_EQ(list.held[0].to, 40u);
  EXPECT_EQ(list.held[0].next, 2u);
  EXPECT_EQ(list.held[1].next, 0u);
  EXPECT_TRUE(ListsAt(streams, 1000 + PairStreams::kListMs - 1).empty()) << "not yet due";
  EXPECT_EQ(ListsAt(streams, 1000 + PairStreams::kListMs).size(), 2u);
}

// After its last pair went, a server still hears empty lists for a while, so
// that it learns of that pair's end even if the end itself was lost.
TEST(PairStreams, AServerHearsEmptyListsForAWhileAfterItsLastPairWent) {
  PairStreams streams;
  streams.Hold(Pair(kB, 1, 1, 10), 0);
  ListsAt(streams, 0);
  streams.Forget(Pair(kB, 1, 1, 10));
  auto sent = ListsAt(streams, PairStreams::kLingerMs);
  ASSERT_EQ(sent[kB].size(), 1u);
  EXPECT_TRUE(sent[kB][0].held.empty());
  EXPECT_EQ(sent[kB][0].first, std::make_pair(std::uint64_t{0}, CONNID{0})) << "an empty list covers every key";
  EXPECT_EQ(sent[kB][0].last, S_HeldList{}.last);
  EXPECT_TRUE(ListsAt(streams, 2 * PairStreams::kLingerMs).empty());
}

// A list longer than a message takes goes in parts; every pair is in exactly
// one, inside that part's range, and the ranges follow each other.
TEST(PairStreams, ALongListGoesInPartsThatCoverEveryKeyOnce) {
  PairStreams streams;
  const std::size_t n = 2 * cluster::kMostHeld + 5;
  for (std::size_t i = 0; i < n; ++i) streams.Hold(Pair(kB, 1 + i % 3, i + 1, i), 0);
  const std::vector<S_Message> parts = ListsAt(streams, 0)[kB];
  ASSERT_EQ(parts.size(), 3u);
  std::size_t listed = 0;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    EXPECT_LE(parts[p].held.size(), cluster::kMostHeld);
    if (p > 0) {
      EXPECT_EQ(parts[p].first, parts[p - 1].last);
    }
    for (const S_HeldPair& pair : parts[p].held) {
      EXPECT_LE(parts[p].first, pair.Key());
      EXPECT_LT(pair.Key(), parts[p].last);
    }
    listed += parts[p].held.size();
  }
  EXPECT_EQ(parts.front().first, std::make_pair(std::uint64_t{0}, CONNID{0}));
  EXPECT_EQ(parts.back().last, S_HeldList{}.last);
  EXPECT_EQ(listed, n);
}

}  // namespace
