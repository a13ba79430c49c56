/*
 * Reads UDP loss counts out of the text tables the kernel keeps under /proc. One path adds up a
 * per-socket column for chosen ports, over the IPv4 and IPv6 tables; the other picks one
 * machine-wide counter by its name. Nothing is kept between calls, and a table that can't be
 * opened counts as 0, the same as no loss.
 */
#include "orvex_bench/udp_counters.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {
namespace {

// One row of /proc/net/udp: the local port and the drops, the last column.
bool ParseRow(const std::string& line, std::uint16_t& port, std::uint64_t& drops) {
  std::istringstream in(line);
  std::string slot, local, field, last;
  if (!(in >> slot >> local)) return false;
  const auto colon = local.rfind(':');
  if (colon == std::string::npos) return false;
  while (in >> field) last = field;
  if (last.empty()) return false;
  // The port is hexadecimal after the colon: a local address ending in ":0D08" gives 13 * 256 + 8
  // = 3336.
  port = static_cast<std::uint16_t>(std::strtoul(local.c_str() + colon + 1, nullptr, 16));
  drops = std::strtoull(last.c_str(), nullptr, 10);
  return true;
}

std::uint64_t DropsIn(const char* path, const std::vector<std::uint16_t>& ports) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // the header
  std::uint64_t sum = 0;
  while (std::getline(in, line)) {
    std::uint16_t port = 0;
    std::uint64_t drops = 0;
    if (ParseRow(line, port, drops) && std::find(ports.begin(), ports.end(), port) != ports.end()) sum += drops;
  }
  return sum;
}

}  // namespace

std::uint64_t UdpSocketDrops(const std::vector<std::uint16_t>& ports) {
  if (ports.empty()) return 0;
  return DropsIn("/proc/net/udp", ports) + DropsIn("/proc/net/udp6", ports);
}

std::uint64_t UdpRcvbufErrors() {
  std::ifstream in("/proc/net/snmp");
  std::string names, values;
  // Two "Udp:" lines: the names, then the values.
  while (std::getline(in, names)) {
    if (names.rfind("Udp:", 0) != 0) continue;
    if (!std::getline(in, values)) return 0;
    std::istringstream n(names), v(values);
    std::string name, value;
    // Both lines start with "Udp:", so that token pairs with itself and each later name meets the
    // value in the same position.
    while (n >> name && v >> value)
      if (name == "RcvbufErrors") return std::strtoull(value.c_str(), nullptr, 10);
    return 0;
  }
  return 0;
}

}  // namespace bench
