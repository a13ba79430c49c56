// crc16 and the frame cipher; the deployment values.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "protocol/cipher.h"
#include "protocol/deployment.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes the characters without a terminating NUL, so the size is the text's own length.
Bytes FromText(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The seed fixes the contents, so a failure repeats with the same bytes on the next run. Each byte
// is the low eight bits of one draw.
Bytes RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

TEST(Crc16, CheckValues) {
  // A marker far above the length of the texts used here, and distinct from the 0 and negative
  // lengths that are cases in their own right.
  constexpr int kWhole = 1 << 30;
  struct Case {
    std::string text;
    int length;  // kWhole: the text's own length
    std::uint16_t expected;
  };
  const Case cases[] = {
      {"123456789", kWhole, 0xBB3D},
      {"abc", kWhole, 0x9738},
      {"", kWhole, 0x0000},
      {"abc", 0, 0x0000},
      {"abc", -1, 0x0000},
      {"abc", -5, 0x0000},
      {"a", kWhole, 0xE8C1},  // CRC-16/ARC of "a"
  };
  for (const auto& c : cases) {
    Bytes data = FromText(c.text);
    int len = c.length == kWhole ? static_cast<int>(data.size()) : c.length;
    EXPECT_EQ(crc16(data.data(), len), c.expected) << "'" << c.text << "' length " << len;
  }
  // With no bytes to cover the result is the starting value 0, even for a null pointer.
  EXPECT_EQ(crc16(nullptr, 0), 0);
  EXPECT_EQ(crc16(nullptr, -1), 0);
}

// Same result as a bit-by-bit reference over random buffers.
TEST(Crc16, MatchesBitwiseReference) {
  auto reference = [](const Bytes& d) {
    std::uint16_t crc = 0;
    for (auto b : d) {
      crc ^= b;
      // The low bit goes first, with the polynomial in its reflected form 0xA001. A single byte
      // 0x01 gives 0xA001 after one step, 0xF001 after two and 0xC0C1 after all eight.
      for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
  };
  // n is both length and seed, so the lengths 0, 7, 14 up to 294 each get different contents, and
  // odd and even lengths alternate.
  for (unsigned n = 0; n < 300; n += 7) {
    Bytes d = RandomBytes(n, n);
    EXPECT_EQ(crc16(d.data(), static_cast<int>(d.size())), reference(d)) << n;
  }
}

TEST(Deployment, DefaultsAreTheDesignValues) {
  EXPECT_EQ(deployment::kDefaultFrameKey, 0x3C6EF372u);
  EXPECT_EQ(deployment::FrameKey(), deployment::kDefaultFrameKey);
  const std::uint8_t* t = deployment::FrameTable();
  // Compares the pointers, not the contents: the default table itself has to be the one in use.
  EXPECT_EQ(t, deployment::kDefaultFrameTable);
  // AES S-box spot checks and it is a permutation.
  EXPECT_EQ(t[0x00], 0x63);
  EXPECT_EQ(t[0x01], 0x7c);
  EXPECT_EQ(t[0x53], 0xed);
  EXPECT_EQ(t[0xff], 0x16);
  bool seen[256] = {};
  for (int i = 0; i < 256; ++i) seen[t[i]] = true;
  // 256 entries that reach all 256 values leave no room for a repeated one.
  for (int i = 0; i < 256; ++i) EXPECT_TRUE(seen[i]) << i;
}

TEST(Cipher, RoundTripOnShortAndLongLengths) {
  const std::uint32_t key = deployment::FrameKey();
  // The short lengths cover zero to four whole words with and without an odd byte. 23, 24 and 74
  // are the enciphered lengths of the config, lanipp and pair address frames.
  std::vector<std::size_t> lengths = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 23, 24, 74, 4096, 65537};
  for (std::size_t n : lengths) {
    Bytes plain = RandomBytes(n, static_cast<unsigned>(n) + 11);
    Bytes data = plain;
    std::uint32_t s_enc = orvex_encrypt(data.data(), data.size(), key);
    // Below two bytes there is no whole word to encipher, so the data would still equal the plain
    // bytes.
    if (n >= 2) {
      EXPECT_NE(data, plain) << n;
    }
    std::uint32_t s_dec = orvex_decrypt(data.data(), data.size(), key);
    EXPECT_EQ(data, plain) << n;
    EXPECT_EQ(s_enc, s_dec) << "both directions chain on the enciphered words, length " << n;
  }
}

TEST(Cipher, LengthBelowTwoChangesNothingAndReturnsKey) {
  for (std::uint64_t n : {0ull, 1ull}) {
    // Both bytes are checked afterwards, so a write past the given length of 0 or 1 would show as
    // well.
    std::uint8_t b[2] = {0xAB, 0xCD};
    EXPECT_EQ(orvex_encrypt(b, n, 0x12345678u), 0x12345678u);
    EXPECT_EQ(orvex_decrypt(b, n, 0x12345678u), 0x12345678u);
    EXPECT_EQ(b[0], 0xAB);
    EXPECT_EQ(b[1], 0xCD);
  }
}

TEST(Cipher, WrongKeyDoesNotRestore) {
  const std::uint32_t key = deployment::FrameKey();
  for (std::size_t n : {2u, 8u, 23u, 74u, 1000u}) {
    Bytes plain = RandomBytes(n, static_cast<unsigned>(n));
    Bytes data = plain;
    orvex_encrypt(data.data(), data.size(), key);
    // The first four keys differ from the right one by a single bit, each in another of the four
    // key bytes, so a cipher that ignored one of these bytes would fail here. The last is the zero
    // key.
    for (std::uint32_t wrong : {key ^ 1u, key ^ 0x100u, key ^ 0x10000u, key ^ 0x1000000u, 0u}) {
      Bytes d = data;
      orvex_decrypt(d.data(), d.size(), wrong);
      EXPECT_NE(d, plain) << "length " << n << " key " << std::hex << wrong;
    }
  }
}

TEST(Cipher, OddTrailingByteUntouched) {
  const std::uint32_t key = deployment::FrameKey();
  for (std::size_t n : {1u, 3u, 5u, 7u, 9u, 23u, 1001u}) {
    Bytes plain = RandomBytes(n, 99);
    Bytes data = plain;
    orvex_encrypt(data.data(), data.size(), key);
    // Words are two bytes, so with 23 bytes the first 22 are enciphered in 11 words and the last
    // travels in clear.
    EXPECT_EQ(data.back(), plain.back()) << n;
    orvex_decrypt(data.data(), data.size(), key);
    EXPECT_EQ(data, plain);
    // Deciphering garbage leaves the odd byte alone too.
    Bytes g = RandomBytes(n, 5);
    std::uint8_t last = g.back();
    orvex_decrypt(g.data(), g.size(), key);
    EXPECT_EQ(g.back(), last);
  }
}

// Changing plain word i changes its own enciphered word and never an earlier one.
TEST(Cipher, ChainingNeverChangesAnEarlierWord) {
  const std::uint32_t key = deployment::FrameKey();
  const std::size_t n = 40;
  Bytes plain = RandomBytes(n, 3);
  Bytes base = plain;
  orvex_encrypt(base.data(), n, key);
  for (std::size_t word = 0; word < n / 2; ++word) {
    for (int which = 0; which < 2; ++which) {
      Bytes p = plain;
      // Changes one byte of the word: word 3 with which 1 is byte 7, after which bytes 0 to 5 must
      // be as before.
      p[2 * word + which] ^= 0x5A;
      orvex_encrypt(p.data(), n, key);
      for (std::size_t j = 0; j < 2 * word; ++j) EXPECT_EQ(p[j], base[j]) << "word " << word << " byte " << j;
      // One changed byte of the two is enough. Later words may change through the chaining and are
      // not checked.
      EXPECT_TRUE(p[2 * word] != base[2 * word] || p[2 * word + 1] != base[2 * word + 1]) << word;
    }
  }
}

// A known answer for the default key and table, computed by hand from the cipher's
// four steps for the first word, so that an implementation that swaps two fails.
TEST(Cipher, FirstWordIsEncipheredInTheFourStepsInOrder) {
  const std::uint8_t* t = deployment::kDefaultFrameTable;
  const std::uint32_t key = 0x3C6EF372;
  std::uint8_t lo = 0x12, hi = 0x34;
  // Each step uses the byte the step before has just changed, so the order matters. The key bytes
  // are taken from the lowest up: 0x72, 0xF3, 0x6E, 0x3C.
  hi ^= t[lo ^ 0x72];
  lo ^= t[hi ^ 0xF3];
  hi ^= t[lo ^ 0x6E];
  lo ^= t[hi ^ 0x3C];
  std::uint8_t data[3] = {0x12, 0x34, 0x77};
  std::uint32_t s = orvex_encrypt(data, 3, key);
  EXPECT_EQ(data[0], lo);
  EXPECT_EQ(data[1], hi);
  EXPECT_EQ(data[2], 0x77);
  // The returned state is the key with the enciphered word mixed into its low 16 bits. The odd
  // third byte adds nothing to it.
  EXPECT_EQ(s, key ^ (static_cast<std::uint32_t>(hi) << 8 | lo));
}

}  // namespace
