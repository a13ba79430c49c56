// config.json against the directory it leaves, the label, the log and the result.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "directory/directory.h"
#include "directory_test_util.h"
#include "protocol/deployment.h"
#include "support/support.h"

namespace {

using dirtest::BuiltinDirectory;
using dirtest::DirectoryTest;
using dirtest::ExpectLogLines;
using dirtest::LogTail;

using Servers = std::vector<std::pair<std::string, std::string>>;  // area, ip

// Copies area and ip of each entry in order, so that one EXPECT_EQ compares a whole directory,
// order and duplicates included.
Servers ServersOf(const S_ServerConfig& c) {
  Servers out;
  for (const auto& s : c.m_servers) out.emplace_back(s.m_area, s.m_ip);
  return out;
}

// Initialized before main. BuiltinDirectory builds its value from literals alone, so this does not
// depend on which source file's globals are initialized first.
const Servers kBuiltin = ServersOf(BuiltinDirectory());

// Replaces each occurrence of `from`. The search goes on behind the inserted text, so a `to` that
// contains `from` is not replaced again. `from` must not be empty: an empty string is found at
// every position and the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// One config.json and all that reading it must leave behind. The checks are exact, so a row has to
// list each server and each log line in order.
struct ConfigCase {
  const char* name;
  std::optional<std::string> content;  // nullopt: no file at all
  // The expected return value: whether the file could be opened and read, not whether its content
  // was of use. A file holding just 42 still counts as opened.
  bool opened;
  // The expected label. It stays "official" when server_type is absent or is not a string.
  std::string type;
  Servers servers;
  std::vector<std::string> log;  // "{path}" stands for the file's path
};

// These strings and kBuiltin have to stay above kConfigCases, which copies them during static
// initialization; within one source file that runs in order of definition.
const std::string kStart = "start: load config file: {path}";
const std::string kDone = "load config file done";

const ConfigCase kConfigCases[] = {
    {"missing", std::nullopt, false, "official", kBuiltin, {"warn: load config file: {path}"}},
    {"no server_list, type given", R"({"server_type": "Lab", "other": 1})", true, "Lab", kBuiltin, {kStart, kDone}},
    {"server_list not an array", R"({"server_list": {"area": "A", "ip": "1.1.1.1"}})", true, "official", kBuiltin,
     {kStart, kDone}},
    {"server_list null", R"({"server_type": "Lab", "server_list": null})", true, "Lab", kBuiltin, {kStart, kDone}},
    {"empty array", R"({"server_list": []})", true, "official", {}, {kStart, kDone}},
    {"no usable element", R"({"server_list": [{"area": "A"}, {"ip": "1.1.1.1"}, 3]})", true, "official", {},
     {kStart, kDone}},
    {"mixed usable and unusable",
     R"({"server_list": [
          {"area": "A", "ip": "1.1.1.1"},
          {"area": "B", "ip": 7},
          {"ip": "2.2.2.2"},
          5, "text", null, [1, 2],
          {"area": null, "ip": "4.4.4.4"},
          {"area": "C", "ip": "3.3.3.3", "extra": true}
        ]})",
     true,
     "official",
     {{"A", "1.1.1.1"}, {"C", "3.3.3.3"}},
     {kStart, "add server: ip -> 1.1.1.1, area -> A", "add server: ip -> 3.3.3.3, area -> C", kDone}},
    {"numeric server_type", R"({"server_type": 7, "server_list": [{"area": "A", "ip": "1.1.1.1"}]})", true,
     "official", {{"A", "1.1.1.1"}}, {kStart, "add server: ip -> 1.1.1.1, area -> A", kDone}},
    {"duplicates", R"({"server_list": [{"area": "A", "ip": "1.1.1.1"}, {"area": "A", "ip": "1.1.1.1"}]})", true,
     "official", {{"A", "1.1.1.1"}, {"A", "1.1.1.1"}},
     {kStart, "add server: ip -> 1.1.1.1, area -> A", "add server: ip -> 1.1.1.1, area -> A", kDone}},
    {"long area kept whole", R"({"server_list": [{"area": "ABCDEFGHIJKLMNOPQRST", "ip": "1.1.1.1"}]})", true,
     "official", {{"ABCDEFGHIJKLMNOPQRST", "1.1.1.1"}},
     {kStart, "add server: ip -> 1.1.1.1, area -> ABCDEFGHIJKLMNOPQRST", kDone}},
    {"ip of 15 kept, of 16 skipped",
     R"({"server_list": [{"area": "A", "ip": "123.123.123.123"}, {"area": "B", "ip": "1234.123.123.123"},
                         {"area": "C", "ip": "1.1.1.1"}]})",
     true,
     "official",
     {{"A", "123.123.123.123"}, {"C", "1.1.1.1"}},
     {kStart, "add server: ip -> 123.123.123.123, area -> A",
      "warn: config.json server \"1234.123.123.123\" skipped: its ip is longer than 15 characters; "
      "write the IPv4 address in dotted decimal form",
      "add server: ip -> 1.1.1.1, area -> C", kDone}},
    {"long ip with control bytes escaped", R"({"server_list": [{"area": "A", "ip": "1.1.1.1\nforged line!!"}]})",
     true, "official", {},
     {kStart,
      "warn: config.json server \"1.1.1.1\\x0Aforged line!!\" skipped: its ip is longer than 15 characters; "
      "write the IPv4 address in dotted decimal form",
      kDone}},
    {"text from the file escaped in the log", R"({"server_list": [{"area": "A\nforged", "ip": "1.1.1.1"}]})",
     true, "official", {{"A\nforged", "1.1.1.1"}}, {kStart, "add server: ip -> 1.1.1.1, area -> A\\x0Aforged", kDone}},
    {"top level array", R"([{"area": "A", "ip": "1.1.1.1"}])", true, "official", kBuiltin, {kStart, kDone}},
    {"top level string", R"("server_list")", true, "official", kBuiltin, {kStart, kDone}},
    {"top level number", "42", true, "official", kBuiltin, {kStart, kDone}},
    {"top level null", "null", true, "official", kBuiltin, {kStart, kDone}},
    {"comments allowed", "// deployment\n{\"server_list\": [ /* one */ {\"area\": \"A\", \"ip\": \"1.1.1.1\"}]}", true,
     "official", {{"A", "1.1.1.1"}}, {kStart, "add server: ip -> 1.1.1.1, area -> A", kDone}},
};

// Each case is a test of its own and so starts from the built-in directory that DirectoryTest sets
// up; servers left by one row cannot make the next one pass.
class ConfigFileTest : public DirectoryTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigFileTest, DirectoryLabelLogAndResult) {
  const ConfigCase& c = GetParam();
  testsupport::TempDir dir;
  const std::string path = dir.file("config.json");
  // Without content nothing is written, and the path names a file that does not exist.
  if (c.content) testsupport::WriteFile(path, *c.content);

  // Taken right before the call, so that the comparison below sees the lines of this one load and
  // none from earlier tests.
  LogTail tail;
  EXPECT_EQ(OnPaserConfigFile(path), c.opened);
  EXPECT_EQ(m_server_list.m_server_type, c.type);
  EXPECT_EQ(ServersOf(m_server_list), c.servers);
  std::vector<std::string> expected;
  // The temporary directory is known only at run time, so the table holds a placeholder and the
  // real path is filled in here.
  for (const auto& line : c.log) expected.push_back(Replace(line, "{path}", path));
  ExpectLogLines(tail.Lines(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigFileTest, ::testing::ValuesIn(kConfigCases),
                         [](const ::testing::TestParamInfo<ConfigCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "no server_list, type given" becomes
                           // no_server_list__type_given. The results must differ as well: two case
                           // names that differ only in punctuation would clash.
                           std::string n;
                           for (char ch : std::string(info.param.name)) n += std::isalnum(ch) ? ch : '_';
                           return n;
                         });

// A file that stops being readable is a failure to open, not an empty document.
TEST_F(DirectoryTest, UnreadableFileCountsAsMissing) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  testsupport::TempDir dir;
  const std::string path = dir.file("config.json");
  testsupport::WriteFile(path, R"({"server_list": []})");
  // The mode is cleared only after the file is written. The content is a valid empty list, so had
  // it been read after all, the directory would be empty and the last check would fail.
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  EXPECT_FALSE(OnPaserConfigFile(path));
  EXPECT_EQ(ServersOf(m_server_list), kBuiltin);
}

// A file that is there but is no usable document keeps the built-in list and
// says so, with where the fault is, in the log and for start-up to show on
// standard error; whatever the file holds, reading it never ends the start.
TEST_F(DirectoryTest, UnusableDocumentsKeepTheBuiltinListAndSaySo) {
  // `where` is only the beginning of the reason in the message. For syntax faults it stops after
  // the position, so the parser's own wording can change without breaking the test.
  struct Case {
    const char* name;
    std::string content;
    const char* where;
  };
  const Case cases[] = {
      {"unterminated", R"({ "server_list": [ {"area": "A", "ip": "1.1.1.1"} )", "(line 1, column "},
      {"empty file", "", "(line 1, column 1: "},
      {"trailing comma", "{\n  \"server_list\": [\n    {\"area\": \"A\", \"ip\": \"1.1.1.1\"},\n  ]\n}",
       "(line 4, column 3: "},
      {"nested 2000 deep", "{\"server_list\": " + std::string(2000, '[') + std::string(2000, ']') + "}",
       "(it is nested too deeply)"},
      {"nested 100000 deep, never closed", std::string(100000, '['), "(it is nested too deeply)"},
      {"larger than 1 MiB", "{\"server_type\": \"" + std::string(2 << 20, 'a') + "\"}", "(it is larger than 1 MiB)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string path = dir.file("config.json");
    testsupport::WriteFile(path, c.content);
    LogTail tail;
    S_DeploymentSettings settings;
    // True, because the file was there and could be opened; that its content was no use is told
    // through m_warning alone.
    EXPECT_TRUE(OnPaserConfigFile(path, &settings));
    EXPECT_EQ(ServersOf(m_server_list), kBuiltin);
    EXPECT_EQ(m_server_list.m_server_type, "official");
    // An unusable document is a warning and not an error. m_error is for a setting that was read
    // and refused.
    EXPECT_EQ(settings.m_error, "");
    const std::string said = "config.json " + path + " is not used " + c.where;
    // rfind with start 0 can match only at the beginning, so this checks that the warning starts
    // with `said`; the rest of the reason may follow.
    EXPECT_EQ(settings.m_warning.rfind(said, 0), 0u) << settings.m_warning;
    EXPECT_EQ(settings.m_warning.find('\n'), std::string::npos);
    const auto lines = tail.Lines();
    // The warning takes the place of the usual start line, so two lines are expected. The
    // assertion also guards the indexing below.
    ASSERT_EQ(lines.size(), 2u);
    // Searched for anywhere in the line, since a time and thread prefix stands before it and the
    // rest of the reason after it.
    EXPECT_NE(lines[0].find("warn: " + said), std::string::npos) << lines[0];
    EXPECT_TRUE(dirtest::EndsWith(lines[1], kDone));
  }
}

// Only a regular file is read: anything else at the path counts as no file
// at all, said in one line, and a FIFO cannot hold the start up.
TEST_F(DirectoryTest, OnlyARegularFileIsRead) {
  // `make` puts the thing at the path and returns 0 on success, as mkdir and mkfifo do. `name` is
  // more than a label for the trace: it is compared as part of the log line, so it must keep the
  // wording used there.
  struct Case {
    const char* name;
    int (*make)(const char* path);
  };
  // Nothing opens the FIFO for writing, so a plain blocking open for reading would wait forever; a
  // mistake here shows as a hanging test and not as a failed check.
  const Case cases[] = {
      {"a directory", [](const char* p) { return mkdir(p, 0700); }},
      {"a FIFO", [](const char* p) { return mkfifo(p, 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string path = dir.file("config.json");
    ASSERT_EQ(c.make(path.c_str()), 0);
    LogTail tail;
    EXPECT_FALSE(OnPaserConfigFile(path));
    EXPECT_EQ(ServersOf(m_server_list), kBuiltin);
    // This is the only line expected: neither the start line nor the done line is written when the
    // path is refused.
    ExpectLogLines(tail.Lines(), {"warn: load config file: " + path + " is " + c.name + ", not a regular file"});
  }
}

// ---- "frame_key" and "frame_table" ----

std::string HexOf(const std::uint8_t* bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(digits[bytes[i] >> 4]);
    s.push_back(digits[bytes[i] & 15]);
  }
  return s;
}

// Entry 0 takes the default's entry 255, entry 1 its entry 254 and so on. The values stay those of
// the default table and only their places change.
std::array<std::uint8_t, 256> ReversedTable() {
  std::array<std::uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = deployment::kDefaultFrameTable[255 - i];
  return t;
}

// One setting, or a pair, and what reading it must give. When an error is expected, key and table
// are not compared.
struct SettingCase {
  const char* name;
  std::string members;  // JSON members added to a config that has a server list
  // The value expected in m_frame_key; nullopt means it must stay unset. That is not the same as
  // 0, which is a key like the others.
  std::optional<std::uint32_t> key;
  bool table;                // the reversed default table is expected
  // A piece of the expected message, chosen to tell which rule refused the value.
  std::string error_part;    // empty: no error expected
};

// toupper is undefined for negative values other than EOF, and char may be signed, hence the cast
// to unsigned char first.
std::string Upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// Has to be defined above kSettingCases, which builds several of its strings from it during static
// initialization.
const std::string kReversedHex = HexOf(ReversedTable().data(), 256);

// Most rows sit at the edge of a rule. A key fits 32 bits: 4294967295 is taken and 4294967296
// refused; 16.0 is whole, 1.5 is not. As text it needs a lower-case 0x and one to eight digits of
// either case. Dropping one byte of the table leaves 510 characters, adding one makes 514, and the
// g put at index 2 is reported as position 3, counted from 1. In the cluster a misspelt key is
// refused, not ignored, and one bad address spoils the whole nats list.
const SettingCase kSettingCases[] = {
    {"absent", "", std::nullopt, false, ""},
    {"key zero", R"("frame_key": 0)", 0u, false, ""},
    {"key number", R"("frame_key": 305419896)", 0x12345678u, false, ""},
    {"key largest", R"("frame_key": 4294967295)", 0xFFFFFFFFu, false, ""},
    {"key whole real", R"("frame_key": 16.0)", 16u, false, ""},
    {"key hex one digit", R"("frame_key": "0x1")", 1u, false, ""},
    {"key hex mixed case", R"("frame_key": "0xDEADbeef")", 0xDEADBEEFu, false, ""},
    {"key too large", R"("frame_key": 4294967296)", std::nullopt, false, "\"frame_key\" is above 4294967295"},
    {"key negative", R"("frame_key": -1)", std::nullopt, false, "\"frame_key\" is negative"},
    {"key fraction", R"("frame_key": 1.5)", std::nullopt, false, "\"frame_key\" is not a whole number"},
    {"key huge real", R"("frame_key": 1e20)", std::nullopt, false, "\"frame_key\" is above 4294967295"},
    {"key hex without digits", R"("frame_key": "0x")", std::nullopt, false, "\"frame_key\" is a string"},
    {"key hex nine digits", R"("frame_key": "0x123456789")", std::nullopt, false, "more than 8 hex digits"},
    {"key hex bad digit", R"("frame_key": "0x12G4")", std::nullopt, false, "not a hex digit"},
    {"key decimal string", R"("frame_key": "1234")", std::nullopt, false, "\"frame_key\" is a string"},
    {"key upper X", R"("frame_key": "0X12")", std::nullopt, false, "\"frame_key\" is a string"},
    {"key bool", R"("frame_key": true)", std::nullopt, false, "\"frame_key\" is neither a number nor a string"},
    {"key null", R"("frame_key": null)", std::nullopt, false, "\"frame_key\" is neither a number nor a string"},
    {"key array", R"("frame_key": [1])", std::nullopt, false, "\"frame_key\" is neither a number nor a string"},
    {"table valid", "\"frame_table\": \"" + kReversedHex + "\"", std::nullopt, true, ""},
    {"table upper case", "\"frame_table\": \"" + Upper(kReversedHex) + "\"", std::nullopt, true,
     ""},
    {"table short", "\"frame_table\": \"" + kReversedHex.substr(2) + "\"", std::nullopt, false,
     "\"frame_table\" has 510 characters instead of 512"},
    {"table long", "\"frame_table\": \"" + kReversedHex + "00\"", std::nullopt, false,
     "\"frame_table\" has 514 characters instead of 512"},
    {"table bad digit", "\"frame_table\": \"" + kReversedHex.substr(0, 2) + "g" + kReversedHex.substr(3) + "\"",
     std::nullopt, false, "not a hex digit at position 3"},
    {"table number", R"("frame_table": 12)", std::nullopt, false, "\"frame_table\" is not a string"},
    {"both valid", "\"frame_key\": \"0xA\", \"frame_table\": \"" + kReversedHex + "\"", 10u, true, ""},
    {"silence zero", R"("unproven_silence_seconds": 0)", std::nullopt, false,
     "\"unproven_silence_seconds\" is not a whole number from 1 to 86400"},
    {"silence a day and one", R"("unproven_silence_seconds": 86401)", std::nullopt, false, "from 1 to 86400"},
    {"silence text", R"("unproven_silence_seconds": "60")", std::nullopt, false, "from 1 to 86400"},
    {"cluster valid", R"("cluster": {"nats": "nats://10.0.0.1:4222, tls://[::1]", "name": "eu-1"})", std::nullopt,
     false, ""},
    {"cluster not an object", R"("cluster": "nats://h:4222")", std::nullopt, false, "\"cluster\" is not an object"},
    {"cluster unknown key", R"("cluster": {"nats": "nats://h", "name": "a", "nmae": "b"})", std::nullopt, false,
     "\"cluster.nmae\" is not a cluster setting"},
    {"cluster no nats", R"("cluster": {"name": "a"})", std::nullopt, false, "\"cluster.nats\" is missing"},
    {"cluster no name", R"("cluster": {"nats": "nats://h"})", std::nullopt, false, "\"cluster.name\" is missing"},
    {"cluster nats empty", R"("cluster": {"nats": "", "name": "a"})", std::nullopt, false, "\"cluster.nats\""},
    {"cluster nats scheme", R"("cluster": {"nats": "http://h:4222", "name": "a"})", std::nullopt, false,
     "starts with neither nats:// nor tls://"},
    {"cluster nats second bad", R"("cluster": {"nats": "nats://h:4222,h2:4222", "name": "a"})", std::nullopt, false,
     "starts with neither"},
    {"cluster nats port zero", R"("cluster": {"nats": "nats://h:0", "name": "a"})", std::nullopt, false,
     "host:port 1..65535"},
    {"cluster nats password", R"("cluster": {"nats": "nats://u:p@h:4222", "name": "a"})", std::nullopt, false,
     "holds a user or password"},
    {"cluster name empty", R"("cluster": {"nats": "nats://h", "name": ""})", std::nullopt, false,
     "\"cluster.name\" is not 1 to 32"},
    {"cluster name dot", R"("cluster": {"nats": "nats://h", "name": "a.b"})", std::nullopt, false,
     "\"cluster.name\" holds a character"},
    {"cluster name number", R"("cluster": {"nats": "nats://h", "name": 7})", std::nullopt, false,
     "\"cluster.name\" is not a string"},
    {"cluster credentials missing", R"("cluster": {"nats": "nats://h", "name": "a", "credentials": "/nonexistent"})",
     std::nullopt, false, "\"cluster.credentials\" does not name a readable regular file"},
    {"cluster ca directory", R"("cluster": {"nats": "nats://h", "name": "a", "tls_ca": "/tmp"})", std::nullopt, false,
     "\"cluster.tls_ca\" does not name a readable regular file"},
    {"cluster password missing", R"("cluster": {"nats": "nats://h", "name": "a", "password_file": "/nonexistent"})",
     std::nullopt, false, "\"cluster.password_file\" does not name a readable regular file"},
    {"cluster two logins", R"("cluster": {"nats": "nats://h", "name": "a", "password_file": "/etc/hostname", )"
                           R"("credentials": "/etc/hostname"})",
     std::nullopt, false, "\"cluster.password_file\" is given with \"credentials\""},
    {"cluster settle too long", R"("cluster": {"nats": "nats://h", "name": "a", "settle_ms": 10001})", std::nullopt,
     false, "\"cluster.settle_ms\" is not 0 to 10000"},
    {"cluster settle text", R"("cluster": {"nats": "nats://h", "name": "a", "settle_ms": "250"})", std::nullopt,
     false, "\"cluster.settle_ms\" is not 0 to 10000"},
    {"cluster open engine allowed",
     R"("cluster": {"nats": "nats://h", "name": "a", "allow_unauthenticated_engine": true})", std::nullopt, false,
     ""},
    {"cluster open engine refused",
     R"("cluster": {"nats": "nats://h", "name": "a", "allow_unauthenticated_engine": false})", std::nullopt, false,
     ""},
    {"cluster open engine as text",
     R"("cluster": {"nats": "nats://h", "name": "a", "allow_unauthenticated_engine": "true"})", std::nullopt, false,
     "\"cluster.allow_unauthenticated_engine\" is not true or false"},
    {"cluster open engine as number",
     R"("cluster": {"nats": "nats://h", "name": "a", "allow_unauthenticated_engine": 1})", std::nullopt, false,
     "\"cluster.allow_unauthenticated_engine\" is not true or false"},
    {"cluster open engine null",
     R"("cluster": {"nats": "nats://h", "name": "a", "allow_unauthenticated_engine": null})", std::nullopt, false,
     "\"cluster.allow_unauthenticated_engine\" is not true or false"},
};

class DeploymentSettingTest : public DirectoryTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(DeploymentSettingTest, ReadFromConfigFile) {
  const SettingCase& c = GetParam();
  testsupport::TempDir dir;
  const std::string path = dir.file("config.json");
  // The closing brace is left off, so that the members can be added behind the list; it follows
  // when the file is written.
  std::string doc = R"({"server_list": [{"area": "A", "ip": "1.1.1.1"}])";
  if (!c.members.empty()) doc += ", " + c.members;
  testsupport::WriteFile(path, doc + "}");

  S_DeploymentSettings settings;
  // True for refused settings as well: the caller has to look at m_error, since the return value
  // does not tell about them.
  EXPECT_TRUE(OnPaserConfigFile(path, &settings));
  // The directory is read as always, whatever the settings hold.
  EXPECT_EQ(ServersOf(m_server_list), (Servers{{"A", "1.1.1.1"}}));
  if (c.error_part.empty()) {
    EXPECT_EQ(settings.m_error, "");
    // Compares the optionals whole, so a key that was set without being asked for fails here too.
    EXPECT_EQ(settings.m_frame_key, c.key);
    // Stops the test on a mismatch, so the table is not dereferenced below when it is absent.
    ASSERT_EQ(settings.m_frame_table.has_value(), c.table);
    if (c.table) {
      EXPECT_EQ(*settings.m_frame_table, ReversedTable());
    }
  } else {
    EXPECT_NE(settings.m_error.find(c.error_part), std::string::npos) << settings.m_error;
    // Each refusal must also tell the operator what to write instead, whatever the setting.
    EXPECT_NE(settings.m_error.find("; write "), std::string::npos) << "no advice in: " << settings.m_error;
    EXPECT_EQ(settings.m_error.find('\n'), std::string::npos);
  }
  // Reading never applies them: start-up does, once it knows they are all usable.
  EXPECT_EQ(deployment::FrameKey(), deployment::kDefaultFrameKey);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeploymentSettingTest, ::testing::ValuesIn(kSettingCases),
                         [](const ::testing::TestParamInfo<SettingCase>& info) {
                           // The same naming rule as for the cases above: keep case names distinct
                           // once punctuation and spaces have become underscores.
                           std::string n;
                           for (char ch : std::string(info.param.name)) n += std::isalnum(ch) ? ch : '_';
                           return n;
                         });

// A byte-order mark first (as some editors save it) is no reason to fall back
// to the built-in list; a fault after it is still placed right.
TEST_F(DirectoryTest, AByteOrderMarkIsIgnored) {
  testsupport::TempDir dir;
  const std::string path = dir.file("config.json");
  testsupport::WriteFile(path, "\xEF\xBB\xBF" R"({"server_list": [{"area": "A", "ip": "1.1.1.1"}], "frame_key": 7})");
  S_DeploymentSettings settings;
  EXPECT_TRUE(OnPaserConfigFile(path, &settings));
  EXPECT_EQ(settings.m_warning, "");
  EXPECT_EQ(ServersOf(m_server_list), (Servers{{"A", "1.1.1.1"}}));
  EXPECT_EQ(settings.m_frame_key, 7u);

  testsupport::WriteFile(path, "\xEF\xBB\xBF{\n  \"server_list\": [,]\n}");
  // Cleared between the two reads, so that nothing from the first document can satisfy the check
  // on the second.
  settings = {};
  EXPECT_TRUE(OnPaserConfigFile(path, &settings));
  EXPECT_NE(settings.m_warning.find("line 2, column 19"), std::string::npos) << settings.m_warning;
}

TEST_F(DirectoryTest, ClusterFromConfigFile) {
  testsupport::TempDir dir;
  const std::string path = dir.file("config.json");
  const std::string creds = dir.file("server.creds");
  // The file has to exist, as a credentials path that names no readable regular file is an error.
  // Its content does not matter here: a single letter will do.
  testsupport::WriteFile(creds, "x");
  // The space before the comma is there on purpose: the addresses must come out split at the comma
  // and without it.
  testsupport::WriteFile(path, R"({"cluster": {"nats": "nats://a:4222 ,tls://b", "name": "eu_1", "credentials": ")" +
                                   creds + R"("}})");
  S_DeploymentSettings settings;
  EXPECT_TRUE(OnPaserConfigFile(path, &settings));
  EXPECT_EQ(settings.m_error, "");
  // Asserted and not just expected, as the lines below reach through the optional.
  ASSERT_TRUE(settings.m_cluster.has_value());
  EXPECT_EQ(settings.m_cluster->m_urls, (std::vector<std::string>{"nats://a:4222", "tls://b"}));
  EXPECT_EQ(settings.m_cluster->m_name, "eu_1");
  EXPECT_EQ(settings.m_cluster->m_credentials, creds);
  // Optional paths that were not given come out as empty strings, not as errors.
  EXPECT_EQ(settings.m_cluster->m_tls_ca, "");
  EXPECT_EQ(settings.m_cluster->m_password_file, "");
  EXPECT_EQ(settings.m_cluster->m_settle_ms, 250u) << "the default";
  EXPECT_FALSE(settings.m_cluster->m_allow_unauthenticated_engine) << "an open engine only when said so";

  // Uses password_file in place of credentials, because giving both is refused. A settle_ms of 0
  // is a valid value and must come back as 0, not as the 250 used when the key is absent.
  testsupport::WriteFile(path, R"({"cluster": {"nats": "nats://a", "name": "b", "settle_ms": 0, "password_file": ")" +
                                   creds + R"(", "allow_unauthenticated_engine": true}})");
  settings = {};
  EXPECT_TRUE(OnPaserConfigFile(path, &settings));
  EXPECT_EQ(settings.m_error, "");
  ASSERT_TRUE(settings.m_cluster.has_value());
  EXPECT_EQ(settings.m_cluster->m_password_file, creds);
  EXPECT_EQ(settings.m_cluster->m_settle_ms, 0u);
  EXPECT_TRUE(settings.m_cluster->m_allow_unauthenticated_engine);
}

TEST_F(DirectoryTest, UnprovenSilenceFromConfigFile) {
  testsupport::TempDir dir;
  const std::string path = dir.file("config.json");
  // There is no server_list here: settings are read from the document on their own and do not need
  // one.
  testsupport::WriteFile(path, R"({"unproven_silence_seconds": 5})");
  S_DeploymentSettings settings;
  EXPECT_TRUE(OnPaserConfigFile(path, &settings));
  EXPECT_EQ(settings.m_error, "");
  EXPECT_EQ(settings.m_unproven_silence_seconds, 5u);
}

// The settings are shared secrets with the firmware: an error names the key, never the value.
TEST_F(DirectoryTest, SettingErrorDoesNotRepeatTheValue) {
  testsupport::TempDir dir;
  const std::string path = dir.file("config.json");
  // Sixteen hex digits where eight are the most allowed, so the value is certain to be refused and
  // a message is written.
  testsupport::WriteFile(path, R"({"frame_key": "0x1234567890abcdef"})");
  S_DeploymentSettings settings;
  EXPECT_TRUE(OnPaserConfigFile(path, &settings));
  EXPECT_NE(settings.m_error, "");
  // Looks for the first ten digits only, so a message that quotes the value cut short after them
  // is caught as well.
  EXPECT_EQ(settings.m_error.find("1234567890"), std::string::npos) << settings.m_error;
}

// Settings are only read from a document that is an object; an unparsable one keeps the defaults.
TEST_F(DirectoryTest, SettingsIgnoredInUnusableDocuments) {
  testsupport::TempDir dir;
  const std::string path = dir.file("config.json");
  // The first document breaks off after the comma and does not parse; the second parses, but its
  // top level is an array. Both hold a key of -1, which is an error in a usable object, so an
  // empty m_error shows that the setting was not even looked at.
  for (const char* doc : {R"({"frame_key": -1,)", R"([{"frame_key": -1}])"}) {
    testsupport::WriteFile(path, doc);
    S_DeploymentSettings settings;
    EXPECT_TRUE(OnPaserConfigFile(path, &settings)) << doc;
    EXPECT_EQ(settings.m_error, "") << doc;
    EXPECT_FALSE(settings.m_frame_key.has_value()) << doc;
  }
}

}  // namespace
