// Shared by the directory tests: the log the code under test writes, and a
// clean directory and deployment state for every test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "directory/directory.h"

namespace dirtest {

// Absolute path of the log file the tests' process writes (set up once, in a
// temporary start directory, before the first test).
const std::string& LogPath();

// The log lines written since construction, time and thread prefix included.
class LogTail {
 public:
  LogTail();
  std::vector<std::string> Lines() const;

 private:
  std::size_t offset_;
};

bool EndsWith(const std::string& line, const std::string& suffix);

// The directory the service starts with.
S_ServerConfig BuiltinDirectory();

// Built-in directory, default frame key and table, empty packets.
class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// Expects `lines` to be exactly `expected`, each line ending in its text.
void ExpectLogLines(const std::vector<std::string>& lines, const std::vector<std::string>& expected);

}  // namespace dirtest
