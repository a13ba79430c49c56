// How long a server's threads have been in their turns: nothing while every
// thread waits, the oldest turn of those still running otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/turn_watch.h"

namespace {

using namespace std::chrono_literals;

TEST(TurnWatch, TheOldestRunningTurnCounts) {
  net::TurnWatch watch;
  net::TurnWatch::Slot a = watch.Join(), b = watch.Join();
  EXPECT_EQ(watch.OldestMs(), 0) << "nobody in a turn";
  a.Begin();
  std::this_thread::sleep_for(60ms);
  b.Begin();
  EXPECT_GE(watch.OldestMs(), 40) << "a's turn, the older";
  a.End();
  EXPECT_LT(watch.OldestMs(), 40) << "b's turn is what is left";
  b.End();
  EXPECT_EQ(watch.OldestMs(), 0);
}

}  // namespace
