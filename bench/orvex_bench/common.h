// Shared pieces of orvex_bench: clock, statistics, what /proc says about the
// service, identities, loopback source addresses, and the result records.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using Mac = std::array<std::uint8_t, 6>;

inline double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
inline double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// q in [0, 1]; nearest rank on a copy. NaN for an empty sample.
double Percentile(std::vector<double> sample, double q);
double Median(std::vector<double> sample);

// What the service looks like from /proc; -1 when unknown (no --pid, or gone).
long RssKiB(pid_t pid);
double CpuSeconds(pid_t pid);
// Waits until the service has been quiet (under 5 % of one core over 200 ms),
// at most `limit`, so one phase's backlog is not billed to the next.
void WaitQuiet(pid_t pid, std::chrono::milliseconds limit);

// The service's own count of open connections of one transport, from the last
// "total online device" line of its log (found through /proc/<pid>/fd); -1
// when there is no log. A check that the clean-up of a run reached the
// service, not a measurement.
long ServiceOnline(pid_t pid, bool udp);

// Soft open-file limit raised to the hard limit; returns the new soft limit.
unsigned long RaiseOpenFileLimit();

// Identities unique to this run (random run tag), so nothing a previous run
// left in the service can pair with or clear them. `role` separates groups.
Mac DeviceMac(std::uint8_t role, std::uint32_t index);
void SetRunTag(std::uint16_t tag);

// The a-th spread loopback address, 127.16.0.1 upwards, skipping .0 and .255
// bytes, in network order. Every 127/8 address is local on Linux.
in_addr SpreadAddress(std::uint32_t a);
in_addr ParseHost(const std::string& host);

// One measured figure set of one scenario run.
struct Result {
  std::string scenario;
  std::string transport;
  std::vector<std::pair<std::string, double>> params;
  std::vector<std::pair<std::string, double>> values;
  std::string note;

  void Param(const std::string& k, double v) { params.emplace_back(k, v); }
  void Set(const std::string& k, double v) { values.emplace_back(k, v); }
  double Get(const std::string& k, double fallback = -1) const;
  std::string Key() const;  // scenario, transport and params: runs with one key are repeats
};

// Progress lines on stderr, so stdout holds only the table or the JSON.
void Progress(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace bench
