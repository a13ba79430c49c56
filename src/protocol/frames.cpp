/*
 * Lays out outgoing frames at fixed offsets: start mark at 0, header at 4 to 6, payload from 7,
 * end mark right after it. The pair-address and switch-server builders fill their fields, checksum
 * them, encipher fields and checksum together, then add the end mark, so the marks and the header
 * stay in clear. Multi-byte numbers go out low byte first whatever the host's byte order.
 */
#include "protocol/frames.h"

#include <cstring>

#include "protocol/cipher.h"

namespace {
void PutU16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}
void PutU32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
}  // namespace

// The length leaves out both 4-byte marks. A 300-byte payload gives 303 (0x12F): byte 4 holds 0x2F
// and the remaining 1 lands in bit 5 of byte 6, so command 31 becomes 63. A length above 2047
// would lose its upper bits.
void WriteFrameHead(std::uint8_t* frame, std::uint8_t command, std::size_t frame_length) {
  std::memcpy(frame, "XTVO", 4);
  frame[4] = static_cast<std::uint8_t>(frame_length & 0xFF);
  frame[5] = 0;
  frame[6] = static_cast<std::uint8_t>((command & 0x1F) | (((frame_length >> 8) & 7) << 5));
}

void WriteFrameTail(std::uint8_t* at) { std::memcpy(at, "XRVO", 4); }

std::vector<std::uint8_t> BuildFrame(std::uint8_t command, const std::uint8_t* payload,
                                     std::size_t payload_length) {
  if (payload_length > kMaxEnvelopePayload) return {};
  std::vector<std::uint8_t> frame(payload_length + kEnvelopeOverhead);
  WriteFrameHead(frame.data(), command, payload_length + 3);
  // An empty payload may come with a null pointer, which memcpy must not be given even for 0
  // bytes.
  if (payload_length != 0) std::memcpy(frame.data() + 7, payload, payload_length);
  WriteFrameTail(frame.data() + 7 + payload_length);
  return frame;
}

std::array<std::uint8_t, kStatusFrameSize> BuildStatusFrame(E_DeviceStatus status) {
  std::array<std::uint8_t, kStatusFrameSize> frame{};
  WriteFrameHead(frame.data(), frameStatus, 4);
  frame[7] = static_cast<std::uint8_t>(status);
  WriteFrameTail(frame.data() + 8);
  return frame;
}

void CopyLanAddress(const S_DevicePair& record, S_PairAddress& out) {
  std::memcpy(out.m_local_ip, record.lanipp.m_local_ip, 16);
  out.m_local_port = record.lanipp.m_local_port;
}

std::array<std::uint8_t, kPairAddressFrameSize> BuildPairAddressFrame(const S_PairAddress& a,
                                                                      const S_PairAddress& b,
                                                                      std::uint32_t key) {
  std::array<std::uint8_t, kPairAddressFrameSize> frame{};
  std::uint8_t* f = frame.data();
  // 77 is 3 header bytes, two sides of 36 bytes and the 2-byte checksum.
  WriteFrameHead(f, frameRemoteAddr, 77);
  const S_PairAddress* sides[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    std::uint8_t* at = f + 7 + 36 * i;
    std::memcpy(at, sides[i]->m_public_ip, 16);
    PutU16(at + 16, sides[i]->m_public_port);
    std::memcpy(at + 18, sides[i]->m_local_ip, 16);
    PutU16(at + 34, sides[i]->m_local_port);
  }
  PutU16(f + 79, crc16(f + 7, 72));
  // Has to follow the checksum, since the 74 bytes are 72 of addresses plus those 2.
  orvex_encrypt(f + 7, 74, key);
  WriteFrameTail(f + 81);
  return frame;
}

std::array<std::uint8_t, kSwitchServerFrameSize> BuildSwitchServerFrame(const S_ServerTime& chosen,
                                                                        std::uint32_t key) {
  std::array<std::uint8_t, kSwitchServerFrameSize> frame{};
  std::uint8_t* f = frame.data();
  WriteFrameHead(f, frameSwitchServer, 25);
  PutU32(f + 7, chosen.delay_ms);
  std::memcpy(f + 11, chosen.m_ip, 16);
  PutU16(f + 27, crc16(f + 7, 20));
  orvex_encrypt(f + 7, 22, key);
  WriteFrameTail(f + 29);
  return frame;
}
