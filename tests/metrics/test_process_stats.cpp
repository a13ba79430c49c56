// The process's own figures: read from /proc as the usual client libraries
// read them, a command name with spaces and parentheses included.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "metrics/process_stats.h"
#include "support/support.h"

namespace {

TEST(ProcessStats, ReadFromAProcOfItsOwn) {
  testsupport::TempDir proc;
  ASSERT_EQ(mkdir(proc.file("self").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(proc.file("self/fd").c_str(), 0755), 0);
  for (const char* fd : {"0", "1", "2", "7"}) testsupport::WriteFile(proc.file(std::string("self/fd/") + fd), "");
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  // cutime cstime priority nice threads itrealvalue starttime vsize rss ...
  testsupport::WriteFile(proc.file("self/stat"),
                         "4242 (orvex (x) y) S 1 1 1 0 -1 0 0 0 0 0 " + std::to_string(3 * ticks) + " " +
                             std::to_string(ticks) + " 0 0 20 0 9 0 " + std::to_string(50 * ticks) +
                             " 123456789 1000 18446744073709551615\n");
  testsupport::WriteFile(proc.file("stat"), "cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n");
  metrics::S_ProcessStats s;
  ASSERT_TRUE(metrics::ReadProcessStats(s, proc.path()));
  EXPECT_DOUBLE_EQ(s.cpu_seconds, 4.0);
  EXPECT_DOUBLE_EQ(s.start_time_seconds, 1700000050.0);
  EXPECT_EQ(s.virtual_bytes, 123456789u);
  EXPECT_EQ(s.resident_bytes, 1000u * static_cast<std::uint64_t>(page));
  EXPECT_EQ(s.open_fds, 3u) << "the four entries, but the one the count itself holds open";
  EXPECT_GT(s.max_fds, 0u);
}

TEST(ProcessStats, ThisProcess) {
  metrics::S_ProcessStats s;
  ASSERT_TRUE(metrics::ReadProcessStats(s));
  EXPECT_GT(s.resident_bytes, 0u);
  EXPECT_GE(s.virtual_bytes, s.resident_bytes);
  EXPECT_GE(s.open_fds, 3u);
  EXPECT_GE(s.max_fds, s.open_fds);
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(s.start_time_seconds, now + 1);
  EXPECT_GT(s.start_time_seconds, now - 24 * 3600) << "started today";
}

TEST(ProcessStats, NoProcIsNoFigures) {
  testsupport::TempDir empty;
  metrics::S_ProcessStats s;
  EXPECT_FALSE(metrics::ReadProcessStats(s, empty.path()));
}

}  // namespace
