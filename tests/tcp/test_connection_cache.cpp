// The TCP service's connection cache: live ids in order of arrival.
#include <gtest/gtest.h>

#include "tcp/listener.h"

namespace {

TEST(ConnectionCache, AppendsInOrderAndRemovesFirstMatchOnly) {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  CListenerImpl l(lock);
  for (CONNID id : {5, 3, 5, 9}) EXPECT_TRUE(l.OnAddConnectIdToCache(nullptr, id));
  EXPECT_EQ(l.SnapshotConnectIds(), (std::vector<CONNID>{5, 3, 5, 9}));
  // The cache holds 5 at the first and third places. One call drops just the earlier entry, so {5,
  // 3, 5, 9} becomes {3, 5, 9}, and the later 5 needs a call of its own further down.
  EXPECT_TRUE(l.OnRemoveConnectIdFromCache(5));
  EXPECT_EQ(l.SnapshotConnectIds(), (std::vector<CONNID>{3, 5, 9}));
  // An id that is not cached gives false and leaves the order untouched.
  EXPECT_FALSE(l.OnRemoveConnectIdFromCache(42));
  EXPECT_EQ(l.SnapshotConnectIds(), (std::vector<CONNID>{3, 5, 9}));
  EXPECT_TRUE(l.OnRemoveConnectIdFromCache(9));
  EXPECT_TRUE(l.OnRemoveConnectIdFromCache(3));
  EXPECT_TRUE(l.OnRemoveConnectIdFromCache(5));
  EXPECT_TRUE(l.SnapshotConnectIds().empty());
}

}  // namespace
