// Frames as a device builds them (device to service), and parsers for the
// frames the service sends. Used by the tests and the benchmarks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/deployment.h"

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;
using Mac = std::array<std::uint8_t, 6>;

// ---- Device to service ----

// "config:" (30 bytes): crc16 of bytes 0..27 at 28, bytes 7..29 enciphered.
// `device_kind` is cut or zero-padded to 4 bytes ("RWVO" for that role).
Bytes ConfigFrame(const Mac& mac, const Mac& pair_mac, bool need_reconfig = false,
                  const std::string& device_kind = "", std::uint32_t key = deployment::FrameKey());

// "lanipp:" (31 bytes): LAN address text (at most 16 bytes, zero-padded) and port.
Bytes LanippFrame(const std::string& local_ip, std::uint16_t local_port,
                  std::uint32_t key = deployment::FrameKey());

struct DelayEntry {
  std::uint32_t delay_ms;
  std::string ip;  // at most 16 bytes, zero-padded
};

// A well-formed "iptime:" for N = entries.size(): 20 x N + 11 bytes, n = N.
Bytes IpTimeFrame(const std::vector<DelayEntry>& entries, std::uint32_t key = deployment::FrameKey());
// The same layout (entries.size() entries, checksum over everything but the
// last two bytes) but announcing `announced_count` in the count field.
Bytes IpTimeFrameAnnouncing(std::uint16_t announced_count, const std::vector<DelayEntry>& entries,
                            std::uint32_t key = deployment::FrameKey());

// The bare 7-byte tags.
Bytes IpListTag();  // "iplist:"
Bytes IpPingTag();  // "ipping:"
Bytes IpPortTag();  // "ipport:"
Bytes BridgeTag();  // "bridge:"

Bytes Concat(std::initializer_list<Bytes> parts);

// ---- Service to device ----

struct FrameHeader {
  std::size_t length;   // L: header bytes + payload
  std::uint8_t command;  // bits 0..4 of byte 6
};
// The envelope of a whole frame: marks present and L + 8 == frame size.
std::optional<FrameHeader> ParseEnvelope(const Bytes& frame);

// The status of a 12-byte status frame (command 31).
std::optional<int> ParseStatusFrame(const Bytes& frame);

struct PairAddressSide {
  std::string public_ip;  // up to the first NUL
  std::uint16_t public_port = 0;
  std::string lan_ip;
  std::uint16_t lan_port = 0;
};
struct PairAddress {
  PairAddressSide a, b;
};
// An 85-byte pair-address frame (command 27), deciphered; nullopt when the
// envelope, the header or the checksum is wrong.
std::optional<PairAddress> ParsePairAddressFrame(const Bytes& frame, std::uint32_t key = deployment::FrameKey());

// A 33-byte switch-server frame (command 28), deciphered and checked.
std::optional<DelayEntry> ParseSwitchServerFrame(const Bytes& frame, std::uint32_t key = deployment::FrameKey());

}  // namespace testsupport
