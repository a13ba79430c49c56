/*
 * Works out a capped reconnect delay by repeated doubling: attempt 3 gives 1000 ms.
 */
#include "cluster/backoff.h"

namespace cluster {

std::int64_t ReconnectDelayMs(int attempt) {
  constexpr std::int64_t kFirst = 250;
  constexpr std::int64_t kMost = 4000;
  std::int64_t delay = kFirst;
  // Stopping at the cap keeps a huge attempt from overflowing; 1 or less gives 250.
  for (int i = 1; i < attempt && delay < kMost; ++i) delay *= 2;
  return delay < kMost ? delay : kMost;
}

}  // namespace cluster
