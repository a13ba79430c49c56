// The identity index: filing, moving and removing records, and the pairing
// search over its candidates choosing what a walk over every connection chose.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "service/identity_index.h"
#include "service/pair_search.h"

namespace {

S_DevicePair Device(CONNID id, std::uint8_t own, std::uint8_t wanted) {
  S_DevicePair r{};
  r.m_connid = id;
  r.m_configured = 1;
  std::memset(r.config.m_mac, own, 6);
  std::memset(r.config.m_pair_mac, wanted, 6);
  return r;
}

std::vector<CONNID> Filed(const IdentityIndex& index, std::uint8_t identity) {
  std::uint8_t mac[6];
  std::memset(mac, identity, 6);
  return index.Ids(mac);
}

TEST(IdentityIndex, FilesInWalkOrderMovesOnANewIdentityAndForgetsRemovedRecords) {
  IdentityIndex index;
  S_DevicePair a = Device(1, 0xAA, 0), b = Device(2, 0xAA, 0), c = Device(3, 0xAA, 0), d = Device(4, 0xBB, 0);
  index.File(&b, 20);
  index.File(&a, 10);
  index.File(&c, 30);
  index.File(&d, 40);
  EXPECT_EQ(Filed(index, 0xAA), (std::vector<CONNID>{3, 2, 1}));
  EXPECT_EQ(Filed(index, 0xBB), (std::vector<CONNID>{4}));
  EXPECT_EQ(index.size(), 4u);

  // Filing again under the same identity changes nothing; a new identity moves it.
  index.File(&b, 20);
  EXPECT_EQ(Filed(index, 0xAA), (std::vector<CONNID>{3, 2, 1}));
  std::memset(b.config.m_mac, 0xBB, 6);
  index.File(&b, 20);
  EXPECT_EQ(Filed(index, 0xAA), (std::vector<CONNID>{3, 1}));
  EXPECT_EQ(Filed(index, 0xBB), (std::vector<CONNID>{4, 2}));
  EXPECT_EQ(index.size(), 4u);

  // Removed by where it was filed, even if its identity changed since.
  std::memset(c.config.m_mac, 0xCC, 6);
  index.Remove(&c);
  index.Remove(&c);  // twice: nothing more happens
  EXPECT_EQ(Filed(index, 0xAA), (std::vector<CONNID>{1}));
  EXPECT_TRUE(Filed(index, 0xCC).empty());
  index.Remove(&a);
  index.Remove(&b);
  index.Remove(&d);
  EXPECT_EQ(index.size(), 0u);
  EXPECT_TRUE(Filed(index, 0xAA).empty());
  EXPECT_TRUE(Filed(index, 0xBB).empty());

  S_DevicePair never = Device(9, 0xAA, 0);
  index.Remove(&never);
  EXPECT_EQ(index.size(), 0u);
}

// Random fleets of a few identities with tied accept clocks, unconfigured
// connections (never filed, all-zero identity) and devices that said one
// identity, were filed, then said another: for every device the search over
// the index's candidates must pick the same partner as the walk over all
// connections, and unpair the same matches in the same order.
TEST(IdentityIndex, SearchOverTheCandidatesChoosesAsTheWalkDoes) {
  std::mt19937 rng(20261215);
  for (int round = 0; round < 300; ++round) {
    const int count = 1 + static_cast<int>(rng() % 40);
    std::deque<S_DevicePair> records;  // stable addresses
    IdentityIndex index;
    // Walk order: a random permutation; the order key says where each is met.
    std::vector<CONNID> walk;
    for (int i = 0; i < count; ++i) {
      const CONNID id = 100 + i;
      const auto own = static_cast<std::uint8_t>(rng() % 4);
      const auto wanted = static_cast<std::uint8_t>(rng() % 4);
      S_DevicePair r{};
      r.m_connid = id;
      if (rng() % 5 != 0) r = Device(id, own, wanted);  // else unconfigured: all-zero identity
      r.m_accept_clock = static_cast<std::int64_t>(rng() % 4);  // 0 never wins; ties are common
      records.push_back(r);
      walk.push_back(id);
    }
    std::shuffle(walk.begin(), walk.end(), rng);
    auto lookup = [&](CONNID id) -> S_DevicePair* { return &records[id - 100]; };
    for (std::size_t place = 0; place < walk.size(); ++place) {
      S_DevicePair* r = lookup(walk[place]);
      // The walk meets walk[0] first: larger order first.
      if (r->m_configured) index.File(r, walk.size() - place);
    }
    // Some devices say a new identity that their handler has not filed yet:
    // the search must still only take records that name each other now.
    for (auto& r : records)
      if (r.m_configured && rng() % 10 == 0) std::memset(r.config.m_mac, static_cast<int>(rng() % 4), 6);

    for (auto& device : records) {
      if (!device.m_configured) continue;
      std::vector<CONNID> walk_matches, index_matches;
      // An unconfigured match (a device that wants the all-zero identity) is
      // never paired nor relaying, so unpairing it changes nothing: only the
      // walk meets it.
      S_DevicePair* by_walk = SearchPair(device, walk, lookup, [&](S_DevicePair& m) {
        if (m.m_configured) walk_matches.push_back(m.m_connid);
        else EXPECT_EQ(m.m_paired + m.m_relay, 0);
      });
      const std::vector<CONNID> candidates = index.Ids(device.config.m_pair_mac);
      S_DevicePair* by_index =
          SearchPair(device, candidates, lookup, [&](S_DevicePair& m) { index_matches.push_back(m.m_connid); });
      // A record whose new identity is not filed yet is the one case the
      // index may miss; it is missed only while its handler has not run.
      const bool unfiled_match = std::any_of(walk_matches.begin(), walk_matches.end(), [&](CONNID id) {
        const S_DevicePair& m = *lookup(id);
        return IdentityIndex::Key(m.config.m_mac) != (m.m_filed_key & ~(1ull << 63));
      });
      if (unfiled_match) continue;
      ASSERT_EQ(by_walk, by_index) << "round " << round << " device " << device.m_connid;
      ASSERT_EQ(walk_matches, index_matches) << "round " << round << " device " << device.m_connid;
    }
  }
}

}  // namespace
