// Whether a server logs in to the engine: never to one without users unless
// config.json says so in plain words, never with a placeholder or a short
// password; and the line that says so names what to do.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "cluster/engine_login.h"
#include "support/support.h"

namespace {

using cluster::CheckEngineLogin;
using cluster::E_EngineLogin;

enum class Login { kNone, kPasswordFile, kCredentials };

// Settings for one way to log in. At most one of password file and credentials is set, and the
// paths are not opened: CheckEngineLogin is handed the file's text separately.
S_ClusterSettings Settings(Login login, bool allow_unauthenticated) {
  S_ClusterSettings s;
  s.m_urls = {"nats://127.0.0.1:4222"};
  s.m_name = "eu-1";
  if (login == Login::kPasswordFile) s.m_password_file = "/etc/orvex_server/cluster.password";
  if (login == Login::kCredentials) s.m_credentials = "/etc/orvex_server/eu-1.creds";
  s.m_allow_unauthenticated_engine = allow_unauthenticated;
  return s;
}

// Repeats a whole string, which std::string's fill constructor cannot do for a character of two
// bytes.
std::string Times(int n, const std::string& text) {
  std::string all;
  for (int i = 0; i < n; ++i) all += text;
  return all;
}

// One row: the settings, what reading the password file gave, the verdict expected from
// CheckEngineLogin and whether MayJoin lets that verdict in.
struct LoginCase {
  const char* name;
  Login login;
  bool allow_unauthenticated;
  std::optional<std::string> file;  // the password file's text; none: it cannot be read
  E_EngineLogin expected;
  bool joins;
};

// Exactly the shortest password accepted. It has to stand above kCases, which copies it while the
// file's constants are initialized in order.
const std::string k16 = "0123456789abcdef";

// The rows fix these rules: only the first line counts, and its length is in characters, so 15
// two-byte ones are too short despite their 30 bytes. A placeholder is refused although it is long
// enough, as "replace-with-the-eu-1-password" has 30 characters. Allowing an open engine does not
// excuse a bad password.
const LoginCase kCases[] = {
    {"no user", Login::kNone, false, std::nullopt, E_EngineLogin::kNoUser, false},
    {"no user, allowed in plain words", Login::kNone, true, std::nullopt, E_EngineLogin::kUnauthenticated, true},
    {"credentials", Login::kCredentials, false, std::nullopt, E_EngineLogin::kUser, true},
    {"credentials, open engine allowed too", Login::kCredentials, true, std::nullopt, E_EngineLogin::kUser, true},
    {"a generated password", Login::kPasswordFile, false, "Yk4zz3H3rPiVb9b5b5G4fS3pV4rF6fC0gQ8iO8dS6bW=\n",
     E_EngineLogin::kUser, true},
    {"16 characters without a newline", Login::kPasswordFile, false, k16, E_EngineLogin::kUser, true},
    {"15 characters", Login::kPasswordFile, false, "0123456789abcde\n", E_EngineLogin::kShortPassword, false},
    {"an empty file", Login::kPasswordFile, false, "", E_EngineLogin::kShortPassword, false},
    {"a short first line, a long second", Login::kPasswordFile, false, "0123456789abcde\n" + k16 + k16,
     E_EngineLogin::kShortPassword, false},
    {"an empty first line", Login::kPasswordFile, false, "\n" + k16, E_EngineLogin::kShortPassword, false},
    {"16 two-byte characters", Login::kPasswordFile, false, Times(16, "\xC3\xA9"), E_EngineLogin::kUser, true},
    {"15 two-byte characters, 30 bytes", Login::kPasswordFile, false, Times(15, "\xC3\xA9"),
     E_EngineLogin::kShortPassword, false},
    {"the shipped placeholder", Login::kPasswordFile, false, "replace-with-the-eu-1-password\n",
     E_EngineLogin::kPlaceholder, false},
    {"any placeholder", Login::kPasswordFile, false, "replace-with-a-long-random-password",
     E_EngineLogin::kPlaceholder, false},
    {"a short password, open engine allowed", Login::kPasswordFile, true, "short\n", E_EngineLogin::kShortPassword,
     false},
    {"a placeholder, open engine allowed", Login::kPasswordFile, true, "replace-with-the-us-1-password",
     E_EngineLogin::kPlaceholder, false},
    {"an unreadable password file", Login::kPasswordFile, false, std::nullopt, E_EngineLogin::kUnreadable, false},
};

TEST(EngineLogin, JoinsOnlyWithAUserOrWhenToldSo) {
  for (const LoginCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // With no password file set, a missing text must not read as kUnreadable: the rows without a
    // user and those with credentials pass none too.
    const E_EngineLogin login = CheckEngineLogin(Settings(c.login, c.allow_unauthenticated), c.file);
    EXPECT_EQ(login, c.expected);
    EXPECT_EQ(cluster::MayJoin(login), c.joins);
  }
}

// What the log line for one verdict must begin with, and the parts it must contain wherever they
// stand.
struct LineCase {
  E_EngineLogin login;
  std::string starts;
  std::vector<std::string> says;  // what to do, at least
};

// kUser has no row because its line is empty, which the test checks on its own. A refusal must
// also tell the operator to restart and that local pairs are still served.
const LineCase kLines[] = {
    {E_EngineLogin::kUnauthenticated, "warn: cluster: joining an engine without a user",
     {"\"allow_unauthenticated_engine\": true", "\"password_file\""}},
    {E_EngineLogin::kNoUser, "error: cluster: not joining the engine: ",
     {"\"password_file\"", "\"credentials\"", "\"allow_unauthenticated_engine\": true", "restart",
      "serving local pairs only"}},
    {E_EngineLogin::kPlaceholder, "error: cluster: not joining the engine: ",
     {"placeholder", "openssl rand -base64 32", "restart", "serving local pairs only"}},
    {E_EngineLogin::kShortPassword, "error: cluster: not joining the engine: ",
     {"shorter than 16 characters", "openssl rand -base64 32", "restart", "serving local pairs only"}},
    {E_EngineLogin::kUnreadable, "error: cluster: not joining the engine: ",
     {"cannot be read", "restart", "serving local pairs only"}},
};

TEST(EngineLogin, OneLineSaysWhyAndWhatToDo) {
  EXPECT_EQ(cluster::LoginLine(E_EngineLogin::kUser), "") << "a server with its user has nothing to say";
  for (const LineCase& c : kLines) {
    const std::string line = cluster::LoginLine(c.login);
    SCOPED_TRACE(line);
    // rfind from position 0 can match only at the start, so this asks whether the line begins with
    // the text.
    EXPECT_EQ(line.rfind(c.starts, 0), 0u);
    for (const std::string& part : c.says) EXPECT_NE(line.find(part), std::string::npos) << part;
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
}

// Every password the package writes into its engine files, on a line of its
// own or in a comment, is one a server refuses: a deployment that copies it
// unchanged cannot join.
TEST(EngineLogin, EveryPasswordTheDeployFilesShowIsRefused) {
  // Finds password: "..." with optional spaces around the colon; group 1 is the text between the
  // quotes, and the whole match goes into the trace.
  static const std::regex kLiteral(R"(password\s*:\s*\"([^\"]*)\")");
  int seen = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::string(ORVEX_SOURCE_DIR) + "/deploy")) {
    if (!entry.is_regular_file()) continue;
    // The matches point into this string, so it has to be a named variable that outlives the loop
    // over them.
    const std::string text = testsupport::ReadFile(entry.path().string());
    for (std::sregex_iterator m(text.begin(), text.end(), kLiteral), end; m != end; ++m, ++seen) {
      SCOPED_TRACE(entry.path().string() + ": " + (*m)[0].str());
      // The open engine is allowed here on purpose: even that setting must not let a server in
      // with a password copied from these files.
      EXPECT_FALSE(cluster::MayJoin(CheckEngineLogin(Settings(Login::kPasswordFile, true), (*m)[1].str())));
    }
  }
  // Without this, a pattern that no longer matched the files would let the test pass with nothing
  // checked.
  EXPECT_GE(seen, 1) << "the shipped files show where a password goes";
}

// The file is untrusted: at most its first kPasswordFileBytes are read, and a
// long first line cut there is still long enough.
TEST(EngineLogin, PasswordFileIsReadBounded) {
  testsupport::TempDir dir;
  // A missing file gives no text rather than an empty one; CheckEngineLogin tells the two apart as
  // kUnreadable and kShortPassword.
  EXPECT_EQ(cluster::ReadPasswordFile(dir.file("none")), std::nullopt);
  // 65536 times 16 characters is 1 MiB with no newline, so the first line runs on past the point
  // where reading stops.
  const std::string huge = Times(1 << 16, k16);
  testsupport::WriteFile(dir.file("huge"), huge);
  const std::optional<std::string> text = cluster::ReadPasswordFile(dir.file("huge"));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, huge.substr(0, cluster::kPasswordFileBytes));
  EXPECT_EQ(CheckEngineLogin(Settings(Login::kPasswordFile, false), text), E_EngineLogin::kUser);
}

}  // namespace
