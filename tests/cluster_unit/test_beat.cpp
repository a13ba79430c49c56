// The beats servers send each other: what is sent arrives, and anything that
// is not a whole beat with instance names in its echoes is refused.
#include <gtest/gtest.h>

#include "cluster/beat.h"

namespace {

using cluster::S_Beat;
using cluster::S_Echo;

// The second echo has a negative sent_ms and a zero held_ms, so a decoder that read the time as
// unsigned, or took zero for absent, would show.
S_Beat Sample() {
  return S_Beat{7, 123456789, {S_Echo{"eu-1.0123456789abcdef", 99, 12}, S_Echo{"us_2.fedcba9876543210", -5, 0}}};
}

TEST(ClusterBeat, ABeatArrivesAsSentAndACutOneIsRefused) {
  const std::vector<std::uint8_t> bytes = cluster::EncodeBeat(Sample());
  const auto got = cluster::DecodeBeat(bytes.data(), bytes.size());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->epoch, 7u);
  EXPECT_EQ(got->sent_ms, 123456789);
  ASSERT_EQ(got->echoes.size(), 2u);
  EXPECT_EQ(got->echoes[1].instance, "us_2.fedcba9876543210");
  EXPECT_EQ(got->echoes[1].sent_ms, -5);
  EXPECT_EQ(got->echoes[0].held_ms, 12u);
  // n stops short of the full size, so this tries the empty input and every proper prefix; the
  // whole beat was accepted above.
  for (std::size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(cluster::DecodeBeat(bytes.data(), n)) << "cut at " << n;
  std::vector<std::uint8_t> longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(cluster::DecodeBeat(longer.data(), longer.size()));
}

TEST(ClusterBeat, EchoesOfNoInstanceOrTooManyAreRefused) {
  S_Beat bad = Sample();
  bad.echoes[0].instance = "eu-1";
  std::vector<std::uint8_t> bytes = cluster::EncodeBeat(bad);
  EXPECT_FALSE(cluster::DecodeBeat(bytes.data(), bytes.size()));
  S_Beat many = Sample();
  // One echo past the bound, all copies of a valid one. Popping one below leaves exactly
  // kMostEchoes, which is accepted, so the count alone caused the refusal.
  many.echoes.assign(cluster::kMostEchoes + 1, Sample().echoes[0]);
  bytes = cluster::EncodeBeat(many);
  EXPECT_FALSE(cluster::DecodeBeat(bytes.data(), bytes.size()));
  many.echoes.pop_back();
  bytes = cluster::EncodeBeat(many);
  EXPECT_TRUE(cluster::DecodeBeat(bytes.data(), bytes.size()));
}

}  // namespace
