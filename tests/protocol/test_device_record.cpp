/*
 * Checks the pair test, the address formatting and the creation of device records, all on records
 * in memory without a server. The pair tests start from two records that point at each other and
 * then break one condition at a time. Records from NewDevicePair are handed back to FreeDevicePair
 * at the end of their test.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/device_record.h"

namespace {

struct PairFixture {
  S_DevicePair a{};
  S_DevicePair b{};
  // Builds an intact pair: each record's wanted address is the other's own, each holds the other's
  // connection id, and both are marked as paired.
  PairFixture() {
    const std::uint8_t mac_a[6] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
    const std::uint8_t mac_b[6] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
    std::memcpy(a.config.m_mac, mac_a, 6);
    std::memcpy(a.config.m_pair_mac, mac_b, 6);
    std::memcpy(b.config.m_mac, mac_b, 6);
    std::memcpy(b.config.m_pair_mac, mac_a, 6);
    a.m_paired = b.m_paired = 1;
    a.m_connid = 7;
    b.m_connid = 9;
    a.m_pair_connid = 9;
    b.m_pair_connid = 7;
  }
};

TEST(IsPairDevice, IntactPairIsSymmetric) {
  PairFixture f;
  EXPECT_TRUE(IsPairDevice(&f.a, &f.b));
  EXPECT_TRUE(IsPairDevice(&f.b, &f.a));
}

TEST(IsPairDevice, NullIsNeverAPair) {
  PairFixture f;
  EXPECT_FALSE(IsPairDevice(nullptr, &f.b));
  EXPECT_FALSE(IsPairDevice(&f.a, nullptr));
  EXPECT_FALSE(IsPairDevice(nullptr, nullptr));
}

// Each case breaks one condition of an intact pair.
TEST(IsPairDevice, AnyBrokenConditionFails) {
  // The function changes a fresh fixture in one place, so a case that still passes as a pair
  // points to the one condition that was not checked.
  struct Case {
    const char* name;
    void (*breakit)(PairFixture&);
  };
  const Case cases[] = {
      {"a not paired", [](PairFixture& f) { f.a.m_paired = 0; }},
      {"b not paired", [](PairFixture& f) { f.b.m_paired = 0; }},
      {"a points elsewhere", [](PairFixture& f) { f.a.m_pair_connid = 10; }},
      {"b points elsewhere", [](PairFixture& f) { f.b.m_pair_connid = 10; }},
      {"identity matches one way only", [](PairFixture& f) { f.b.config.m_pair_mac[5] ^= 1; }},
      {"other way only", [](PairFixture& f) { f.a.config.m_pair_mac[0] ^= 1; }},
  };
  for (const auto& c : cases) {
    PairFixture f;
    c.breakit(f);
    EXPECT_FALSE(IsPairDevice(&f.a, &f.b)) << c.name;
    // The result must not depend on the argument order, whichever side was broken.
    EXPECT_FALSE(IsPairDevice(&f.b, &f.a)) << c.name;
  }
}

TEST(IsPairDevice, SelfOnlyWhenItPointsAtItselfWithOneIdentity) {
  S_DevicePair r{};
  r.m_paired = 1;
  r.m_connid = 5;
  r.m_pair_connid = 6;
  // The record is marked as paired but points at id 6 while its own is 5.
  EXPECT_FALSE(IsPairDevice(&r, &r));
  r.m_pair_connid = 5;
  EXPECT_TRUE(IsPairDevice(&r, &r));  // both identities zero and equal
  // Now its own address differs from the wanted one, which is still zero, so the identities no
  // longer match.
  r.config.m_mac[0] = 1;
  EXPECT_FALSE(IsPairDevice(&r, &r));
}

TEST(ToMacString, Formats) {
  const std::uint8_t mac[6] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
  EXPECT_EQ(ToMacString(mac, 6), "0A:1B:2C:3D:4E:5F");
  EXPECT_EQ(ToMacString(mac, 1), "0A");
  // No bytes give an empty text, and a separator stands only between two bytes.
  EXPECT_EQ(ToMacString(mac, 0), "");
  const std::uint8_t ff[2] = {0xFF, 0x00};
  EXPECT_EQ(ToMacString(ff, 2), "FF:00");
}

TEST(NewDevicePair, FreshRecordIsZeroWithWindowForN) {
  S_DevicePair* r = NewDevicePair(5);
  EXPECT_EQ(ToMacString(r->config.m_mac, 6), "00:00:00:00:00:00");
  EXPECT_EQ(r->m_iptime_window.size(), 20u * 5 + 11);
  EXPECT_EQ(r->m_configured + r->m_paired + r->m_relay, 0);
  EXPECT_EQ(r->m_connid, 0u);
  EXPECT_EQ(r->m_config_fill + r->m_lanipp_fill + r->m_tag_fill + r->m_iptime_fill, 0u);
  FreeDevicePair(r);
  S_DevicePair* empty = NewDevicePair(0);
  // Without servers only the tag, count and checksum remain: 7 + 2 + 2 = 11.
  EXPECT_EQ(empty->m_iptime_window.size(), 11u);
  FreeDevicePair(empty);
}

}  // namespace
