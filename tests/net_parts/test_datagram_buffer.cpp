// BufFifo against std::deque; BufPool's reuse and capacity.
#include <malloc.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <set>
#include <vector>

#include "net/datagram_buffer.h"

namespace {

using net::Buf;
using net::BufFifo;
using net::BufPool;

// Walks a null-terminated chain.
std::vector<Buf*> ChainOf(Buf* head) {
  std::vector<Buf*> out;
  for (Buf* b = head; b != nullptr && out.size() <= 1000; b = b->next) out.push_back(b);
  return out;
}

TEST(BufFifo, ZeroBytesAreAnEmptyQueue) {
  // The server's connection records are zero pages that are never constructed.
  BufFifo q;
  std::memset(&q, 0, sizeof(q));
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.pop(), nullptr);
  EXPECT_EQ(q.take_all(), nullptr);
}

TEST(BufFifo, RandomOperationsMatchADeque) {
  std::vector<Buf> bufs(64);
  std::vector<Buf*> spare;
  for (Buf& b : bufs) spare.push_back(&b);
  BufFifo q{};
  std::deque<Buf*> model;
  std::mt19937 gen(99);
  for (int step = 0; step < 20000; ++step) {
    const unsigned op = gen() % 100;
    if (op < 30 && !spare.empty()) {
      q.push_back(spare.back());
      model.push_back(spare.back());
      spare.pop_back();
    } else if (op < 50 && !spare.empty()) {
      q.push_front(spare.back());
      model.push_front(spare.back());
      spare.pop_back();
    } else if (op < 97) {
      Buf* b = q.pop();
      ASSERT_EQ(b, model.empty() ? nullptr : model.front()) << "step " << step;
      if (b == nullptr) continue;
      EXPECT_EQ(b->next, nullptr);
      model.pop_front();
      spare.push_back(b);
    } else {
      const std::vector<Buf*> chain = ChainOf(q.take_all());
      ASSERT_EQ(chain, std::vector<Buf*>(model.begin(), model.end())) << "step " << step;
      spare.insert(spare.end(), chain.begin(), chain.end());
      model.clear();
    }
    ASSERT_EQ(q.empty(), model.empty());
  }
}

// Whatever a close takes off a queue, the queue works on afterwards.
TEST(BufFifo, TakeAllLeavesAWorkingEmptyQueue) {
  Buf a, b, c;
  BufFifo q{};
  q.push_back(&a);
  q.push_back(&b);
  q.push_front(&c);
  EXPECT_EQ(ChainOf(q.take_all()), (std::vector<Buf*>{&c, &a, &b}));
  EXPECT_TRUE(q.empty());
  q.push_front(&b);
  q.push_back(&a);
  EXPECT_EQ(q.pop(), &b);
  EXPECT_EQ(q.pop(), &a);
  EXPECT_EQ(q.pop(), nullptr);
}

// Tests free what the pool holds by destroying it, and buffers still out by hand.
TEST(BufPool, ReturnedBuffersAreHandedOutAgain) {
  BufPool pool(64);
  Buf* a = pool.Get();
  Buf* b = pool.Get();
  Buf* c = pool.Get();
  EXPECT_EQ((std::set<Buf*>{a, b, c}).size(), 3u);
  pool.Put(a);
  EXPECT_EQ(pool.Get(), a);
  // A chain as a close hands it back: every buffer comes out again, none twice.
  BufFifo q{};
  q.push_back(a);
  q.push_back(b);
  q.push_back(c);
  pool.PutChain(q.take_all());
  pool.PutChain(nullptr);
  std::set<Buf*> again;
  for (int i = 0; i < 3; ++i) {
    Buf* x = pool.Get();
    EXPECT_EQ(x->next, nullptr);
    again.insert(x);
  }
  EXPECT_EQ(again, (std::set<Buf*>{a, b, c}));
  for (Buf* x : again) pool.Put(x);
}

TEST(BufPool, BuffersHoldTheCapacitySetLast) {
  BufPool pool(16);
  Buf* small = pool.Get();
  pool.Put(small);
  pool.SetCapacity(16);
  EXPECT_EQ(pool.Get(), small);  // same size: kept
  pool.Put(small);
  pool.SetCapacity(4096);
  Buf* big = pool.Get();
  EXPECT_GE(malloc_usable_size(big), sizeof(Buf) + 4096);
  std::memset(big->data(), 0xA5, 4096);
  big->len = 4096;
  EXPECT_EQ(big->data()[4095], 0xA5);
  pool.Put(big);
}

}  // namespace
