// A server of a cluster joins its engine only as a user of its own, or when
// config.json says in plain words that it may join one without users:
// otherwise it makes no engine connection at all, says why on standard error
// and in its log, shows the engine down in its metrics and serves local pairs
// as a single server. The engine's shipped users file does not start without
// the passwords made for it, and those let each server in.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <optional>
#include <set>
#include <vector>

#include "cluster_util.h"

namespace clustertest {
namespace {

using testsupport::ConfigFrame;
using testsupport::CountLines;
using testsupport::NatsProcess;
using testsupport::WaitUntil;

constexpr int kDisconnected = 0, kConnect = 1;
const std::string kRefused = "error: cluster: not joining the engine: ";
const std::string kOpenWarning = "warn: cluster: joining an engine without a user";

#define REQUIRE_ENGINE() \
  if (!NatsProcess::Available()) GTEST_SKIP() << "nats-server is not installed (scripts/setup.sh installs it)"

// Two TCP devices naming each other on one server pair there, as on a single server.
bool PairsLocally(std::uint16_t port) {
  Device x(Transport::kTcp, port), y(Transport::kTcp, port);
  const auto xm = MacOf(7, 1), ym = MacOf(7, 2);
  return x.ok() && y.ok() && x.Send(ConfigFrame(xm, ym)) && x.Status() == kDisconnected &&
         y.Send(ConfigFrame(ym, xm)) && y.Status() == kConnect && x.Status() == kConnect;
}

// The "password_file" member for a file in `dir` holding `password`.
std::string PasswordFileMember(const testsupport::TempDir& dir, const std::string& password) {
  testsupport::WriteFile(dir.file("cluster.password"), password + "\n");
  return R"("password_file": ")" + dir.file("cluster.password") + "\"";
}

bool EngineUp(const Server& server) { return Sample(server.metrics_port, "orvex_cluster_engine_up") == 1; }

struct Refusal {
  const char* name;
  const char* password;  // the first line of "password_file"; null: no such key
  const char* why;       // in the line that says so
};

const Refusal kRefusals[] = {
    {"no user", nullptr, "has neither \"password_file\" nor \"credentials\""},
    {"the shipped placeholder", "replace-with-the-eu-1-password", "is a placeholder"},
    {"a password of 15 characters", "0123456789abcde", "is shorter than 16 characters"},
};

// The engine here has no users: it would let the server in, so any attempt
// would show as a client.
TEST(EngineLogin, WithoutAUserFitToUseNoEngineConnectionIsMade) {
  REQUIRE_ENGINE();
  NatsProcess engine;
  ASSERT_TRUE(engine.Start());
  for (const Refusal& c : kRefusals) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string more = c.password != nullptr ? PasswordFileMember(dir, c.password) : "";
    auto server = StartServer(ClusterValue(engine.url(), "eu-1", more));
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(PairsLocally(server->port()));
    // By now the start-up that would have connected is long over.
    EXPECT_EQ(engine.ClientCount(), 0);
    EXPECT_EQ(Sample(server->metrics_port, "orvex_cluster_engine_up"), 0) << "shown down: its alert fires";
    const std::string err = server->process->Stderr(), log = server->process->Log();
    EXPECT_EQ(CountLines(err, "orvex_server: " + kRefused), 1) << err;
    EXPECT_EQ(CountLines(err, c.why), 1) << err;
    EXPECT_EQ(CountLines(log, kRefused), 1) << log;
    EXPECT_EQ(CountLines(log, c.why), 1) << log;
    EXPECT_EQ(CountLines(log, "cluster: engine "), 0) << "no connection was tried: " << log;
    if (c.password == nullptr) continue;
    EXPECT_EQ(err.find(c.password), std::string::npos) << "the password is never written";
    EXPECT_EQ(log.find(c.password), std::string::npos) << "the password is never written";
  }
}

TEST(EngineLogin, AnEngineWithoutUsersIsJoinedWhenSaidSoWithAWarning) {
  REQUIRE_ENGINE();
  NatsProcess engine;
  ASSERT_TRUE(engine.Start());
  auto server = StartServer(ClusterValue(engine.url(), "eu-1", kOpenEngine));
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(WaitUntil([&] { return EngineUp(*server); }, 10s)) << server->process->Log();
  EXPECT_EQ(engine.ClientCount(), 1);
  EXPECT_EQ(CountLines(server->process->Log(), kOpenWarning), 1) << server->process->Log();
  EXPECT_EQ(CountLines(server->process->Stderr(), "orvex_server: " + kOpenWarning), 1) << server->process->Stderr();
}

// Runs `args` to its end (killed after 30 s), its output in `output`: its
// exit status, or -1.
int Run(const std::vector<std::string>& args, const std::string& output) {
  const pid_t pid = testsupport::SpawnProgram(args, output);
  if (pid < 0) return -1;
  int status = 0;
  if (!WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30s)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string kScript = std::string(ORVEX_SOURCE_DIR) + "/deploy/nats/orvex-cluster-passwords.sh";

// The script's passwords for `servers`, in `dir`; false when it failed.
bool MakePasswords(const std::string& dir, const std::vector<std::string>& servers, const std::string& output) {
  std::vector<std::string> args = {"sh", kScript, dir};
  args.insert(args.end(), servers.begin(), servers.end());
  return Run(args, output) == 0;
}

// nats-server's own check of a node's configuration that includes the
// shipped users file, as deploy/nats/nats-server.conf does, with `passwords`
// (the text of orvex-passwords.conf, none when absent) beside it.
int CheckEngineConfig(const std::optional<std::string>& passwords, std::string& output) {
  testsupport::TempDir node;
  testsupport::WriteFile(node.file("nats.conf"), "listen: 127.0.0.1:" + std::to_string(testsupport::FreePort()) +
                                                     "\ninclude ./orvex-users.conf\n");
  testsupport::WriteFile(node.file("orvex-users.conf"),
                         testsupport::ReadFile(std::string(ORVEX_SOURCE_DIR) + "/deploy/nats/orvex-users.conf"));
  if (passwords) testsupport::WriteFile(node.file("orvex-passwords.conf"), *passwords);
  const int status = Run({testsupport::InstalledProgram("nats-server"), "-c", node.file("nats.conf"), "-t"},
                         node.file("out"));
  output = testsupport::ReadFile(node.file("out"));
  return status;
}

TEST(EngineLogin, TheShippedUsersFileDoesNotStartWithoutItsPasswords) {
  REQUIRE_ENGINE();
  testsupport::TempDir dir;
  std::string output;
  EXPECT_NE(CheckEngineConfig(std::nullopt, output), 0);
  EXPECT_NE(output.find("orvex-passwords.conf: no such file"), std::string::npos) << output;

  ASSERT_TRUE(MakePasswords(dir.file("two"), {"eu-1", "us-1"}, dir.file("out")));
  EXPECT_NE(CheckEngineConfig(testsupport::ReadFile(dir.file("two/orvex-passwords.conf")), output), 0);
  EXPECT_NE(output.find("'ap-1_password'"), std::string::npos) << "the user without a password is named: " << output;

  ASSERT_TRUE(MakePasswords(dir.file("all"), {"eu-1", "us-1", "ap-1"}, dir.file("out")));
  EXPECT_EQ(CheckEngineConfig(testsupport::ReadFile(dir.file("all/orvex-passwords.conf")), output), 0) << output;
}

// Each server's password: one line, long enough, its own, readable by the
// one who made it only; made again, none is replaced.
TEST(EngineLogin, TheScriptMakesAPasswordForEveryServerAndReplacesNone) {
  testsupport::TempDir dir;
  const std::vector<std::string> servers = {"eu-1", "us-1", "ap-1"};
  ASSERT_TRUE(MakePasswords(dir.file("p"), servers, dir.file("out"))) << testsupport::ReadFile(dir.file("out"));
  std::set<std::string> passwords;
  for (const std::string& server : servers) {
    SCOPED_TRACE(server);
    const std::string path = dir.file("p/" + server + ".password");
    const std::string text = testsupport::ReadFile(path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
    EXPECT_GE(text.size() - 1, 40u) << "32 random bytes in base64";
    passwords.insert(text);
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(passwords.size(), servers.size()) << "every server has its own";
  const std::string conf = testsupport::ReadFile(dir.file("p/orvex-passwords.conf"));
  EXPECT_FALSE(MakePasswords(dir.file("p"), {"eu-1"}, dir.file("out")));
  EXPECT_EQ(testsupport::ReadFile(dir.file("p/orvex-passwords.conf")), conf);
  EXPECT_FALSE(MakePasswords(dir.file("q"), {"eu-1", "eu-1"}, dir.file("out"))) << "a name twice";
  EXPECT_FALSE(MakePasswords(dir.file("q"), {"eu.1"}, dir.file("out"))) << "not a server name";
}

// The engine with the shipped users and the script's passwords; a server
// given its own password file joins without a word about its login.
TEST(EngineLogin, AServerWithItsOwnPasswordJoins) {
  REQUIRE_ENGINE();
  testsupport::TempDir dir;
  ASSERT_TRUE(MakePasswords(dir.file("p"), {"eu-1", "us-1", "ap-1"}, dir.file("out")));
  NatsProcess engine({.config = ShippedUsers(testsupport::ReadFile(dir.file("p/orvex-passwords.conf"))),
                      .tls = NatsProcess::Tls::kOff,
                      .certificates = {}});
  ASSERT_TRUE(engine.Start()) << engine.Log();
  auto server =
      StartServer(ClusterValue(engine.url(), "eu-1", R"("password_file": ")" + dir.file("p/eu-1.password") + "\""));
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(WaitUntil([&] { return EngineUp(*server); }, 10s)) << server->process->Log();
  EXPECT_EQ(engine.ClientCount(), 1);
  EXPECT_EQ(CountLines(server->process->Log(), "not joining"), 0);
  EXPECT_EQ(CountLines(server->process->Log(), "without a user"), 0);
  EXPECT_EQ(server->process->Stderr(), "");
}

}  // namespace
}  // namespace clustertest
