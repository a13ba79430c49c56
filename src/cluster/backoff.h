// How long the engine connection waits before its next attempt.
#pragma once

#include <cstdint>

namespace cluster {

// Doubles from 250 ms with each failed attempt (1, 2, ...) up to 4 s: an engine
// that is back is found again within seconds, one that stays away costs a
// connection attempt every few seconds.
std::int64_t ReconnectDelayMs(int attempt);

}  // namespace cluster
