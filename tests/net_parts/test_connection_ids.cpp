// ConnectionIds: an id names one slot and generation and nothing else, and a
// table that keeps few generations refuses ids past them.
#include <gtest/gtest.h>

#include <set>

#include "net/connection_ids.h"
#include "net/server_common.h"

namespace {

using net::ConnectionIds;

TEST(ConnectionIds, EachSlotAndGenerationHasItsOwnIdAndComesBack) {
  const ConnectionIds ids(7, 4);
  std::set<CONNID> seen;
  for (std::uint64_t gen = 0; gen < 4; ++gen) {
    for (std::uint32_t slot = 0; slot < 7; ++slot) {
      const CONNID id = ids.Make(slot, gen);
      ASSERT_TRUE(ids.Valid(id)) << id;
      EXPECT_EQ(ids.SlotOf(id), slot);
      EXPECT_EQ(ids.GenerationOf(id), gen);
      EXPECT_TRUE(seen.insert(id).second) << "id " << id << " given twice";
    }
  }
}

TEST(ConnectionIds, IdsThatNameNothing) {
  struct Case {
    const char* what;
    ConnectionIds ids;
    CONNID id;
    bool valid;
  };
  const Case cases[] = {
      {"0 names nothing", ConnectionIds(8, 256), 0, false},
      {"an empty table names nothing", ConnectionIds(), 1, false},
      {"the last generation kept", ConnectionIds(8, 256), 255 * 8 + 8, true},
      {"one generation past the bound", ConnectionIds(8, 256), 256 * 8 + 1, false},
      {"no bound: a far generation", ConnectionIds(8, ConnectionIds::kAnyGeneration), (1ull << 40) * 8 + 3, true},
      {"the largest id without a bound", ConnectionIds(8, ConnectionIds::kAnyGeneration), ~0ull, true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ids.Valid(c.id), c.valid) << c.what;
}

// The UDP table's ids must stay below 2^32: its records keep 32-bit ids.
TEST(ConnectionIds, EightBitGenerationsOfTheLargestUdpTableFitIn32Bits) {
  const std::uint32_t capacity = net::kMaxConnections;
  const ConnectionIds ids(capacity, 256);
  EXPECT_LT(ids.Make(capacity - 1, 255), 1ull << 32);
}

}  // namespace
