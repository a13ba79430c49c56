// The messages between servers: what is sent is what arrives, and anything
// else is refused whole.
#include <gtest/gtest.h>

#include <cstring>

#include "cluster/codec.h"

namespace {

using cluster::Kind;
using cluster::S_Message;

S_Message Sample(Kind kind) {
  S_Message m;
  m.kind = kind;
  m.instance = "eu-1_0123456789abcdef";
  m.seek = 0x0102030405060708ull;
  m.to = 42;
  m.from = (1ull << 40) + 7;
  m.device.conn = 99;
  std::memcpy(m.device.config.m_mac, "\x01\x02\x03\x04\x05\x06", 6);
  std::memcpy(m.device.config.m_pair_mac, "\x0a\x0b\x0c\x0d\x0e\x0f", 6);
  m.device.config.m_need_reconfig = 1;
  std::memcpy(m.device.lanipp.m_local_ip, "192.168.1.20", 12);
  m.device.lanipp.m_local_port = 5000;
  std::memcpy(m.device.public_ip, "203.0.113.9", 11);
  m.device.public_port = 40000;
  m.device.server_count = 2;
  m.device.times = {{30, "203.0.113.1"}, {4294967295u, "203.0.113.2"}};
  if (kind == Kind::kFrame || kind == Kind::kRelayed) m.bytes = {'X', 'T', 'V', 'O', 0, 0xff};
  return m;
}

void ExpectSame(const S_Message& a, const S_Message& b) {
  EXPECT_EQ(a.kind, b.kind);
  EXPECT_EQ(a.instance, b.instance);
  EXPECT_EQ(a.seek, b.seek);
  EXPECT_EQ(a.to, b.to);
  EXPECT_EQ(a.from, b.from);
  EXPECT_EQ(a.bytes, std::vector<std::uint8_t>(b.payload.begin(), b.payload.end())) << "the payload as sent";
  const bool device = a.kind == Kind::kSeek || a.kind == Kind::kAccept || a.kind == Kind::kUpdate;
  if (!device) return;
  EXPECT_EQ(b.device.instance, a.instance) << "a device is on the sender's server";
  EXPECT_EQ(a.device.conn, b.device.conn);
  EXPECT_EQ(std::memcmp(&a.device.config, &b.device.config, sizeof(S_Config)), 0);
  EXPECT_EQ(std::memcmp(&a.device.lanipp, &b.device.lanipp, sizeof(S_LanIpp)), 0);
  EXPECT_STREQ(a.device.public_ip, b.device.public_ip);
  EXPECT_EQ(a.device.public_port, b.device.public_port);
  EXPECT_EQ(a.device.server_count, b.device.server_count);
  ASSERT_EQ(a.device.times.size(), b.device.times.size());
  for (std::size_t i = 0; i < a.device.times.size(); ++i) {
    EXPECT_EQ(a.device.times[i].delay_ms, b.device.times[i].delay_ms);
    EXPECT_STREQ(a.device.times[i].m_ip, b.device.times[i].m_ip);
  }
}

TEST(ClusterCodec, EveryKindArrivesAsSentAndNothingElseIsTaken) {
  for (Kind kind : {Kind::kSeek, Kind::kAccept, Kind::kFrame, Kind::kUpdate, Kind::kGone, Kind::kRelay, Kind::kGrant,
                    Kind::kRelayed}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const S_Message sent = Sample(kind);
    const std::vector<std::uint8_t> bytes = cluster::Encode(sent);
    const auto got = cluster::Decode(bytes.data(), bytes.size());
    ASSERT_TRUE(got.has_value());
    ExpectSame(sent, *got);
    // Cut anywhere, a message is refused, not read short (a frame's bytes may end anywhere).
    const bool bytes_last = kind == Kind::kFrame || kind == Kind::kRelayed;
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      const auto cut = cluster::Decode(bytes.data(), n);
      if (bytes_last && cut) continue;
      EXPECT_FALSE(cut.has_value()) << "cut at " << n;
    }
    if (!bytes_last) {
      std::vector<std::uint8_t> longer = bytes;
      longer.push_back(0);
      EXPECT_FALSE(cluster::Decode(longer.data(), longer.size()).has_value());
    }
  }
}

TEST(ClusterCodec, UnknownKindsAndEmptySendersAreRefused) {
  std::vector<std::uint8_t> bytes = cluster::Encode(Sample(Kind::kGone));
  for (std::uint8_t kind : {0, 9, 255}) {
    bytes[0] = kind;
    EXPECT_FALSE(cluster::Decode(bytes.data(), bytes.size()).has_value()) << int(kind);
  }
  S_Message anonymous = Sample(Kind::kGone);
  anonymous.instance.clear();
  bytes = cluster::Encode(anonymous);
  EXPECT_FALSE(cluster::Decode(bytes.data(), bytes.size()).has_value());
}

TEST(ClusterCodec, IdentityTokenIsUpperHex) {
  const std::uint8_t mac[6] = {0x00, 0x1a, 0xb2, 0xff, 0x09, 0x10};
  EXPECT_EQ(cluster::IdentityToken(mac), "001AB2FF0910");
}

}  // namespace

// Datagrams travel several to a message, each whole; a length that runs past
// the end stops the walk after the datagrams before it.
TEST(ClusterCodec, DatagramsComeOutWholeAndInOrder) {
  const std::vector<std::vector<std::uint8_t>> sent = {{1}, std::vector<std::uint8_t>(1432, 7), {2, 3}, {}};
  std::vector<std::uint8_t> bytes;
  for (const auto& d : sent) cluster::AppendDatagram(bytes, d.data(), d.size());
  std::vector<std::vector<std::uint8_t>> got;
  auto collect = [&](const std::uint8_t* p, std::size_t n) { got.emplace_back(p, p + n); };
  EXPECT_TRUE(cluster::ForEachDatagram(bytes.data(), bytes.size(), collect));
  EXPECT_EQ(got, sent);

  got.clear();
  EXPECT_FALSE(cluster::ForEachDatagram(bytes.data(), 3 + 1434 + 1, collect)) << "cut inside a length";
  EXPECT_EQ(got.size(), 2u);
  got.clear();
  EXPECT_FALSE(cluster::ForEachDatagram(bytes.data(), 3 + 2 + 100, collect)) << "cut inside a datagram";
  EXPECT_EQ(got.size(), 1u);
}
