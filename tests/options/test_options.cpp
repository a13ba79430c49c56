// The command-line options: forms, defaults, failing look-ups, parse errors
// and the usage text.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cargs/cargs.h"
#include "support/usage_text.h"

namespace {

// Puts a program name in front, as a real argv has one, and returns the one shared instance, so a
// pointer from an earlier call shows the values of the latest line. The insert must come before
// the c_str() calls, since it moves the strings they point into.
cargs* Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "orvex_server");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  cargs* c = cargs::Instance();
  c->Init(static_cast<int>(argv.size()), argv.data());
  return c;
}

// Keyed by short name. The bool "h" is left out because it is read through get_bool_param.
const std::map<std::string, int> kDefaults = {{"p", 3336}, {"u", 3336}, {"t", 6},   {"s", 1000}, {"b", 4096},
                                              {"q", 100},  {"d", 0},    {"l", 1},   {"m", 10000}};

TEST(Options, ValuesByEveryAcceptedForm) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, int> changed;  // everything else keeps its default
  };
  // 0x0D09 is 13 * 256 + 9 = 3337, one off the default 3336, so a hex value that was ignored would
  // show. The "-1" after "-t" is a value, not an option.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"--port=4000", "-u", "4001"}, {{"p", 4000}, {"u", 4001}}},
      {{"--port", "4000"}, {{"p", 4000}}},
      {{"-p", "0x0D09"}, {{"p", 3337}}},
      {{"-p", "70000"}, {{"p", 70000}}},  // start-up keeps the low 16 bits
      {{"-d", "2"}, {{"d", 2}}},
      {{"-l", "0", "-d", "1"}, {{"l", 0}, {"d", 1}}},
      {{"--thread=12", "--socket", "7", "--buffersize=8192", "--queue", "5", "--max=3", "--udp=1"},
       {{"t", 12}, {"s", 7}, {"b", 8192}, {"q", 5}, {"m", 3}, {"u", 1}}},
      {{"-t", "-1"}, {{"t", -1}}},
      {{"stray", "-p", "3400", "another"}, {{"p", 3400}}},  // arguments without a dash are ignored
  };
  // All options are checked in each case, so a value left in the shared instance by the case
  // before would be caught. A key in `changed` counts only if kDefaults has it too.
  for (const auto& c : cases) {
    cargs* args = Parse(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    ASSERT_EQ(args->parse_error(), "") << shown;
    for (const auto& [key, fallback] : kDefaults) {
      const auto it = c.changed.find(key);
      EXPECT_EQ(args->get_int_param(key), it == c.changed.end() ? fallback : it->second) << shown << "-" << key;
    }
    EXPECT_FALSE(args->get_bool_param("h")) << shown;
  }
}

TEST(Options, LongNamesReadTheSameValues) {
  cargs* args = Parse({"-p", "4100", "-h"});
  EXPECT_EQ(args->get_int_param("port"), 4100);
  EXPECT_EQ(args->get_int_param("max"), 10000);
  EXPECT_TRUE(args->get_bool_param("help"));
  EXPECT_TRUE(args->get_bool_param("h"));
  EXPECT_EQ(args->program(), "orvex_server");
}

// "-h" is given and "p" has a nonzero default, so the 0 and the false come from the wrong type and
// not from an unset option.
TEST(Options, FailingLookUpsYieldFalseOrZero) {
  cargs* args = Parse({"-h"});
  EXPECT_EQ(args->get_int_param("h"), 0);       // a bool read as int
  EXPECT_FALSE(args->get_bool_param("p"));      // an int read as bool
  EXPECT_EQ(args->get_int_param("nosuch"), 0);  // not declared
  EXPECT_FALSE(args->get_bool_param("nosuch"));
  EXPECT_EQ(args->get_int_param(""), 0);
}

TEST(Options, RefusedCommandLinesNameTheProblem) {
  // The last number is beyond 32 bits. In the last line a good "-h" comes before the unknown
  // option, and it must be dropped as well.
  const std::vector<std::vector<std::string>> refused = {
      {"--bogus"}, {"-x", "1"}, {"-p"}, {"-t", "abc"}, {"--port=12ab"}, {"-p", "99999999999"}, {"-h", "--nosuch"},
  };
  for (const auto& argv : refused) {
    cargs* args = Parse(argv);
    std::string shown;
    for (const auto& a : argv) shown += a + " ";
    EXPECT_NE(args->parse_error(), "") << shown;
    // Nothing of a refused line is taken: no help, no values.
    EXPECT_FALSE(args->get_bool_param("h")) << shown;
    // 0 and not 3336: a refused line does not fall back to the defaults.
    EXPECT_EQ(args->get_int_param("p"), 0) << shown;
  }
  // A good line after a refused one parses cleanly again.
  EXPECT_EQ(Parse({"-p", "5"})->parse_error(), "");
  EXPECT_EQ(cargs::Instance()->get_int_param("p"), 5);
}

TEST(Options, HelpTextIsExact) {
  testing::internal::CaptureStdout();
  // Run on its own, this test has no Init before it, so the text must not depend on a parsed line.
  cargs::Instance()->print_help();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), testsupport::kUsageText);
}

}  // namespace
