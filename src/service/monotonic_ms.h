// The clock the service measures silences and relay stalls with.
#pragma once

#include <chrono>
#include <cstdint>

// Milliseconds of the monotonic clock.
inline std::int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
