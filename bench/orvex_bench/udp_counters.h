// The kernel's own UDP loss counters, read from /proc: where a datagram that
// never arrived was dropped.
#pragma once

#include <cstdint>
#include <vector>

namespace bench {

// Sum of the "drops" column of /proc/net/udp and /proc/net/udp6 over the
// sockets bound on any of `ports` (a socket's drops count for its lifetime).
std::uint64_t UdpSocketDrops(const std::vector<std::uint16_t>& ports);
// Udp RcvbufErrors of /proc/net/snmp: every full receive buffer on the machine.
std::uint64_t UdpRcvbufErrors();

}  // namespace bench
