// The server list and ping packets, byte by byte, deciphered as a device does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "directory/directory.h"
#include "directory_test_util.h"
#include "protocol/cipher.h"
#include "protocol/deployment.h"

namespace {

using dirtest::DirectoryTest;
using Bytes = std::vector<unsigned char>;

struct Entry {
  std::string area;  // up to the first zero byte of the field
  std::string ip;
  // Kept whole so that a test can also check the bytes after the terminating zero.
  Bytes area_field;  // all 16 bytes
};

// What a device makes of a list packet: the deciphered count, entries and checksum check.
struct Decoded {
  std::uint16_t count = 0;
  std::vector<Entry> entries;
  bool crc_ok = false;
  Bytes plain;
};

Decoded Decode(const Bytes& packet, std::uint32_t key) {
  Decoded d;
  // 15 bytes is the packet of an empty list: 7 header, 2 count, 2 checksum and 4 closing bytes.
  // Anything shorter would make the ranges and subtractions below run out of bounds.
  if (packet.size() < 15) {
    ADD_FAILURE() << "packet of " << packet.size() << " bytes";
    return d;
  }
  d.plain.assign(packet.begin() + 7, packet.end() - 4);
  orvex_decrypt(d.plain.data(), d.plain.size(), key);
  d.count = static_cast<std::uint16_t>(d.plain[0] | d.plain[1] << 8);
  // Entries are found from the payload's size and not from the count, so tests can check the two
  // against each other. With 164 bytes the last entry starts at 130 and ends at 162, where the
  // checksum begins.
  for (std::size_t at = 2; at + 32 <= d.plain.size() - 2; at += 32) {
    Entry e;
    e.area_field.assign(d.plain.begin() + at, d.plain.begin() + at + 16);
    // The limit of 16 keeps a field without a zero byte from running into the next one.
    e.area = std::string(reinterpret_cast<const char*>(&d.plain[at]), strnlen(reinterpret_cast<const char*>(&d.plain[at]), 16));
    e.ip = std::string(reinterpret_cast<const char*>(&d.plain[at + 16]),
                       strnlen(reinterpret_cast<const char*>(&d.plain[at + 16]), 16));
    d.entries.push_back(e);
  }
  const std::size_t n = d.plain.size() - 2;
  const std::uint16_t carried = static_cast<std::uint16_t>(d.plain[n] | d.plain[n + 1] << 8);
  d.crc_ok = carried == crc16(d.plain.data(), static_cast<int>(n));
  return d;
}

// The length field is 8 less than the packet size and has 11 bits: the low eight in byte 4, the
// upper three in the top of byte 6 above the constant 30. For 1255, which is 0x4E7, byte 4 is 0xE7
// and byte 6 is 4 << 5 | 30 = 0x9E.
void ExpectEnvelope(const Bytes& p, unsigned length) {
  ASSERT_EQ(p.size(), length + 8);
  EXPECT_EQ(std::string(p.begin(), p.begin() + 4), "XTVO");
  EXPECT_EQ(p[4], length & 0xFF);
  EXPECT_EQ(p[5], 0);
  EXPECT_EQ(p[6], 30 | ((length >> 8) & 7) << 5);
  EXPECT_EQ(std::string(p.end() - 4, p.end()), "XRVO");
}

// A ping has no payload: length 3, 11 bytes in all. Its byte 6 holds 0x1D where a list has 30, so
// ExpectEnvelope() does not fit it.
const Bytes kPing = {'X', 'T', 'V', 'O', 0x03, 0x00, 0x1D, 'X', 'R', 'V', 'O'};

TEST_F(DirectoryTest, BuiltinListPacket) {
  EXPECT_TRUE(OnInitialServerConfigPack());
  const Bytes& p = m_server_list_pack.m_bytes;
  ASSERT_EQ(p.size(), 175u);
  EXPECT_EQ(p[4], 0xA7);
  EXPECT_EQ(p[6], 0x1E);
  ExpectEnvelope(p, 167);
  EXPECT_EQ(m_server_list_pack.m_count, 5);

  Decoded d = Decode(p, deployment::kDefaultFrameKey);
  EXPECT_EQ(d.count, 5);
  EXPECT_TRUE(d.crc_ok);
  // The checksum sits behind the count and five entries, at 2 + 5 * 32 = 162, and the pack keeps
  // the same value in m_crc.
  EXPECT_EQ(m_server_list_pack.m_crc, static_cast<std::uint16_t>(d.plain[162] | d.plain[163] << 8));
  const char* areas[] = {"Shenzhen", "Guangzhou", "Shanghai", "Beijing", "Chengdu"};
  ASSERT_EQ(d.entries.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(d.entries[i].area, areas[i]);
    EXPECT_EQ(d.entries[i].ip, "203.0.113." + std::to_string(i + 1));
  }
  // The payload travels enciphered: the areas are not readable on the wire.
  EXPECT_EQ(std::string(p.begin(), p.end()).find("Shenzhen"), std::string::npos);
  EXPECT_EQ(m_server_ping_pack.m_bytes, kPing);
}

TEST_F(DirectoryTest, EmptyDirectoryPacket) {
  m_server_list.m_servers.clear();
  OnInitialServerConfigPack();
  const Bytes& p = m_server_list_pack.m_bytes;
  // Four payload bytes, count and checksum, plus 3 give 7.
  ExpectEnvelope(p, 7);
  EXPECT_EQ(m_server_list_pack.m_count, 0);
  Decoded d = Decode(p, deployment::kDefaultFrameKey);
  // Count 0 and the checksum of two zero bytes, which CRC-16/ARC makes 0.
  EXPECT_EQ(d.plain, (Bytes{0, 0, 0, 0}));
  EXPECT_TRUE(d.crc_ok);
  EXPECT_EQ(m_server_ping_pack.m_bytes, kPing);
}

TEST_F(DirectoryTest, FiftyServersCarryTheFirst39) {
  m_server_list.m_servers.clear();
  for (int i = 0; i < 50; ++i)
    m_server_list.m_servers.push_back({"area" + std::to_string(i), "10.0.0." + std::to_string(i)});
  OnInitialServerConfigPack();
  const Bytes fifty = m_server_list_pack.m_bytes;
  ExpectEnvelope(fifty, 1255);
  // 39 entries take 39 * 32 = 1248 bytes, and the 15 fixed bytes bring the packet to 1263.
  EXPECT_EQ(fifty.size(), 1263u);
  EXPECT_EQ(fifty[4], 0xE7);
  EXPECT_EQ(fifty[6], 0x9E);
  // The delay-report window of every connection is sized from this count.
  EXPECT_EQ(m_server_list_pack.m_count, 39);
  Decoded d = Decode(fifty, deployment::kDefaultFrameKey);
  EXPECT_EQ(d.count, 39);
  EXPECT_TRUE(d.crc_ok);
  ASSERT_EQ(d.entries.size(), 39u);
  // Numbering starts at 0, so the 39th server ends in .38; the first ones are kept, in order.
  EXPECT_EQ(d.entries[38].ip, "10.0.0.38");

  m_server_list.m_servers.resize(39);
  OnInitialServerConfigPack();
  // A list of exactly 39 gives identical bytes, so the servers left out leave no trace in the
  // packet.
  EXPECT_EQ(m_server_list_pack.m_bytes, fifty);
}

TEST_F(DirectoryTest, AreaCutTo15BytesAndAZero) {
  // The first area has 20 characters and must be cut. The second address has 15, the longest that
  // still leaves room for a zero in its 16-byte field.
  m_server_list.m_servers = {{"ABCDEFGHIJKLMNOPQRST", "1.2.3.4"}, {"B", "123.123.123.123"}};
  OnInitialServerConfigPack();
  Decoded d = Decode(m_server_list_pack.m_bytes, deployment::kDefaultFrameKey);
  ASSERT_EQ(d.entries.size(), 2u);
  Bytes expected(16, 0);
  std::memcpy(expected.data(), "ABCDEFGHIJKLMNO", 15);
  EXPECT_EQ(d.entries[0].area_field, expected);
  EXPECT_EQ(d.entries[0].ip, "1.2.3.4");
  EXPECT_EQ(d.entries[1].ip, "123.123.123.123");
  // The directory itself keeps the whole text.
  EXPECT_EQ(m_server_list.m_servers[0].m_area, "ABCDEFGHIJKLMNOPQRST");
}

// A deployment's own key and table are what the packet is enciphered with.
TEST_F(DirectoryTest, ListPacketUsesTheFrameValuesInForce) {
  OnInitialServerConfigPack();
  const Bytes with_defaults = m_server_list_pack.m_bytes;

  deployment::SetFrameKey(0x01020304);
  // The packet is enciphered when it is built, so each change of key or table is followed by a new
  // call before the bytes are compared.
  OnInitialServerConfigPack();
  const Bytes with_key = m_server_list_pack.m_bytes;
  EXPECT_NE(with_key, with_defaults);
  EXPECT_EQ(with_key.size(), with_defaults.size());
  Decoded d = Decode(with_key, 0x01020304);
  EXPECT_TRUE(d.crc_ok);
  EXPECT_EQ(d.count, 5);
  // The checksum lies inside the enciphered part, so deciphering with the wrong key shows up as a
  // mismatch.
  EXPECT_FALSE(Decode(with_key, deployment::kDefaultFrameKey).crc_ok);

  std::uint8_t table[256];
  // 7 is odd, so i * 7 + 1 modulo 256 gives every byte value exactly once: 0 becomes 1, and 255
  // becomes 250.
  for (int i = 0; i < 256; ++i) table[i] = static_cast<std::uint8_t>(i * 7 + 1);
  deployment::SetFrameTable(table);
  OnInitialServerConfigPack();
  EXPECT_NE(m_server_list_pack.m_bytes, with_key);
  // The key is unchanged and the table is not an argument, so deciphering relies on the table set
  // above.
  d = Decode(m_server_list_pack.m_bytes, 0x01020304);
  EXPECT_TRUE(d.crc_ok);
  ASSERT_EQ(d.entries.size(), 5u);
  EXPECT_EQ(d.entries[4].area, "Chengdu");
  // The ping carries nothing enciphered and stays the same under any key or table.
  EXPECT_EQ(m_server_ping_pack.m_bytes, kPing);
}

}  // namespace
