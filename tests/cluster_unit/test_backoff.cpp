/*
 * Pins the reconnect delay by attempt: 250 ms for attempts 0 and 1, then doubling to a cap of 4000
 * from 5 on.
 */
#include <gtest/gtest.h>

#include "cluster/backoff.h"

namespace {

TEST(ReconnectBackoff, DoublesFromAQuarterSecondUpToFourSeconds) {
  const std::pair<int, std::int64_t> cases[] = {{0, 250}, {1, 250}, {2, 500}, {3, 1000}, {4, 2000},
                                                {5, 4000}, {6, 4000}, {1000000, 4000}};
  for (const auto& [attempt, delay] : cases) EXPECT_EQ(cluster::ReconnectDelayMs(attempt), delay) << attempt;
}

}  // namespace
