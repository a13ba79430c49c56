// A bound on the log lines one connection's bytes can cause: an allowance of
// lines per window of time. Past it, lines are only counted; the first line
// of a later window is preceded by one that says how many were suppressed.
// So a peer sending junk cannot fill the log or keep a processor writing it,
// while a device that behaves never comes near the allowance.
#pragma once

#include <cstdint>

#include "protocol/device_record.h"

inline constexpr std::int64_t kLogWindowSeconds = 10;
// A delay report to 39 servers writes 40 lines: a device may send two in a window.
inline constexpr std::uint32_t kLogLinesPerWindow = 100;
// Lines the messages of other servers (or whoever else is on the engine) cause, of one kind.
inline constexpr std::uint32_t kClusterLogLines = 10;

// True when a line may be written at `now` (seconds). `suppressed` is set to
// the lines suppressed before it that nobody has been told of yet (0 if none).
inline bool TakeLogLine(S_LogBudget& budget, std::int64_t now, std::uint32_t& suppressed,
                        std::uint32_t lines_per_window = kLogLinesPerWindow) {
  suppressed = 0;
  if (now - budget.m_window >= kLogWindowSeconds || now < budget.m_window) {
    budget.m_window = now;
    budget.m_lines = 0;
  }
  if (budget.m_lines >= lines_per_window) {
    ++budget.m_suppressed;
    return false;
  }
  ++budget.m_lines;
  suppressed = budget.m_suppressed;
  budget.m_suppressed = 0;
  return true;
}
