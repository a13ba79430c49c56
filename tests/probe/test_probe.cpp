// orvex_probe against the running service, a closed port and wrong settings.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <jsoncpp/json/json.h>

#include <sstream>
#include <string>
#include <vector>

#include "probe_util.h"
#include "support/device_client.h"
#include "support/support.h"

namespace {

using probetest::RunProbe;
using probetest::WithoutConfig;
using testsupport::ServerProcess;

// Calls the probe with lists of arguments and judges it by exit status, standard output and
// standard error: 0 when its checks pass, 1 when one fails, 2 for a bad command line or config.
// The fixture's tests share one server process, while the plain tests bring a closed port, a mute
// listener or a server with its own key. Text output is searched for fragments; JSON output is
// parsed here and compared field by field. A parse error is recorded as a non-fatal failure, so
// the calling test goes on with whatever value came back.
Json::Value ParseJson(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &v, &errors)) << errors << "\n" << text;
  return v;
}

// The port is read at the time of the call, so the server must have been started on its ports
// first.
std::string Target(const ServerProcess& server) { return "127.0.0.1:" + std::to_string(server.tcp_port()); }

// A loopback port with nothing behind it on TCP or UDP: taken from the kernel
// and released again, so nothing else holds it for the moment.
std::uint16_t ClosedPort() { return testsupport::FreePort(); }

class ProbeAgainstService : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The wait for UDP matters because the ping and
  // pair commands check UDP too, and a probe sent during start-up could fail for that reason
  // alone.
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    ASSERT_TRUE(server_->StartOnFreePorts({"-l", "0"})) << server_->Stderr();
    ASSERT_TRUE(testsupport::WaitUdpServing(server_->udp_port(), std::chrono::seconds(20)));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Static because gtest builds a new fixture object for each test, while the process has to live
  // through the whole suite.
  static ServerProcess* server_;
};
ServerProcess* ProbeAgainstService::server_ = nullptr;

TEST_F(ProbeAgainstService, EveryCommandPassesInTextAndJson) {
  struct Case {
    const char* command;
    std::vector<std::string> checks;
  };
  // The names stand in the order the probe reports them: the JSON half compares them index by
  // index, so a reordered check fails there even though the text half only looks for its presence.
  const Case cases[] = {
      {"ping", {"tcp ping", "udp ping"}},
      {"servers", {"tcp server list"}},
      {"pair",
       {"tcp pairing", "tcp address exchange", "tcp bridge", "tcp relay", "udp pairing", "udp address exchange",
        "udp bridge", "udp relay"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto text = RunProbe({c.command, Target(*server_)});
    EXPECT_EQ(text.status, 0) << text.out << text.err;
    // "ok" is padded to the width of "FAIL" plus two spaces, so the names line up in both kinds of
    // line.
    for (const auto& name : c.checks) EXPECT_NE(text.out.find("ok    " + name + ": "), std::string::npos) << text.out;
    // Catches a failing check that the table does not list.
    EXPECT_EQ(text.out.find("FAIL"), std::string::npos) << text.out;

    auto json = RunProbe({c.command, Target(*server_), "--json"});
    EXPECT_EQ(json.status, 0) << json.out << json.err;
    Json::Value v = ParseJson(json.out);
    EXPECT_TRUE(v["ok"].asBool());
    // Fatal on purpose: equal sizes keep c.checks[i] in range in the loop below.
    ASSERT_EQ(v["checks"].size(), c.checks.size()) << json.out;
    for (Json::ArrayIndex i = 0; i < v["checks"].size(); ++i) {
      EXPECT_EQ(v["checks"][i]["name"].asString(), c.checks[i]);
      EXPECT_TRUE(v["checks"][i]["ok"].asBool()) << v["checks"][i]["detail"].asString();
    }
  }
}

TEST_F(ProbeAgainstService, PingReportsEveryRoundTrip) {
  auto run = RunProbe({"ping", Target(*server_), "--json", "--count", "5"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  Json::Value v = ParseJson(run.out);
  for (const Json::Value& check : v["checks"]) {
    EXPECT_EQ(check["sent"].asInt(), 5);
    EXPECT_EQ(check["answered"].asInt(), 5);
    // One time per answered ping, so 5 sent and 5 answered give 5 entries.
    EXPECT_EQ(check["rtt_ms"].size(), 5u);
  }
}

TEST_F(ProbeAgainstService, ServersListsTheShippedDirectory) {
  auto run = RunProbe({"servers", Target(*server_)});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // The expected list is read from the source tree's config.json, so editing the directory needs
  // no change here.
  const std::string shipped = testsupport::ReadFile(std::string(ORVEX_SOURCE_DIR) + "/config.json");
  Json::Value config = ParseJson(shipped);
  // With an empty list the loop below would compare nothing and still pass.
  ASSERT_GT(config["server_list"].size(), 0u);
  for (const Json::Value& s : config["server_list"]) {
    const std::string area = s["area"].asString();
    // The area is padded to 16 bytes and followed by one space: "Lab" gets 13 + 1 = 14 spaces
    // before its address. The size test is needed because 16 - area.size() is unsigned and would
    // wrap for a longer area, which gets just the one space.
    const std::string line = area + std::string(area.size() < 16 ? 16 - area.size() : 0, ' ') + " " +
                             s["ip"].asString() + "\n";
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
}

TEST(Probe, ClosedPortFailsWithConnectionRefused) {
  const std::string target = "127.0.0.1:" + std::to_string(ClosedPort());
  for (const char* command : {"ping", "servers", "pair"}) {
    SCOPED_TRACE(command);
    auto run = RunProbe({command, target, "--timeout", "1000"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("FAIL  tcp"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("connection refused by " + target), std::string::npos) << run.out;
    // A passing check's line starts with "ok ", so no check may have passed on the closed port.
    EXPECT_EQ(run.out.find("ok "), std::string::npos) << run.out;
  }
  // UDP over loopback gets "port unreachable" back at once.
  auto ping = RunProbe({"ping", target, "--json"});
  EXPECT_EQ(ping.status, 1);
  Json::Value v = ParseJson(ping.out);
  EXPECT_FALSE(v["ok"].asBool());
  // Guards the index below: ping reports TCP first and UDP second, so checks[1] is the UDP one.
  ASSERT_EQ(v["checks"].size(), 2u);
  EXPECT_NE(v["checks"][1]["detail"].asString().find("UDP port unreachable"), std::string::npos) << ping.out;
}

TEST(Probe, SilentPortTimesOut) {
  // A listener that accepts but never answers: the probe's wait ends at --timeout.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing leaves sin_port at 0, which makes bind pick a free port; getsockname below reads back
  // which one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // There is no accept call: the kernel completes connections into the backlog by itself. The
  // probe therefore connects and then waits for a reply, instead of being refused as on a closed
  // port.
  ASSERT_EQ(listen(listener, 8), 0);
  socklen_t len = sizeof(addr);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string target = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  auto run = RunProbe({"servers", target, "--timeout", "300"});
  // Closed only after the probe has returned, since closing earlier would end its connection
  // before the timeout could.
  close(listener);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("no server list within 300 ms"), std::string::npos) << run.out;
}

TEST(Probe, DeploymentKeyComesFromTheGivenConfig) {
  // The service enciphers with its own key; the probe reads it from the same file.
  ServerProcess server(WithoutConfig());
  const std::string config =
      R"({"server_list": [{"area": "Lab", "ip": "192.0.2.7"}, {"area": "Edge", "ip": "192.0.2.8"}],)"
      R"( "frame_key": "0x1234ABCD"})";
  // Must be written before the start, so that the service comes up with this key and directory.
  testsupport::WriteFile(server.dir() + "/config.json", config);
  ASSERT_TRUE(server.StartOnFreePorts({"-l", "0"})) << server.Stderr();
  ASSERT_TRUE(testsupport::WaitUdpServing(server.udp_port(), std::chrono::seconds(20)));
  const std::string target = Target(server);
  const std::string config_path = server.dir() + "/config.json";

  auto right = RunProbe({"servers", target, "--config", config_path});
  EXPECT_EQ(right.status, 0) << right.out << right.err;
  // One search string for both rows also pins their order and that nothing stands between them.
  EXPECT_NE(right.out.find("Lab              192.0.2.7\nEdge             192.0.2.8\n"), std::string::npos) << right.out;

  auto pair = RunProbe({"pair", target, "--config", config_path});
  EXPECT_EQ(pair.status, 0) << pair.out << pair.err;

  // Without it the built-in key does not fit: a checksum failure that says what to do.
  auto wrong = RunProbe({"servers", target});
  EXPECT_EQ(wrong.status, 1) << wrong.out;
  EXPECT_NE(wrong.out.find("fails its checksum"), std::string::npos) << wrong.out;
  EXPECT_NE(wrong.out.find("--config"), std::string::npos) << wrong.out;

  // With the wrong key the expected status never arrives and the probe waits out its limit, so a
  // short one keeps the test quick.
  auto wrong_pair = RunProbe({"pair", target, "--timeout", "500"});
  EXPECT_EQ(wrong_pair.status, 1) << wrong_pair.out;
  EXPECT_NE(wrong_pair.out.find("FAIL  tcp pairing: no status 0 for device A within 500 ms"), std::string::npos)
      << wrong_pair.out;
  EXPECT_NE(wrong_pair.out.find("frame_key"), std::string::npos) << wrong_pair.out;
}

TEST(Probe, CommandLineAndConfigErrorsEndWithStatus2) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("bad.json"), R"({"frame_table": "00"})");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // None of these needs a running service. Several targets carry no port, yet the expected message
  // is about another argument or the config file, so a bare address is accepted as a target. 70000
  // is refused for lying above 65535.
  const Case cases[] = {
      {{}, "give a command and a target"},
      {{"ping"}, "give a command and a target"},
      {{"trace", "127.0.0.1"}, "unknown command \"trace\""},
      {{"ping", "127.0.0.1:70000"}, "does not end with a port 1..65535"},
      {{"ping", "127.0.0.1", "extra"}, "unexpected argument \"extra\""},
      {{"ping", "127.0.0.1", "--timeout", "0"}, "--timeout must be"},
      {{"ping", "127.0.0.1", "--count", "x"}, "see --help"},
      {{"servers", "127.0.0.1", "--config", dir.file("missing.json")}, "cannot read"},
      {{"servers", "127.0.0.1", "--config", dir.file("bad.json")}, "\"frame_table\" has 2 characters"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto run = RunProbe(c.args);
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    // These messages are expected on standard error, unlike failed checks, which are reported on
    // standard output.
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

TEST(Probe, HelpDescribesEveryCommand) {
  auto run = RunProbe({"--help"});
  EXPECT_EQ(run.status, 0);
  // "exit status" is in the list so that the help keeps explaining the codes as well as the
  // commands.
  for (const char* word : {"ping", "servers", "pair", "--config", "--json", "--timeout", "exit status"}) {
    EXPECT_NE(run.out.find(word), std::string::npos) << word;
  }
}

}  // namespace
