// TaskRing against std::deque, and the locked TaskQueue over it.
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "net/task_queue.h"
#include "net/task_ring.h"

namespace {

// Pops everything, checking the order against the model.
void ExpectDrainsLike(net::TaskRing<int>& ring, std::deque<int>& model) {
  while (!model.empty()) {
    ASSERT_FALSE(ring.empty());
    EXPECT_EQ(ring.pop(), model.front());
    model.pop_front();
  }
  EXPECT_TRUE(ring.empty());
}

// Growth copies the ring in order from its head, also when the values wrap
// past the end of the storage.
TEST(TaskRing, GrowsWhileWrappedAndKeepsOrder) {
  net::TaskRing<int> ring;
  std::deque<int> model;
  int next = 0;
  for (int i = 0; i < 16; ++i, ++next) {  // the first storage: 16 places, full
    ring.push(next);
    model.push_back(next);
  }
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(ring.pop(), model.front());
    model.pop_front();
  }
  for (int i = 0; i < 10 + 1; ++i, ++next) {  // wraps, then grows
    ring.push(next);
    model.push_back(next);
  }
  EXPECT_EQ(ring.size(), model.size());
  ExpectDrainsLike(ring, model);
}

TEST(TaskRing, RandomOperationsMatchADeque) {
  std::mt19937 gen(7);
  net::TaskRing<int> ring;
  std::deque<int> model;
  for (int step = 0; step < 20000; ++step) {
    // Pushes a little more often than pops, so the ring keeps growing
    // between the rare clears, with its head anywhere.
    const unsigned op = gen() % 1000;
    if (op < 540) {
      ring.push(step);
      model.push_back(step);
    } else if (op < 999 && !model.empty()) {
      ASSERT_EQ(ring.pop(), model.front()) << "step " << step;
      model.pop_front();
    } else if (op == 999) {
      ring.clear();
      model.clear();
    }
    ASSERT_EQ(ring.size(), model.size());
    ASSERT_EQ(ring.empty(), model.empty());
  }
  ExpectDrainsLike(ring, model);
}

}  // namespace

// The locked queue the workers share: first in, first out, whether taken one
// at a time or all at once, and empty after a clear.
TEST(TaskQueue, TakesInOrderOneByOneOrAllAtOnce) {
  net::TaskQueue<int> queue;
  int got = -1;
  EXPECT_FALSE(queue.TryPop(got));
  for (int i = 0; i < 40; ++i) queue.Push(i);
  ASSERT_TRUE(queue.TryPop(got));
  EXPECT_EQ(got, 0);
  std::vector<int> rest{-1};
  queue.TakeAll(rest);
  ASSERT_EQ(rest.size(), 40u);
  for (int i = 1; i < 40; ++i) EXPECT_EQ(rest[i], i);
  EXPECT_FALSE(queue.TryPop(got));
  queue.Push(7);
  queue.Clear();
  EXPECT_FALSE(queue.TryPop(got));
}
