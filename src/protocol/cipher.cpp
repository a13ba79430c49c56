/*
 * Computes a table-driven checksum and runs a keyed cipher over byte pairs in place. Each of the
 * cipher's four steps XORs one byte of the pair with a table entry picked by the other byte and a
 * state byte, so decryption undoes them in reverse order with the same table, whatever its
 * contents. Both directions fold the enciphered word into the state, which keeps them in step.
 */
#include "protocol/cipher.h"

#include <array>

#include "protocol/deployment.h"

namespace {
// Table-driven CRC-16/ARC (right-shifting form of 0x8005 is 0xA001).
constexpr std::array<std::uint16_t, 256> MakeCrcTable() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t c = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ 0xA001) : static_cast<std::uint16_t>(c >> 1);
    table[i] = c;
  }
  return table;
}
constexpr std::array<std::uint16_t, 256> kCrcTable = MakeCrcTable();
}  // namespace

std::uint16_t crc16(const std::uint8_t* data, int length) {
  std::uint16_t crc = 0;
  for (int i = 0; i < length; ++i) {
    // For a first byte of 0x01 the index is 1 and the checksum becomes kCrcTable[1], 0xC0C1.
    crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ data[i]) & 0xFF]);
  }
  return crc;
}

std::uint32_t orvex_encrypt(std::uint8_t* data, std::uint64_t length, std::uint32_t key) {
  const std::uint8_t* t = deployment::FrameTable();
  std::uint32_t s = key;
  // Adding to i instead of subtracting from length keeps a length of 0 from wrapping.
  for (std::uint64_t i = 0; i + 1 < length; i += 2) {
    const std::uint8_t s0 = static_cast<std::uint8_t>(s), s1 = static_cast<std::uint8_t>(s >> 8),
                       s2 = static_cast<std::uint8_t>(s >> 16), s3 = static_cast<std::uint8_t>(s >> 24);
    std::uint8_t lo = data[i], hi = data[i + 1];
    hi ^= t[lo ^ s0];
    lo ^= t[hi ^ s1];
    hi ^= t[lo ^ s2];
    lo ^= t[hi ^ s3];
    data[i] = lo;
    data[i + 1] = hi;
    // Only the low 16 bits change, so s2 and s3 stay the key's upper two bytes for every word.
    s ^= static_cast<std::uint32_t>(hi) << 8 | lo;
  }
  return s;
}

std::uint32_t orvex_decrypt(std::uint8_t* data, std::uint64_t length, std::uint32_t key) {
  const std::uint8_t* t = deployment::FrameTable();
  std::uint32_t s = key;
  for (std::uint64_t i = 0; i + 1 < length; i += 2) {
    const std::uint8_t s0 = static_cast<std::uint8_t>(s), s1 = static_cast<std::uint8_t>(s >> 8),
                       s2 = static_cast<std::uint8_t>(s >> 16), s3 = static_cast<std::uint8_t>(s >> 24);
    std::uint8_t lo = data[i], hi = data[i + 1];
    // Taken before the steps overwrite the pair, because the state chains on the enciphered word.
    const std::uint32_t w = static_cast<std::uint32_t>(hi) << 8 | lo;
    lo ^= t[hi ^ s3];
    hi ^= t[lo ^ s2];
    lo ^= t[hi ^ s1];
    hi ^= t[lo ^ s0];
    data[i] = lo;
    data[i + 1] = hi;
    s ^= w;
  }
  return s;
}
