/*
 * Builds the frames a device sends and takes apart those the server sends back. A device frame is
 * a 7-byte tag in clear followed by a body; the checksum is taken over the plain bytes, tag
 * included, and only then is everything after the tag encrypted. The parsers go the other way:
 * envelope, command and size first, then decryption of a copy, then the checksum, and only then
 * the fields. Any mismatch, a wrong key among them, ends in nullopt.
 */
#include "support/device_frames.h"

#include <algorithm>
#include <cstring>

#include "protocol/cipher.h"

namespace testsupport {
namespace {

// Low byte first: 0x1234 is stored as 34 12.
void PutU16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}
std::uint16_t GetU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
// shifted into the sign bit.
std::uint32_t GetU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
// Pads with zeros and cuts what is too long. Text that fills the width has no terminator, which is
// why GetText also stops at the width.
void PutText(std::uint8_t* at, const std::string& text, std::size_t width) {
  std::memset(at, 0, width);
  std::memcpy(at, text.data(), std::min(text.size(), width));
}
std::string GetText(const std::uint8_t* at, std::size_t width) {
  std::size_t n = 0;
  while (n < width && at[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(at), n);
}
Bytes Tag(const char* t) { return Bytes(t, t + 7); }

}  // namespace

// Bytes 7 to 10 stay zero; the fields fill 11 to 27 and the checksum 28 and 29. It must be written
// after all fields and before the encryption, which covers it too (30 - 7 = 23 bytes).
Bytes ConfigFrame(const Mac& mac, const Mac& pair_mac, bool need_reconfig, const std::string& device_kind,
                  std::uint32_t key) {
  Bytes f(30, 0);
  std::memcpy(f.data(), "config:", 7);
  std::memcpy(f.data() + 11, mac.data(), 6);
  f[17] = need_reconfig ? 1 : 0;
  std::memcpy(f.data() + 18, pair_mac.data(), 6);
  PutText(f.data() + 24, device_kind, 4);
  PutU16(f.data() + 28, crc16(f.data(), 28));
  orvex_encrypt(f.data() + 7, 23, key);
  return f;
}

Bytes LanippFrame(const std::string& local_ip, std::uint16_t local_port, std::uint32_t key) {
  Bytes f(31, 0);
  std::memcpy(f.data(), "lanipp:", 7);
  PutText(f.data() + 11, local_ip, 16);
  PutU16(f.data() + 27, local_port);
  PutU16(f.data() + 29, crc16(f.data(), 29));
  orvex_encrypt(f.data() + 7, 24, key);
  return f;
}

// The announced count is written as given, so a frame can claim more or fewer entries than it
// carries; its size follows the real ones. Two entries give 51 bytes: entries at 9 and 29,
// checksum at 49.
Bytes IpTimeFrameAnnouncing(std::uint16_t announced_count, const std::vector<DelayEntry>& entries,
                            std::uint32_t key) {
  const std::size_t n = entries.size();
  Bytes f(20 * n + 11, 0);
  std::memcpy(f.data(), "iptime:", 7);
  PutU16(f.data() + 7, announced_count);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t* at = f.data() + 9 + 20 * i;
    for (int b = 0; b < 4; ++b) at[b] = static_cast<std::uint8_t>(entries[i].delay_ms >> (8 * b));
    PutText(at + 4, entries[i].ip, 16);
  }
  PutU16(f.data() + f.size() - 2, crc16(f.data(), static_cast<int>(f.size() - 2)));
  orvex_encrypt(f.data() + 7, f.size() - 7, key);
  return f;
}

Bytes IpTimeFrame(const std::vector<DelayEntry>& entries, std::uint32_t key) {
  return IpTimeFrameAnnouncing(static_cast<std::uint16_t>(entries.size()), entries, key);
}

Bytes IpListTag() { return Tag("iplist:"); }
Bytes IpPingTag() { return Tag("ipping:"); }
Bytes IpPortTag() { return Tag("ipport:"); }
Bytes BridgeTag() { return Tag("bridge:"); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The smallest frame is 4 + 3 + 4 = 11 bytes. The length leaves out the two marks, so it must be
// the size less 8: a 12-byte frame says 4.
std::optional<FrameHeader> ParseEnvelope(const Bytes& frame) {
  if (frame.size() < 11) return std::nullopt;
  if (std::memcmp(frame.data(), "XTVO", 4) != 0) return std::nullopt;
  if (std::memcmp(frame.data() + frame.size() - 4, "XRVO", 4) != 0) return std::nullopt;
  if (frame[5] != 0) return std::nullopt;
  FrameHeader h;
  h.length = static_cast<std::size_t>(frame[4]) | static_cast<std::size_t>(frame[6] >> 5) << 8;
  h.command = static_cast<std::uint8_t>(frame[6] & 0x1F);
  if (h.length + 8 != frame.size()) return std::nullopt;
  return h;
}

std::optional<int> ParseStatusFrame(const Bytes& frame) {
  auto h = ParseEnvelope(frame);
  if (!h || h->command != 31 || frame.size() != 12) return std::nullopt;
  // The single payload byte, sent neither encrypted nor with a checksum.
  return frame[7];
}

std::optional<PairAddress> ParsePairAddressFrame(const Bytes& frame, std::uint32_t key) {
  auto h = ParseEnvelope(frame);
  if (!h || h->command != 27 || frame.size() != 85) return std::nullopt;
  Bytes f = frame;
  // 74 bytes are two sides of 36 and the checksum, at 7, 43 and 79. Here the checksum covers the
  // payload alone, not the header before it.
  orvex_decrypt(f.data() + 7, 74, key);
  if (crc16(f.data() + 7, 72) != GetU16(f.data() + 79)) return std::nullopt;
  PairAddress out;
  PairAddressSide* sides[2] = {&out.a, &out.b};
  for (int i = 0; i < 2; ++i) {
    const std::uint8_t* at = f.data() + 7 + 36 * i;
    sides[i]->public_ip = GetText(at, 16);
    sides[i]->public_port = GetU16(at + 16);
    sides[i]->lan_ip = GetText(at + 18, 16);
    sides[i]->lan_port = GetU16(at + 34);
  }
  return out;
}

std::optional<DelayEntry> ParseSwitchServerFrame(const Bytes& frame, std::uint32_t key) {
  auto h = ParseEnvelope(frame);
  if (!h || h->command != 28 || frame.size() != 33) return std::nullopt;
  Bytes f = frame;
  // 22 bytes: a 4-byte delay, 16 of address text and the checksum at 27.
  orvex_decrypt(f.data() + 7, 22, key);
  if (crc16(f.data() + 7, 20) != GetU16(f.data() + 27)) return std::nullopt;
  return DelayEntry{GetU32(f.data() + 7), GetText(f.data() + 11, 16)};
}

}  // namespace testsupport
