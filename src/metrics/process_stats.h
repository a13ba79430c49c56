// The process's own figures, as every Prometheus client library exports them:
// CPU time, memory, descriptors and the start time, read from /proc.
#pragma once

#include <cstdint>
#include <string>

namespace metrics {

struct S_ProcessStats {
  double cpu_seconds = 0;             // user and system time
  std::uint64_t resident_bytes = 0;
  std::uint64_t virtual_bytes = 0;
  std::uint64_t open_fds = 0;
  std::uint64_t max_fds = 0;          // the soft limit
  double start_time_seconds = 0;      // since the epoch
};

// From /proc/self; false (and zeros) when it cannot be read. `proc` names
// the proc file system's root (tests give a copy of their own).
bool ReadProcessStats(S_ProcessStats& out, const std::string& proc = "/proc");

// The version and commit this executable was built from.
const char* BuildVersion();
const char* BuildCommit();

}  // namespace metrics
