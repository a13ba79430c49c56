/*
 * Gives the directory tests one log file in a temporary start directory, and sets the directory
 * globals, frame key and frame table to their defaults around each test. The registered
 * environment enters that directory and sets up the log before the first test; a LogTail then
 * notes the file's size and later returns only what was appended. The log path is empty until
 * then, so a LogTail belongs inside a test.
 */
#include "directory_test_util.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "directory/directory.h"
#include "log/log.h"
#include "protocol/deployment.h"
#include "support/support.h"

namespace dirtest {
namespace {

// The log goes to ./logs/ of the directory it was set up in: give the whole
// test program a start directory of its own, so its lines are ours alone.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<testsupport::TempDir>();
    ASSERT_EQ(chdir(dir_->path().c_str()), 0);
    initial_log();
    path_ = dir_->file("logs/orvex_server.log");
  }
  void TearDown() override {
    // Steps out before the temporary directory is let go, so the process does not stand in a
    // removed one.
    if (chdir("/") != 0) return;
    dir_.reset();
  }
  static std::string path_;

 private:
  std::unique_ptr<testsupport::TempDir> dir_;
};
std::string LogEnvironment::path_;

[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

}  // namespace

S_ServerConfig BuiltinDirectory() {
  return {"official",
          {{"Shenzhen", "203.0.113.1"},
           {"Guangzhou", "203.0.113.2"},
           {"Shanghai", "203.0.113.3"},
           {"Beijing", "203.0.113.4"},
           {"Chengdu", "203.0.113.5"}}};
}

const std::string& LogPath() { return LogEnvironment::path_; }

LogTail::LogTail() : offset_(testsupport::ReadFile(LogPath()).size()) {}

std::vector<std::string> LogTail::Lines() const {
  std::string all = testsupport::ReadFile(LogPath());
  std::vector<std::string> lines;
  // Nothing new was written; this also keeps substr from throwing should the file have become
  // shorter than the offset.
  if (all.size() <= offset_) return lines;
  std::istringstream in(all.substr(offset_));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool EndsWith(const std::string& line, const std::string& suffix) {
  return line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void ExpectLogLines(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  std::string shown;
  for (const auto& l : lines) shown += "  " + l + "\n";
  // A different count returns here, before the loop indexes both vectors by the same i; the lines
  // are printed to show what was logged instead.
  ASSERT_EQ(lines.size(), expected.size()) << "log lines:\n" << shown;
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(EndsWith(lines[i], expected[i])) << "line " << i << ": " << lines[i] << "\nexpected to end with: "
                                                 << expected[i];
}

void DirectoryTest::SetUp() {
  m_unproven_silence_seconds = 60;
  m_cluster_settings.reset();
  m_server_list = BuiltinDirectory();
  m_server_list_pack = S_ServerlistPack{};
  m_server_ping_pack = S_ServerPingPack{};
  deployment::SetFrameKey(deployment::kDefaultFrameKey);
  deployment::SetFrameTable(deployment::kDefaultFrameTable);
}

// The same reset again, so a test's changes do not reach whatever runs next in this process.
void DirectoryTest::TearDown() { SetUp(); }

}  // namespace dirtest
