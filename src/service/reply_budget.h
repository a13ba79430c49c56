// Reply bytes the service may send to sources that have not proven who they
// are: token buckets per IPv4 address and per /24 prefix, as DNS servers
// limit their response rates. A datagram's source address can be forged, so
// without a bound a stranger could have the service send a victim far more
// than the stranger sent. A device's start (a server list and a few pings)
// fits the bursts with room to spare.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

struct S_ReplyRates {
  double address_bytes_per_second = 4096;
  double address_burst = 8192;
  double prefix_bytes_per_second = 16384;
  double prefix_burst = 32768;
};

class ReplyBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReplyBudget(S_ReplyRates rates = {}) : rates_(rates) {}

  // Takes `bytes` from the buckets of `address` (host order) and of its /24;
  // false, taking nothing, when either has too few.
  bool Take(std::uint32_t address, std::size_t bytes, Clock::time_point now);
  std::size_t tracked() const;

 private:
  struct Bucket {
    double tokens;
    Clock::time_point at;
  };
  static double Refilled(const Bucket& b, double rate, double burst, Clock::time_point now);
  // A bucket that has filled up again says nothing a new one would not: when
  // the maps grow past a bound, those are forgotten.
  void Prune(Clock::time_point now);

  S_ReplyRates rates_;
  mutable std::mutex mu_;
  std::unordered_map<std::uint32_t, Bucket> addresses_;
  std::unordered_map<std::uint32_t, Bucket> prefixes_;
  Clock::time_point pruned_{};
};

// The IPv4 address of dotted text ("192.0.2.7"), host order; nullopt otherwise.
std::optional<std::uint32_t> ParseIPv4(const char* text);
