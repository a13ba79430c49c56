// The envelope and the three service-built frames.
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/cipher.h"
#include "protocol/frames.h"
#include "support/device_frames.h"

namespace {

using testsupport::Bytes;

// Takes ints so that characters, numbers and variables can stand in one list without narrowing
// errors; each is cut to its low byte.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

TEST(StatusFrame, ExactBytesForEachStatus) {
  struct Case {
    E_DeviceStatus status;
    int byte7;
  };
  const Case cases[] = {{devDisconnected, 0}, {devConnect, 1}, {devRelay, 2}, {devNeedReinitial, 4}};
  for (const auto& c : cases) {
    auto f = BuildStatusFrame(c.status);
    Bytes got(f.begin(), f.end());
    // The length byte is 4 for a payload of one byte, since the length counts the payload plus 3.
    // The status itself is byte 7, the first after the header.
    EXPECT_EQ(got, B({'X', 'T', 'V', 'O', 4, 0, 31, c.byte7, 'X', 'R', 'V', 'O'})) << c.status;
    EXPECT_EQ(testsupport::ParseStatusFrame(got), c.byte7);
  }
}

// The length has 11 bits: the low eight are in byte 4 and the high three in the top bits of byte
// 6, above a five-bit command. For a payload of 1252, L = 1255 = 0x4E7, so byte 4 is 0xE7 and byte
// 6 is 4 << 5 | 0x1E = 0x9E.
TEST(Envelope, HeaderCarriesLengthAndCommand) {
  struct Case {
    std::size_t payload;
    std::uint8_t command;
    int byte4, byte6;
  };
  const Case cases[] = {
      {0, framePing, 3, 29},           // the ping reply: L = 3
      {1, frameStatus, 4, 31},
      {164, frameServerList, 0xA7, 0x1E},  // 5 servers: L = 167
      {1252, frameServerList, 0xE7, 0x9E},  // 39 servers: L = 1255
      {2044, frameServerList, 0xFF, 0xFE},  // largest L = 2047
  };
  for (const auto& c : cases) {
    Bytes payload(c.payload, 0xAB);
    Bytes f = BuildFrame(c.command, payload.data(), payload.size());
    // Around the payload stand 7 header bytes and the 4-byte end mark.
    ASSERT_EQ(f.size(), c.payload + 11);
    EXPECT_EQ(std::memcmp(f.data(), "XTVO", 4), 0);
    EXPECT_EQ(f[4], c.byte4) << c.payload;
    EXPECT_EQ(f[5], 0);
    EXPECT_EQ(f[6], c.byte6) << c.payload;
    EXPECT_EQ(std::memcmp(f.data() + f.size() - 4, "XRVO", 4), 0);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), f.begin() + 7));
    auto h = testsupport::ParseEnvelope(f);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->length, c.payload + 3);
    EXPECT_EQ(h->command, c.command);
  }
  // A payload of 2045 would need L = 2048, which no longer fits in 11 bits, so the result is an
  // empty frame.
  EXPECT_TRUE(BuildFrame(frameServerList, nullptr, 2045).empty());
}

S_PairAddress Side(const char* pub, std::uint16_t pub_port, const char* lan, std::uint16_t lan_port) {
  S_PairAddress s{};
  // strncpy fills the rest of the 16 bytes with zeros, but a text of 16 characters or more would
  // be left without a NUL.
  std::strncpy(s.m_public_ip, pub, 16);
  s.m_public_port = pub_port;
  std::strncpy(s.m_local_ip, lan, 16);
  s.m_local_port = lan_port;
  return s;
}

// Each side takes 36 bytes: a 16-byte public address, its port, a 16-byte local address and its
// port. The first side starts at 7, the second at 43 and the checksum at 79, so the frame has 7 +
// 72 + 2 + 4 = 85 bytes.
TEST(PairAddressFrame, DeciphersBackToBothSides) {
  const auto a = Side("203.0.113.7", 40001, "192.168.1.20", 5000);
  const auto b = Side("198.51.100.255", 65535, "10.0.0.3", 1);
  auto f = BuildPairAddressFrame(a, b, deployment::FrameKey());
  Bytes frame(f.begin(), f.end());
  ASSERT_EQ(frame.size(), 85u);
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 7), B({'X', 'T', 'V', 'O', 77, 0, 27}));
  EXPECT_EQ(std::memcmp(frame.data() + 81, "XRVO", 4), 0);
  // Enciphered: the public address text is not visible in clear.
  EXPECT_NE(std::memcmp(frame.data() + 7, "203.0.113.7", 11), 0);
  // By hand: decipher 74 bytes from 7, check the crc over 72.
  Bytes plain = frame;
  // The 74 bytes are both sides and the checksum, which is enciphered with them and can be read
  // only after this step.
  orvex_decrypt(plain.data() + 7, 74, deployment::FrameKey());
  EXPECT_EQ(crc16(plain.data() + 7, 72), plain[79] | plain[80] << 8);
  EXPECT_STREQ(reinterpret_cast<const char*>(plain.data() + 7), "203.0.113.7");
  EXPECT_EQ(plain[23] | plain[24] << 8, 40001);
  EXPECT_STREQ(reinterpret_cast<const char*>(plain.data() + 25), "192.168.1.20");
  EXPECT_EQ(plain[41] | plain[42] << 8, 5000);
  // The second side's public port is at 43 + 16 = 59. Ports 65535 and 1 are the ends of the valid
  // range, and both are read low byte first.
  EXPECT_EQ(plain[59] | plain[60] << 8, 65535);
  EXPECT_EQ(plain[77] | plain[78] << 8, 1);
  // And through the test-support parser.
  auto parsed = testsupport::ParsePairAddressFrame(frame);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->a.public_ip, "203.0.113.7");
  EXPECT_EQ(parsed->a.lan_ip, "192.168.1.20");
  EXPECT_EQ(parsed->b.public_ip, "198.51.100.255");
  EXPECT_EQ(parsed->b.public_port, 65535);
  EXPECT_EQ(parsed->b.lan_ip, "10.0.0.3");
  EXPECT_EQ(parsed->b.lan_port, 1);
  // The wrong key fails the checksum.
  EXPECT_FALSE(testsupport::ParsePairAddressFrame(frame, deployment::FrameKey() ^ 0x10).has_value());
}

TEST(PairAddressFrame, ZeroLanAddressForADeviceWithoutLanipp) {
  S_DevicePair fresh{};
  // The local address starts with other contents, so the test shows that CopyLanAddress overwrites
  // them with the record's empty address and zero port instead of leaving them alone. The public
  // address must come through unchanged.
  S_PairAddress side = Side("127.0.0.1", 9, "junk", 77);
  CopyLanAddress(fresh, side);
  auto f = BuildPairAddressFrame(side, side);
  auto parsed = testsupport::ParsePairAddressFrame(Bytes(f.begin(), f.end()));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->a.lan_ip, "");
  EXPECT_EQ(parsed->a.lan_port, 0);
  EXPECT_EQ(parsed->a.public_ip, "127.0.0.1");
}

TEST(SwitchServerFrame, HeaderAndContents) {
  S_ServerTime t{};
  // Four different bytes, so that any change in their order would give another value.
  t.delay_ms = 0x01020304;
  std::strncpy(t.m_ip, "203.0.113.5", 16);
  auto f = BuildSwitchServerFrame(t);
  Bytes frame(f.begin(), f.end());
  // The header's 7 bytes, a payload of 22 and the 4-byte end mark; the length byte is therefore 22
  // + 3 = 25.
  ASSERT_EQ(frame.size(), 33u);
  EXPECT_EQ(frame[4], 25);
  EXPECT_EQ(frame[5], 0);
  EXPECT_EQ(frame[6], 28);
  EXPECT_EQ(std::memcmp(frame.data(), "XTVO", 4), 0);
  EXPECT_EQ(std::memcmp(frame.data() + 29, "XRVO", 4), 0);
  auto parsed = testsupport::ParseSwitchServerFrame(frame);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->delay_ms, 0x01020304u);
  EXPECT_EQ(parsed->ip, "203.0.113.5");
  // A full 16-byte address text (no NUL) travels whole.
  std::memcpy(t.m_ip, "0123456789abcdef", 16);
  auto g = BuildSwitchServerFrame(t);
  auto parsed2 = testsupport::ParseSwitchServerFrame(Bytes(g.begin(), g.end()));
  ASSERT_TRUE(parsed2.has_value());
  EXPECT_EQ(parsed2->ip, "0123456789abcdef");
}

}  // namespace
