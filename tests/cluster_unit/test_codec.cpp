// The messages between servers: what is sent is what arrives, and anything
// else (cut, padded, of no known kind, from no instance name, with an id no
// server gives or a list or payload past its bound) is refused whole.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "cluster/codec.h"

namespace {

using cluster::Kind;
using cluster::S_Message;

// Tests that loop over the kinds see just what stands here, so a new kind has to be added by hand
// to be covered.
const Kind kAllKinds[] = {Kind::kSeek,  Kind::kAccept, Kind::kFrame,   Kind::kUpdate, Kind::kGone,
                          Kind::kRelay, Kind::kGrant,  Kind::kRelayed, Kind::kProbe,  Kind::kHeld};

// These two say which parts of a sample the tests expect to arrive. They must agree with the
// codec: a kind missing here would have its device go unchecked, or its payload left empty.
bool CarriesDevice(Kind kind) { return kind == Kind::kSeek || kind == Kind::kAccept || kind == Kind::kUpdate; }
bool CarriesBytes(Kind kind) { return kind == Kind::kFrame || kind == Kind::kRelayed; }

// A valid message of the given kind. The common fields are filled whatever the kind, while the
// payload and the held list are set just for kinds that carry them, because ExpectSame compares
// those for every kind.
S_Message Sample(Kind kind) {
  S_Message m;
  m.kind = kind;
  m.epoch = 0x1122334455667788ull;
  m.seq = 0x0badcafe12345ull;
  m.instance = "eu-1_a.0123456789abcdef";
  m.pair = 0x0102030405060708ull;
  m.to = 42;
  // Sender id and offset both need more than 32 bits, so a field narrowed on the way would come
  // back changed.
  m.from = (1ull << 40) + 7;
  m.offset = 1ull << 33;
  m.device.conn = 99;
  std::memcpy(m.device.config.m_mac, "\x01\x02\x03\x04\x05\x06", 6);
  std::memcpy(m.device.config.m_pair_mac, "\x0a\x0b\x0c\x0d\x0e\x0f", 6);
  m.device.config.m_need_reconfig = 1;
  // The length leaves out the terminating zero, here and for public_ip below; ExpectSame compares
  // public_ip as a string, which needs the rest of that field to be zero already.
  std::memcpy(m.device.lanipp.m_local_ip, "192.168.1.20", 12);
  m.device.lanipp.m_local_port = 5000;
  std::memcpy(m.device.public_ip, "203.0.113.9", 11);
  m.device.public_port = 40000;
  m.device.server_count = 2;
  // The second delay is the largest 32-bit value, the upper edge of what the field must carry.
  m.device.times = {{30, "203.0.113.1"}, {4294967295u, "203.0.113.2"}};
  // A zero and a 0xff among the bytes show that the payload is carried by length and not as text.
  if (CarriesBytes(kind)) m.bytes = {'X', 'T', 'V', 'O', 0, 0xff};
  if (kind == Kind::kHeld) {
    // The range takes in its first key and leaves out its last. The first pair listed below sits
    // right on {5, 0}, and the last one, {9, 2}, is just below {9, 3}; the spoilt cases move these
    // ends by one to fall outside.
    m.first = {5, 0};
    m.last = {9, 3};
    // A pair's key is its first two numbers, and the keys must rise strictly: (5,0), (5,77),
    // (8,2^40), (9,2). The other two are the id at the far end and the next message number.
    m.held = {{5, 0, 12, 0}, {5, 77, 1, 3}, {8, 1ull << 40, 2, 1ull << 35}, {9, 2, 3, 4}};
  }
  return m;
}

// The encoded buffer ends with this call; callers here ask just whether a message came out. A test
// that reads the payload keeps its own buffer, as the next one does.
std::optional<S_Message> RoundTrip(const S_Message& m) {
  const std::vector<std::uint8_t> bytes = cluster::Encode(m);
  return cluster::Decode(bytes.data(), bytes.size());
}

// The order of arguments matters: a is the message as built, b as decoded. The sender's payload is
// in a.bytes, the receiver's is read from b.payload.
void ExpectSame(const S_Message& a, const S_Message& b) {
  EXPECT_EQ(a.kind, b.kind);
  EXPECT_EQ(a.epoch, b.epoch);
  EXPECT_EQ(a.seq, b.seq);
  EXPECT_EQ(a.instance, b.instance);
  EXPECT_EQ(a.pair, b.pair);
  EXPECT_EQ(a.to, b.to);
  EXPECT_EQ(a.from, b.from);
  EXPECT_EQ(a.offset, b.offset);
  EXPECT_EQ(a.bytes, std::vector<std::uint8_t>(b.payload.begin(), b.payload.end())) << "the payload as sent";
  EXPECT_EQ(a.first, b.first);
  EXPECT_EQ(a.last, b.last);
  ASSERT_EQ(a.held.size(), b.held.size());
  for (std::size_t i = 0; i < a.held.size(); ++i) {
    EXPECT_EQ(a.held[i].Key(), b.held[i].Key());
    EXPECT_EQ(a.held[i].to, b.held[i].to);
    EXPECT_EQ(a.held[i].next, b.held[i].next);
  }
  // Sample fills the device for every kind, but the others are not expected to carry it, so
  // comparing it would fail for them.
  if (!CarriesDevice(a.kind)) return;
  // Sample leaves the device's own instance and epoch alone; the decoder has to fill them from the
  // message's sender fields.
  EXPECT_EQ(b.device.instance, a.instance) << "a device is on the sender's server";
  EXPECT_EQ(b.device.epoch, a.epoch);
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
  for (Kind kind : kAllKinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    const S_Message sent = Sample(kind);
    const std::vector<std::uint8_t> bytes = cluster::Encode(sent);
    const auto got = cluster::Decode(bytes.data(), bytes.size());
    ASSERT_TRUE(got.has_value());
    ExpectSame(sent, *got);
    // Cut anywhere, a message is refused, not read short (a frame's bytes may end anywhere).
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      const auto cut = cluster::Decode(bytes.data(), n);
      // A cut inside the payload still decodes, as a shorter payload, so for these kinds the loop
      // accepts either outcome.
      if (CarriesBytes(kind) && cut) continue;
      EXPECT_FALSE(cut.has_value()) << "cut at " << n;
    }
    // An extra byte after a frame or relayed message would just count as payload, so padding can
    // be told only for the other kinds.
    if (!CarriesBytes(kind)) {
      std::vector<std::uint8_t> longer = bytes;
      longer.push_back(0);
      EXPECT_FALSE(cluster::Decode(longer.data(), longer.size()).has_value());
    }
  }
}

// The epoch and the number among the pair's messages are stamped when a
// message leaves, in place, each leaving the other as it was.
TEST(ClusterCodec, TheEpochAndTheNumberAreStampedInPlace) {
  std::vector<std::uint8_t> bytes = cluster::Encode(Sample(Kind::kRelayed));
  cluster::StampEpoch(bytes, 77);
  cluster::StampSeq(bytes, 5);
  const auto got = cluster::Decode(bytes.data(), bytes.size());
  ASSERT_TRUE(got.has_value());
  // The epoch was stamped first, so reading 77 here shows that the later stamp of the number left
  // it alone. The offset, which neither call is given, must still be the sample's.
  EXPECT_EQ(got->epoch, 77u);
  EXPECT_EQ(got->seq, 5u);
  EXPECT_EQ(got->offset, Sample(Kind::kRelayed).offset);
}

// One way to make a valid sample of the given kind unacceptable; spoil changes the message before
// it is encoded.
struct Refused {
  const char* name;
  Kind kind;
  std::function<void(S_Message&)> spoil;
};

// Everything another process on the engine may put into a field that is
// later used in a subject, a log line, a lookup or a copy.
const Refused kRefused[] = {
    {"no sender", Kind::kGone, [](S_Message& m) { m.instance.clear(); }},
    {"sender without its instance part", Kind::kGone, [](S_Message& m) { m.instance = "eu-1"; }},
    {"sender with a dot in its name", Kind::kGone, [](S_Message& m) { m.instance = "a.b.0123456789abcdef"; }},
    {"sender with a wildcard", Kind::kGone, [](S_Message& m) { m.instance = "*.0123456789abcdef"; }},
    {"sender with a tail wildcard", Kind::kGone, [](S_Message& m) { m.instance = ">.0123456789abcdef"; }},
    {"sender with CR LF", Kind::kGone, [](S_Message& m) { m.instance = "a\r\nPUB x 1.0123456789abcdef"; }},
    {"sender with a space", Kind::kGone, [](S_Message& m) { m.instance = "a b.0123456789abcdef"; }},
    {"sender with upper-case instance part", Kind::kGone, [](S_Message& m) { m.instance = "a.0123456789ABCDEF"; }},
    {"sender name of 33 characters", Kind::kGone,
     [](S_Message& m) { m.instance = std::string(33, 'a') + ".0123456789abcdef"; }},
    {"sender of 200 bytes", Kind::kGone, [](S_Message& m) { m.instance = std::string(183, 'a') + ".0123456789abcdef"; }},
    {"an id no server gives (to)", Kind::kGone, [](S_Message& m) { m.to = 1ull << 63; }},
    {"an id no server gives (from)", Kind::kGrant, [](S_Message& m) { m.from = ~0ull; }},
    {"a device id no server gives", Kind::kSeek, [](S_Message& m) { m.device.conn = 1ull << 63; }},
    {"a public address that is no address", Kind::kAccept,
     [](S_Message& m) { std::memcpy(m.device.public_ip, "1.2.3.4\n5", 10); }},
    {"a public address without its end", Kind::kUpdate, [](S_Message& m) { std::memset(m.device.public_ip, '1', 16); }},
    {"more delays than servers a list holds", Kind::kUpdate,
     [](S_Message& m) { m.device.times.assign(cluster::kMostTimes + 1, S_ServerTime{1, "1.1.1.1"}); }},
    {"a frame longer than any frame", Kind::kFrame,
     [](S_Message& m) { m.bytes.assign(cluster::kMostFrameBytes + 1, 0); }},
    {"relayed bytes past the engine's message", Kind::kRelayed,
     [](S_Message& m) { m.bytes.assign(cluster::kMostRelayedBytes + 1, 0); }},
    {"a list out of order", Kind::kHeld, [](S_Message& m) { std::swap(m.held[0], m.held[1]); }},
    {"a pair listed twice", Kind::kHeld, [](S_Message& m) { m.held[1] = m.held[0]; }},
    {"a pair before the list's range", Kind::kHeld, [](S_Message& m) { m.first = {5, 1}; }},
    {"a pair at the end of the list's range", Kind::kHeld, [](S_Message& m) { m.last = {9, 2}; }},
    {"a range that ends before it starts", Kind::kHeld, [](S_Message& m) { m.held.clear(), m.last = m.first; }},
    {"a listed id no server gives", Kind::kHeld, [](S_Message& m) { m.held[2].to = 1ull << 63; }},
    {"a list longer than one message lists", Kind::kHeld,
     [](S_Message& m) {
       m.held.clear();
       // The <= makes this one pair more than the bound. The keys (6,0), (6,1) and so on rise and
       // lie inside the sample's range from (5,0) to (9,3), so the length is the one thing wrong.
       for (std::uint64_t i = 0; i <= cluster::kMostHeld; ++i) m.held.push_back({6, i, 1, 0});
     }},
};

TEST(ClusterCodec, WhatNoServerSendsIsRefused) {
  for (const Refused& c : kRefused) {
    SCOPED_TRACE(c.name);
    // The unspoilt sample must pass first; otherwise a refusal below could come from something
    // other than the spoilt field.
    ASSERT_TRUE(RoundTrip(Sample(c.kind)).has_value());
    S_Message spoilt = Sample(c.kind);
    c.spoil(spoilt);
    EXPECT_FALSE(RoundTrip(spoilt).has_value());
  }
}

TEST(ClusterCodec, UnknownKindsAreRefused) {
  std::vector<std::uint8_t> bytes = cluster::Encode(Sample(Kind::kGone));
  for (std::uint8_t kind : {0, 11, 255}) {
    // The first byte holds the kind, and the rest stays a valid kGone message. A new kind numbered
    // 11 would make this fail until the list is changed.
    bytes[0] = kind;
    EXPECT_FALSE(cluster::Decode(bytes.data(), bytes.size()).has_value()) << int(kind);
  }
}

TEST(ClusterCodec, InstancesAndIdentityTokens) {
  EXPECT_TRUE(cluster::IsInstance("a.0123456789abcdef"));
  // 32 characters of name, the dot and 16 hex digits make 49. The two refusals below have an empty
  // name and 15 digits.
  EXPECT_TRUE(cluster::IsInstance(std::string(32, 'Z') + ".0123456789abcdef")) << "49 bytes, the longest";
  EXPECT_FALSE(cluster::IsInstance(".0123456789abcdef"));
  EXPECT_FALSE(cluster::IsInstance("a.0123456789abcde"));
  const std::uint8_t mac[6] = {0x00, 0x1a, 0xb2, 0xff, 0x09, 0x10};
  // Two upper-case hex digits for each byte, leading zeros kept: 0x09 gives "09", not "9".
  EXPECT_EQ(cluster::IdentityToken(mac), "001AB2FF0910");
}

}  // namespace

// Datagrams travel several to a message, each whole; a length that runs past
// the end stops the walk after the datagrams before it.
TEST(ClusterCodec, DatagramsComeOutWholeAndInOrder) {
  // A datagram is written behind a two-byte length, so these take 3, 1434, 4 and 2 bytes. The
  // empty one at the end must come out as an empty datagram and not be taken for the end of the
  // message.
  const std::vector<std::vector<std::uint8_t>> sent = {{1}, std::vector<std::uint8_t>(1432, 7), {2, 3}, {}};
  std::vector<std::uint8_t> bytes;
  for (const auto& d : sent) cluster::AppendDatagram(bytes, d.data(), d.size());
  std::vector<std::vector<std::uint8_t>> got;
  auto collect = [&](const std::uint8_t* p, std::size_t n) { got.emplace_back(p, p + n); };
  EXPECT_TRUE(cluster::ForEachDatagram(bytes.data(), bytes.size(), collect));
  EXPECT_EQ(got, sent);

  got.clear();
  // 1438 bytes hold the first two datagrams and one byte of the third's length, so two are handed
  // over before the walk fails.
  EXPECT_FALSE(cluster::ForEachDatagram(bytes.data(), 3 + 1434 + 1, collect)) << "cut inside a length";
  EXPECT_EQ(got.size(), 2u);
  got.clear();
  // 105 bytes hold the first datagram, then a length of 1432 with just 100 bytes behind it; the
  // partial datagram must not reach the callback.
  EXPECT_FALSE(cluster::ForEachDatagram(bytes.data(), 3 + 2 + 100, collect)) << "cut inside a datagram";
  EXPECT_EQ(got.size(), 1u);
}
