// The engine's shipped users file does not start without the passwords made
// for it, and those let each server in.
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

using testsupport::CountLines;
using testsupport::NatsProcess;
using testsupport::WaitUntil;

#define REQUIRE_ENGINE() \
  if (!NatsProcess::Available()) GTEST_SKIP() << "nats-server is not installed (scripts/setup.sh installs it)"

bool EngineUp(const Server& server) { return Sample(server.metrics_port, "orvex_cluster_engine_up") == 1; }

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
