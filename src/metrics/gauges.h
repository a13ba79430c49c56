// Gauges: what a device service reports of its live connections when the
// endpoint is scraped. Header only, like the counters.
#pragma once

#include <cstdint>

namespace metrics {

struct Gauges {
  std::uint64_t connections = 0;  // connections holding a device record
  std::uint64_t configured = 0;   // ... whose device has announced its identity
  std::uint64_t paired = 0;       // ... paired with their partner
  std::uint64_t relaying = 0;     // ... paired and relaying
  std::uint64_t remote_pairs = 0;  // ... paired with a partner on another server
};

class GaugeSource {
 public:
  virtual Gauges ReadGauges() = 0;

 protected:
  ~GaugeSource() = default;
};

}  // namespace metrics
