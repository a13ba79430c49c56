// The relayed bytes waiting for the cluster's worker: a device's pieces join
// its waiting message until the worker takes it, it is full, or something
// else is posted behind it.
#include <gtest/gtest.h>

#include "cluster/codec.h"
#include "cluster/relay_batches.h"

namespace {

using cluster::RelayBatches;
using Bytes = RelayBatches::Bytes;

const Bytes kHead = {0xAA, 0xBB};

// Adds `piece` for `from`; the new message, or null when it joined one.
std::shared_ptr<RelayBatches::Batch> Add(RelayBatches& batches, CONNID from, const Bytes& piece, bool datagram = false) {
  return batches.Add(from, piece.data(), piece.size(), datagram, [] { return kHead; });
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(RelayBatches, PiecesJoinTheWaitingMessageUntilItIsTaken) {
  RelayBatches batches;
  auto first = Add(batches, 1, {1, 2});
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Add(batches, 1, {3}), nullptr) << "joins the waiting message";
  auto other = Add(batches, 2, {9});
  ASSERT_NE(other, nullptr) << "another device has a message of its own";
  EXPECT_EQ(batches.Take(first), Concat({kHead, {1, 2, 3}}));
  auto next = Add(batches, 1, {4});
  ASSERT_NE(next, nullptr) << "a taken message takes no more";
  EXPECT_EQ(batches.Take(next), Concat({kHead, {4}}));
  EXPECT_EQ(batches.Take(other), Concat({kHead, {9}}));
}

TEST(RelayBatches, ClosedOrFullMessagesTakeNoMore) {
  RelayBatches batches;
  auto closed = Add(batches, 1, {1});
  batches.CloseAll();
  auto after = Add(batches, 1, {2});
  ASSERT_NE(after, nullptr) << "what follows a close stays behind it";
  EXPECT_EQ(batches.Take(closed), Concat({kHead, {1}}));
  EXPECT_EQ(batches.Take(after), Concat({kHead, {2}}));

  const Bytes big(RelayBatches::kMostBytes / 4, 5);
  auto full = Add(batches, 3, big);
  int joined = 0;
  std::shared_ptr<RelayBatches::Batch> overflow;
  while (joined < 8 && (overflow = Add(batches, 3, big)) == nullptr) ++joined;
  EXPECT_EQ(joined, 2) << "joins while there is room";
  ASSERT_NE(overflow, nullptr) << "a message stops growing at the limit";
  EXPECT_EQ(batches.Take(full).size(), kHead.size() + 3 * big.size());
  EXPECT_EQ(batches.Take(overflow).size(), kHead.size() + big.size());
}

TEST(RelayBatches, DatagramsAreFramedWhole) {
  RelayBatches batches;
  auto batch = Add(batches, 1, {1, 2, 3}, true);
  EXPECT_EQ(Add(batches, 1, {4}, true), nullptr);
  const Bytes message = batches.Take(batch);
  std::vector<Bytes> got;
  EXPECT_TRUE(cluster::ForEachDatagram(message.data() + kHead.size(), message.size() - kHead.size(),
                                       [&](const std::uint8_t* p, std::size_t n) { got.emplace_back(p, p + n); }));
  EXPECT_EQ(got, (std::vector<Bytes>{{1, 2, 3}, {4}}));
}

}  // namespace

namespace {

// A sent message's storage carries the next one: a stream allocates no
// fresh buffer per message.
TEST(RelayBatches, SentStorageIsReused) {
  RelayBatches batches;
  auto first = Add(batches, 1, {1});
  Bytes sent = batches.Take(first);
  const std::uint8_t* storage = sent.data();
  batches.Recycle(std::move(sent));
  auto second = Add(batches, 1, {2});
  EXPECT_EQ(second->message.data(), storage);
  EXPECT_EQ(batches.Take(second), Concat({kHead, {2}})) << "nothing of the old message is left";
}

}  // namespace
