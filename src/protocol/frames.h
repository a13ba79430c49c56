// Server-to-device frames: the common envelope and the three frames
// the device services build themselves. Pure builders: bytes in, bytes out, no
// socket. The TCP and UDP services send exactly what these return.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/deployment.h"
#include "protocol/device_record.h"

// Command codes of server-to-device frames (bits 0 to 4 of byte 6).
enum E_FrameCommand : std::uint8_t {
  frameRemoteAddr = 27,
  frameSwitchServer = 28,
  framePing = 29,
  frameServerList = 30,
  frameStatus = 31,
};

inline constexpr std::size_t kStatusFrameSize = 12;
inline constexpr std::size_t kPairAddressFrameSize = 85;
inline constexpr std::size_t kSwitchServerFrameSize = 33;
inline constexpr std::size_t kEnvelopeOverhead = 11;     // "XTVO", 3 header bytes, "XRVO"
inline constexpr std::size_t kMaxEnvelopePayload = 2044;  // L = payload + 3 must fit in 11 bits

// Writes the start mark and the 3 header bytes for frame length L (the header
// bytes plus the payload): L % 256, 0, command | (L / 256) << 5.
void WriteFrameHead(std::uint8_t* frame, std::uint8_t command, std::size_t frame_length);
// Writes the end mark "XRVO" at `at`.
void WriteFrameTail(std::uint8_t* at);

// The whole envelope around `payload` (copied as given: checksum and cipher
// are the caller's). Empty when the payload is longer than kMaxEnvelopePayload.
std::vector<std::uint8_t> BuildFrame(std::uint8_t command, const std::uint8_t* payload,
                                     std::size_t payload_length);

// Status notification: "XTVO", 4, 0, 31, status, "XRVO". In clear, no checksum.
std::array<std::uint8_t, kStatusFrameSize> BuildStatusFrame(E_DeviceStatus status);

// One side of a pair-address frame.
struct S_PairAddress {
  char m_public_ip[16];        // peer address of the connection as text, zero bytes after it
  std::uint16_t m_public_port;  // peer port
  char m_local_ip[16];         // the 16 bytes of lanipp.m_local_ip
  std::uint16_t m_local_port;  // lanipp.m_local_port
};

// The LAN half of S_PairAddress from a device record (zero when the device
// never sent a valid "lanipp:" frame). The public half is left as it was.
void CopyLanAddress(const S_DevicePair& record, S_PairAddress& out);

// Pair addresses: A's addresses first, then B's, crc16 of bytes 7..78 at 79,
// bytes 7..80 enciphered with `key`.
std::array<std::uint8_t, kPairAddressFrameSize> BuildPairAddressFrame(
    const S_PairAddress& a, const S_PairAddress& b, std::uint32_t key = deployment::FrameKey());

// Switch-server advice: the chosen S_ServerTime packed as in "iptime:" (u32
// delay, 16 bytes of address), crc16 of bytes 7..26 at 27, bytes 7..28 enciphered.
std::array<std::uint8_t, kSwitchServerFrameSize> BuildSwitchServerFrame(
    const S_ServerTime& chosen, std::uint32_t key = deployment::FrameKey());
