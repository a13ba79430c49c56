// The send queue: bytes leave in the order they were queued, whatever a
// write outside the lock took and whatever was queued meanwhile.
#include <gtest/gtest.h>

#include <string>

#include "net/send_queue.h"

namespace {

using net::SendQueue;

void Append(SendQueue& q, const std::string& s) { q.Append(reinterpret_cast<const BYTE*>(s.data()), s.size()); }
std::string Pending(const SendQueue& q) { return std::string(reinterpret_cast<const char*>(q.data()), q.size()); }

// A writer takes the queue, `written` bytes of it leave, `meanwhile` is
// queued during the write, and the rest goes back.
TEST(SendQueue, PutBackKeepsCallOrder) {
  struct Case {
    const char* name;
    std::string queued, meanwhile;
    std::size_t written;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing written", "abcdef", "", 0, "abcdef"},
      {"part written", "abcdef", "", 2, "cdef"},
      {"all written", "abcdef", "", 6, ""},
      {"part written, more queued", "abcdef", "XY", 4, "efXY"},
      {"all written, more queued", "abcdef", "XY", 6, "XY"},
      {"nothing written, more queued", "abc", "XY", 0, "abcXY"},
  };
  for (const Case& k : cases) {
    SendQueue q;
    Append(q, k.queued);
    SendQueue batch = q.TakeAll();
    EXPECT_TRUE(q.empty()) << k.name;
    EXPECT_EQ(Pending(batch), k.queued) << k.name;
    Append(q, k.meanwhile);
    q.PutBack(std::move(batch), k.written);
    EXPECT_EQ(Pending(q), k.expected) << k.name;
    EXPECT_EQ(q.size(), k.expected.size()) << k.name;
  }
}

TEST(SendQueue, PutBackOfAPartlyWrittenQueue) {
  SendQueue q;
  Append(q, "0123456789");
  SendQueue first = q.TakeAll();
  q.PutBack(std::move(first), 3);
  SendQueue second = q.TakeAll();  // the batch starts at the first unsent byte
  EXPECT_EQ(Pending(second), "3456789");
  Append(q, "ab");
  q.PutBack(std::move(second), 5);
  EXPECT_EQ(Pending(q), "89ab");
}

TEST(SendQueue, PushFrontGoesBeforeEverythingQueued) {
  SendQueue q;
  Append(q, "0123");
  SendQueue batch = q.TakeAll();
  q.PutBack(std::move(batch), 2);  // "23" left, behind written bytes
  q.PushFront(reinterpret_cast<const BYTE*>("yz"), 2);
  q.PushFront(reinterpret_cast<const BYTE*>("wx"), 2);
  EXPECT_EQ(Pending(q), "wxyz23");
}

TEST(SendQueue, SettleFreesADrainedQueueAndCompactsAMostlyWrittenOne) {
  const std::size_t keep = 64;
  SendQueue drained;
  Append(drained, std::string(1000, 'a'));
  SendQueue all = drained.TakeAll();
  drained.PutBack(std::move(all), 1000);
  drained.Settle(keep);
  EXPECT_TRUE(drained.empty());
  EXPECT_LE(drained.capacity(), keep);

  SendQueue mostly;
  Append(mostly, std::string(900, 'a') + "tail");
  SendQueue batch = mostly.TakeAll();
  mostly.PutBack(std::move(batch), 900);
  mostly.Settle(keep);
  EXPECT_EQ(Pending(mostly), "tail");
  Append(mostly, "!");
  EXPECT_EQ(Pending(mostly), "tail!");

  SendQueue small;  // a small queue keeps its buffer
  Append(small, "abc");
  SendQueue b = small.TakeAll();
  small.PutBack(std::move(b), 3);
  const std::size_t cap = small.capacity();
  small.Settle(keep);
  EXPECT_EQ(small.capacity(), cap);
}

}  // namespace
