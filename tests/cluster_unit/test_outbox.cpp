// The queue toward the engine: first in, first out, tasks and messages alike;
// a keyed message replaces the one still waiting; relayed pieces join their
// device's waiting message until it is taken, full, or passed by something
// that must stay behind it; and a byte budget whose crossing back is told once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cluster/codec.h"
#include "cluster/outbox.h"

namespace {

using cluster::Outbox;
using Bytes = Outbox::Bytes;

const Bytes kHead = {0xAA, 0xBB};
constexpr Outbox::S_Budget kRoomy{1u << 30, 1u << 29};

Outbox::S_Item Message(const std::string& subject, Bytes bytes) {
  Outbox::S_Item item;
  item.subject = subject;
  item.bytes = std::move(bytes);
  return item;
}

// Everything waiting, in order: a task as "task", a message as its subject and bytes.
std::vector<std::pair<std::string, Bytes>> Drain(Outbox& outbox) {
  std::vector<std::pair<std::string, Bytes>> out;
  Outbox::S_Item item;
  while (outbox.Take(item, Outbox::Clock::now() + std::chrono::milliseconds(5))) {
    out.emplace_back(item.task ? "task" : item.subject, item.bytes);
    outbox.Done(std::move(item));
  }
  return out;
}

void Gather(Outbox& outbox, CONNID from, const Bytes& piece, std::uint64_t pair = 1, const std::string& to = "s") {
  outbox.Gather({0, from, pair}, to, piece.data(), piece.size(), false, [&] { return std::make_pair(to, kHead); });
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(Outbox, TasksAndMessagesLeaveInOrderAndAKeyedOneKeepsItsPlace) {
  Outbox outbox(kRoomy, nullptr);
  outbox.Send(Message("a", {1}), "k");
  outbox.Post([] {});
  outbox.Send(Message("b", {2}));
  outbox.Send(Message("a", {3}), "k");  // replaces {1}, first in the queue
  const auto out = Drain(outbox);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], (std::pair<std::string, Bytes>{"a", {3}}));
  EXPECT_EQ(out[1].first, "task");
  EXPECT_EQ(out[2], (std::pair<std::string, Bytes>{"b", {2}}));
  outbox.Send(Message("a", {4}), "k");
  outbox.Send(Message("a", {5}), "k");
  EXPECT_EQ(Drain(outbox), (std::vector<std::pair<std::string, Bytes>>{{"a", {5}}})) << "a taken key is free again";
}

TEST(Outbox, PiecesJoinTheirDevicesWaitingMessage) {
  Outbox outbox(kRoomy, nullptr);
  Gather(outbox, 1, {1, 2});
  Gather(outbox, 1, {3});
  Gather(outbox, 2, {9});
  Gather(outbox, 1, {4}, /*pair=*/2);                 // another pair of the same device
  outbox.Send(Message("g", {7}), "grant", false);     // a grant passes nothing
  Gather(outbox, 1, {5}, 2);
  outbox.Send(Message("o", {8}));                     // anything else must stay behind
  Gather(outbox, 1, {6}, 2);
  const auto out = Drain(outbox);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0].second, Concat({kHead, {1, 2, 3}}));
  EXPECT_EQ(out[1].second, Concat({kHead, {9}}));
  EXPECT_EQ(out[2].second, Concat({kHead, {4, 5}}));
  EXPECT_EQ(out[3].second, Bytes{7});
  EXPECT_EQ(out[4].second, Bytes{8});
  EXPECT_EQ(out[5].second, Concat({kHead, {6}}));
}

TEST(Outbox, ATakenOrFullMessageTakesNoMore) {
  Outbox outbox(kRoomy, nullptr);
  Gather(outbox, 1, {1});
  Outbox::S_Item item;
  ASSERT_TRUE(outbox.Take(item, Outbox::Clock::now()+ std::chrono::milliseconds(5)));
  Gather(outbox, 1, {2});
  EXPECT_EQ(item.bytes, Concat({kHead, {1}}));
  outbox.Done(std::move(item));

  const Bytes quarter(Outbox::kMostGathered / 4, 5);
  for (int i = 0; i < 5; ++i) Gather(outbox, 3, quarter);
  const auto out = Drain(outbox);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].second, Concat({kHead, {2}}));
  EXPECT_EQ(out[1].second.size(), kHead.size() + 3 * quarter.size()) << "joins while there is room";
  EXPECT_EQ(out[2].second.size(), kHead.size() + 2 * quarter.size());
}

TEST(Outbox, TheBudgetIsCrossedBackOnce) {
  int drained = 0;
  Outbox outbox({1000, 500}, [&] { ++drained; });
  const std::uint64_t queued = Outbox::QueuedByThisThread();
  for (int i = 0; i < 12; ++i) outbox.Send(Message("s", Bytes(99, 0)));
  EXPECT_TRUE(outbox.OverBudget());
  EXPECT_EQ(Outbox::QueuedByThisThread() - queued, 12u);
  // Replacing one keyed message by a larger one counts the difference only.
  outbox.Send(Message("s", Bytes(10, 0)), "k");
  const std::size_t before = outbox.QueuedBytes();
  outbox.Send(Message("s", Bytes(30, 0)), "k");
  EXPECT_EQ(outbox.QueuedBytes(), before + 20);
  Outbox::S_Item item;
  while (outbox.OverBudget() && outbox.Take(item, Outbox::Clock::now() + std::chrono::milliseconds(5))) {
    outbox.Done(std::move(item));
  }
  EXPECT_FALSE(outbox.OverBudget());
  EXPECT_LT(outbox.QueuedBytes(), 500u);
  EXPECT_EQ(drained, 1);
  Drain(outbox);
  EXPECT_EQ(drained, 1) << "told once per crossing";
  EXPECT_EQ(outbox.QueuedBytes(), 0u);
}

}  // namespace
