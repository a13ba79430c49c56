// EpollSet hands back each descriptor's tag and keeps one-shot registrations
// disarmed until modified; WorkerThreads runs a loop per thread and joins them.
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "net/epoll_set.h"
#include "net/worker_threads.h"

namespace {

// The tags of the ready descriptors, sorted. Every call here has at least one
// ready, so the wait never blocks.
std::vector<std::uint64_t> ReadyTags(net::EpollSet& set) {
  epoll_event events[8];
  const int n = set.Wait(events, 8);
  std::vector<std::uint64_t> tags;
  for (int i = 0; i < n; ++i) tags.push_back(events[i].data.u64);
  std::sort(tags.begin(), tags.end());
  return tags;
}

TEST(EpollSet, TagsComeBackAndOneShotWaitsForItsModify) {
  net::EpollSet set;
  ASSERT_TRUE(set.Open());
  const int once = eventfd(1, EFD_CLOEXEC);  // readable from the start
  const int level = eventfd(1, EFD_CLOEXEC);
  ASSERT_TRUE(set.Add(once, EPOLLIN | EPOLLONESHOT, 7));
  ASSERT_TRUE(set.Add(level, EPOLLIN, ~0ull));
  EXPECT_EQ(ReadyTags(set), (std::vector<std::uint64_t>{7, ~0ull}));
  EXPECT_EQ(ReadyTags(set), (std::vector<std::uint64_t>{~0ull})) << "one-shot: disarmed after its event";
  ASSERT_TRUE(set.Modify(once, EPOLLIN | EPOLLONESHOT, 8));
  EXPECT_EQ(ReadyTags(set), (std::vector<std::uint64_t>{8, ~0ull})) << "armed again, with its new tag";
  set.Remove(level);
  ASSERT_TRUE(set.Modify(once, EPOLLIN | EPOLLONESHOT, 8));
  EXPECT_EQ(ReadyTags(set), (std::vector<std::uint64_t>{8}));
  EXPECT_FALSE(set.Add(once, EPOLLIN, 1)) << "a descriptor is registered once";
  close(once);
  close(level);
}

TEST(WorkerThreads, EachThreadRunsTheLoopAndJoinEndsThem) {
  std::atomic<int> runs{0};
  net::WorkerThreads threads;
  ASSERT_TRUE(threads.Start(3, [&] { runs.fetch_add(1); }));
  ASSERT_TRUE(threads.Start(2, [&] { runs.fetch_add(10); }));
  EXPECT_EQ(threads.size(), 5u);
  threads.Join();
  EXPECT_EQ(runs.load(), 23);
  EXPECT_EQ(threads.size(), 0u);
  threads.Join();  // nothing left: no effect
}

}  // namespace
