// The log: line format, the rolling file's rules, whole long messages,
// escaped device text, and many writers never mixing their lines.
#include <fcntl.h>
#include <spdlog/logger.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/orvex_formater.h"
#include "log/rolling_sink.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;

using testsupport::ReadFile;
using testsupport::TempDir;

const std::string kBom = "\xEF\xBB\xBF";

std::string Format(const spdlog::details::log_msg& msg) {
  OrvexFormater formater;
  spdlog::memory_buf_t out;
  formater.format(msg, out);
  return std::string(out.data(), out.size());
}

std::chrono::system_clock::time_point LocalTime(int y, int mo, int d, int h, int mi, int s, int ms) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t)) + std::chrono::milliseconds(ms);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A logger over one sink, as the service builds it, for tests that need many.
std::shared_ptr<spdlog::logger> MakeLogger(std::shared_ptr<OrvexRollingSink> sink) {
  auto logger = std::make_shared<spdlog::logger>("test", std::move(sink));
  logger->set_level(spdlog::level::debug);
  return logger;
}

TEST(OrvexFormater, WritesTimeSeverityThreadAndText) {
  spdlog::details::log_msg msg(LocalTime(2026, 3, 5, 9, 7, 2, 45), spdlog::source_loc{"", 12, "void f()"}, "x",
                               spdlog::level::debug, "start: load config file: /opt/svc/config.json");
  msg.thread_id = 31337;
  EXPECT_EQ(Format(msg), "[2026-03-05 09:07:02.045] DEBUG [31337]start: load config file: /opt/svc/config.json\n");
}

TEST(OrvexFormater, SeverityNamesArePaddedToFive) {
  const std::map<spdlog::level::level_enum, std::string> names = {
      {spdlog::level::critical, "FATAL"}, {spdlog::level::err, "ERROR"}, {spdlog::level::warn, "WARN "},
      {spdlog::level::info, "INFO "},     {spdlog::level::debug, "DEBUG"}, {spdlog::level::trace, "VERB "},
      {spdlog::level::off, "NONE "}};
  for (const auto& [level, name] : names) {
    spdlog::details::log_msg msg(LocalTime(2026, 12, 31, 23, 59, 59, 999), spdlog::source_loc{}, "x", level, "t");
    msg.thread_id = 7;
    EXPECT_EQ(Format(msg), "[2026-12-31 23:59:59.999] " + name + " [7]t\n");
  }
}

TEST(OrvexFormater, LiveRecordMatchesTheLineShape) {
  spdlog::details::log_msg msg(spdlog::source_loc{}, "x", spdlog::level::debug, "info: hello");
  const std::regex shape(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] DEBUG \[\d+\]info: hello\n)");
  EXPECT_TRUE(std::regex_match(Format(msg), shape)) << Format(msg);
}

// The rolling file, with a small limit so a few records roll it.
class RollingSinkTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kLimit = 100;
  std::string base() const { return dir_.path() + "/orvex_server"; }
  std::string current() const { return base() + ".log"; }
  std::string numbered(int n) const { return base() + "." + std::to_string(n) + ".log"; }
  int FileCount() const {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      (void)entry;
      ++count;
    }
    return count;
  }
  TempDir dir_;
};

TEST_F(RollingSinkTest, NewFileStartsWithOneByteOrderMark) {
  {
    auto logger = MakeLogger(std::make_shared<OrvexRollingSink>(base(), "log", kLimit));
    logger->debug("first");
  }
  {
    // Reopened with content: appended, no second mark.
    auto logger = MakeLogger(std::make_shared<OrvexRollingSink>(base(), "log", kLimit));
    logger->debug("second");
  }
  const std::string text = ReadFile(current());
  ASSERT_EQ(text.substr(0, 3), kBom);
  EXPECT_EQ(text.find(kBom, 3), std::string::npos);
  const auto lines = Lines(text.substr(3));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("]first"), std::string::npos);
  EXPECT_NE(lines[1].find("]second"), std::string::npos);
}

// After an outside rotation moved the file away, a reopen puts the next
// lines in a new file of the name, with its own mark.
TEST_F(RollingSinkTest, ReopenFollowsAnOutsideRotation) {
  auto sink = std::make_shared<OrvexRollingSink>(base(), "log", 1 << 20);
  auto logger = MakeLogger(sink);
  logger->debug("before");
  ASSERT_EQ(std::rename(current().c_str(), (base() + ".rotated").c_str()), 0);
  logger->debug("still to the moved file");
  sink->reopen();
  logger->debug("after");
  const std::string moved = ReadFile(base() + ".rotated");
  EXPECT_NE(moved.find("]before"), std::string::npos);
  EXPECT_NE(moved.find("]still to the moved file"), std::string::npos);
  const std::string fresh = ReadFile(current());
  ASSERT_EQ(fresh.substr(0, 3), kBom);
  EXPECT_EQ(Lines(fresh.substr(3)).size(), 1u);
  EXPECT_NE(fresh.find("]after"), std::string::npos);
}

TEST_F(RollingSinkTest, FileIsPrivateToThisProcessAndReadableByOthers) {
  const mode_t old = umask(022);
  auto logger = MakeLogger(std::make_shared<OrvexRollingSink>(base(), "log", kLimit));
  logger->debug("x");
  umask(old);
  struct stat st{};
  ASSERT_EQ(stat(current().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The descriptor is close-on-exec: a child the service starts does not inherit it.
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) != current()) continue;
    found = true;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_TRUE(found);
}

TEST_F(RollingSinkTest, RollsAfterTheRecordThatPassedTheLimit) {
  auto logger = MakeLogger(std::make_shared<OrvexRollingSink>(base(), "log", kLimit));
  // Lines of about 60 bytes: two or three records per file.
  for (int i = 0; i < 9; ++i) logger->debug("record {:04d} ..........", i);
  ASSERT_TRUE(testsupport::FileExists(numbered(1)));
  std::string all;
  for (int n = 31; n >= 1; --n) {
    if (!testsupport::FileExists(numbered(n))) continue;
    const std::string text = ReadFile(numbered(n));
    const auto lines = Lines(text);
    ASSERT_FALSE(lines.empty());
    // Over the limit only with its last record; every file starts with its own mark.
    EXPECT_GT(text.size(), kLimit) << n;
    EXPECT_LE(text.size() - lines.back().size() - 1, kLimit) << n;
    EXPECT_EQ(text.substr(0, 3), kBom) << n;
    all += text.substr(3);
  }
  const std::string last = ReadFile(current());
  EXPECT_LE(last.size(), kLimit + 80);
  all += last.substr(3);
  // Nothing lost, nothing doubled, in order.
  const auto lines = Lines(all);
  ASSERT_EQ(lines.size(), 9u);
  for (int i = 0; i < 9; ++i) {
    char want[32];
    std::snprintf(want, sizeof(want), "]record %04d ", i);
    EXPECT_NE(lines[i].find(want), std::string::npos) << lines[i];
  }
}

TEST_F(RollingSinkTest, KeepsThirtyTwoFilesAndDropsTheOldest) {
  auto logger = MakeLogger(std::make_shared<OrvexRollingSink>(base(), "log", kLimit));
  // One record per file once a file is over the limit: 3 records fill the
  // first file, then every record past that rolls. 40 rolls overflow 32 files.
  for (int i = 0; i < 3 + 40; ++i) logger->debug("record {:04d} ..................................................", i);
  EXPECT_EQ(FileCount(), 32);
  EXPECT_TRUE(testsupport::FileExists(numbered(31)));
  EXPECT_FALSE(testsupport::FileExists(numbered(32)));
  // The oldest records are gone, the newest is in the current file, and the
  // files run oldest (31) to newest (1) without a gap.
  std::string all;
  for (int n = 31; n >= 1; --n) all += ReadFile(numbered(n));
  all += ReadFile(current());
  EXPECT_EQ(all.find("record 0000 "), std::string::npos);
  EXPECT_NE(ReadFile(current()).find("record 0042 "), std::string::npos);
  int previous = -1;
  for (const auto& line : Lines(all)) {
    const auto at = line.find("record ");
    ASSERT_NE(at, std::string::npos) << line;
    const int number = std::stoi(line.substr(at + 7, 4));
    if (previous >= 0) {
      EXPECT_EQ(number, previous + 1);
    }
    previous = number;
  }
}

// A failed open drops lines silently and is tried again a while later; the
// first line of the file then says how many were lost.
TEST_F(RollingSinkTest, FailedOpenIsRetriedAndTheLossIsSaid) {
  const std::string missing = dir_.path() + "/absent/orvex_server";
  auto logger = MakeLogger(std::make_shared<OrvexRollingSink>(missing, "log", kLimit, 32, 50ms));
  testing::internal::CaptureStderr();
  logger->debug("lost");
  std::filesystem::create_directory(dir_.path() + "/absent");
  for (int i = 0; i < 3; ++i) logger->debug("lost too {}", i);  // within the wait: not tried yet
  std::this_thread::sleep_for(80ms);
  logger->debug("found");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const std::string text = testsupport::ReadFile(missing + ".log");
  EXPECT_NE(text.find("warn: 4 log lines were lost while the log file could not be opened\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("found\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("lost too"), std::string::npos);
}

// Out of descriptors when the log must be opened again (here after its
// directory went away during a roll): the descriptor the sink keeps in
// reserve is given up for the log, so lines are written again.
TEST_F(RollingSinkTest, ReopensWhileTheProcessHasNoDescriptorLeft) {
  const std::string logs = dir_.path() + "/logs";
  std::filesystem::create_directory(logs);
  auto logger = MakeLogger(std::make_shared<OrvexRollingSink>(logs + "/orvex_server", "log", kLimit, 32, 0ms));
  logger->debug("before");
  std::filesystem::rename(logs, dir_.path() + "/moved");
  logger->debug("{}", std::string(kLimit, 'x'));  // past the limit: the next line rolls, and the open fails
  logger->debug("lost while the directory is away");
  std::filesystem::create_directory(logs);

  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; fillers.size() < 256 && (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  logger->debug("after the shortage began");
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  logger->debug("after the shortage ended");

  // The small limit rolls the file again before the last line.
  const std::string text =
      testsupport::ReadFile(logs + "/orvex_server.1.log") + testsupport::ReadFile(logs + "/orvex_server.log");
  EXPECT_NE(text.find("warn: 1 log lines were lost while the log file could not be opened\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("after the shortage began\n"), std::string::npos) << text;
  EXPECT_NE(text.find("after the shortage ended\n"), std::string::npos) << text;
}

TEST_F(RollingSinkTest, ManyThreadsNeverInterleaveLines) {
  // Big enough that nothing is dropped, small enough that it rolls while
  // the threads write.
  auto logger = MakeLogger(std::make_shared<OrvexRollingSink>(base(), "log", 16 * 1024));
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kPerThread; ++i) logger->debug("thread {} message {} end", t, i);
    });
  }
  for (auto& th : threads) th.join();
  const std::regex shape(R"(\[[-0-9 :.]{23}\] DEBUG \[\d+\]thread (\d+) message (\d+) end)");
  std::set<std::pair<int, int>> seen;
  int files = 0;
  for (int n = 0; n < 32; ++n) {
    const std::string path = n == 0 ? current() : numbered(n);
    if (!testsupport::FileExists(path)) continue;
    ++files;
    std::string text = ReadFile(path);
    ASSERT_EQ(text.substr(0, 3), kBom);
    for (const auto& line : Lines(text.substr(3))) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << path << ": " << line;
      EXPECT_TRUE(seen.insert({std::stoi(m[1]), std::stoi(m[2])}).second) << line;
    }
  }
  EXPECT_GT(files, 1);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

// The service's own entry points: one process-wide log, set up once.
class ServiceLog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    initial_log(dir_->path() + "/logs", OrvexRollingSink::kMaxFileSize);
  }
  static std::string Text() { return ReadFile(dir_->path() + "/logs/orvex_server.log"); }
  static TempDir* dir_;
};
TempDir* ServiceLog::dir_ = nullptr;

TEST_F(ServiceLog, LongMessageIsWrittenWhole) {
  const std::string long_text(300, 'x');
  ORVEX_LOG("info: %s|tail", long_text.c_str());
  EXPECT_NE(Text().find("]info: " + long_text + "|tail\n"), std::string::npos);
}

TEST_F(ServiceLog, RecordShowsTheWritingThread) {
  long tid = 0;
  std::thread([&tid] {
    tid = static_cast<long>(syscall(SYS_gettid));
    ORVEX_LOG("info: from a worker");
  }).join();
  EXPECT_NE(Text().find("[" + std::to_string(tid) + "]info: from a worker\n"), std::string::npos);
}

TEST_F(ServiceLog, NothingIsWrittenWhileLoggingIsOff) {
  log_set_enabled(false);
  ORVEX_LOG("info: must not appear");
  log_set_enabled(true);
  EXPECT_EQ(Text().find("must not appear"), std::string::npos);
}

TEST_F(ServiceLog, DeviceTextCannotForgeALine) {
  const char lan[] = "10.0.0.2\r\n[2026-01-01 00:00:00.000] DEBUG [1]forged";
  ORVEX_LOG("info: lan %s", log_escape(lan, sizeof(lan)).c_str());
  EXPECT_EQ(testsupport::CountLines(Text(), "forged"), 1);
  EXPECT_NE(Text().find("]info: lan 10.0.0.2\\x0D\\x0A[2026"), std::string::npos);
}

TEST(LogEscape, EscapesWhatCouldBreakALine) {
  struct Case {
    std::string input;
    std::size_t max_len;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"192.168.1.20", 16, "192.168.1.20"},
      {std::string("ab\0cd", 5), 5, "ab"},       // stops at the first NUL
      {"abcdef", 3, "abc"},                      // never reads past max_len
      {"a\tb\x7f", 4, "a\\x09b\\x7F"},            // control bytes
      {"back\\slash", 10, "back\\x5Cslash"},      // a backslash cannot fake an escape
      {"Z\xC3\xBCrich-Hauptbahnhof", 32, "Z\xC3\xBCrich-Hauptbahnhof"},  // UTF-8 text stays readable
      {"\xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x9B\xB0", 16, "\xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x9B\xB0"},
      {"a\xC2\x85" "b", 4, "a\\xC2\\x85b"},                // a C1 control (next line)
      {"a\xE2\x80\xA8" "b", 5, "a\\xE2\\x80\\xA8b"},    // the line separator
      {"\xE2\x80\xAE" "txt", 6, "\\xE2\\x80\\xAEtxt"},  // a bidirectional override
      {"\xC3\xA9", 1, "\\xC3"},                        // a sequence cut by max_len
      {"\xC3(", 2, "\\xC3("},                           // a lead byte without its continuation
      {"\xC0\xAF", 2, "\\xC0\\xAF"},                  // overlong
      {"\xED\xA0\x80", 3, "\\xED\\xA0\\x80"},       // a surrogate
      {"\xF4\x90\x80\x80", 4, "\\xF4\\x90\\x80\\x80"},  // past U+10FFFF
      {"\x80\xBF", 2, "\\x80\\xBF"},                  // stray continuation bytes
  };
  for (const auto& c : cases) EXPECT_EQ(log_escape(c.input.data(), c.max_len), c.expected) << c.input;
}

}  // namespace
