// The real executable as it settles its server directory at start-up, before
// any port is bound: config.json beside it, or discovery of its public address
// without one, and the frame settings the file carries.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/cipher.h"
#include "protocol/deployment.h"
#include "support/device_client.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::CountLines;
using testsupport::ServerProcess;

const char* const kDiscoveryLines[] = {"error get public ip", "error https get", "no public IP information",
                                       "The public IP of the current server", "Can't get the public IP"};

bool CanIsolateNetwork() { return std::system("unshare -rn true >/dev/null 2>&1") == 0; }

// The service without config.json, in a network namespace of its own where no
// address service can be reached whatever the machine's network.
ServerProcess::Options WithoutNetwork() {
  ServerProcess::Options options;
  options.copy_config = false;
  options.launcher = {"unshare", "-rn"};
  return options;
}

TEST(DirectoryProcess, NoConfigAndNoNetworkEndsWith255) {
  if (!CanIsolateNetwork()) GTEST_SKIP() << "unshare -rn is not permitted here; the test must not reach the internet";
  // -h included: the options are read only after the directory is settled.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-h"}}) {
    SCOPED_TRACE(args.empty() ? "no options" : "-h");
    ServerProcess server(WithoutNetwork());
    ASSERT_TRUE(server.Start(args));
    EXPECT_EQ(server.WaitExit(60s), 255);
    EXPECT_EQ(server.Stdout(), "");
    const std::string err = server.Stderr();
    EXPECT_EQ(CountLines(err, ""), 1) << err;
    EXPECT_NE(err.find("no config.json"), std::string::npos) << err;
    EXPECT_NE(err.find("logs/orvex_server.log"), std::string::npos) << err;
    const std::string log = server.Log();
    EXPECT_EQ(CountLines(log, "warn: load config file: " + server.dir() + "/config.json"), 1) << log;
    EXPECT_EQ(CountLines(log, "error get public ip , error result : "), 4) << log;
    EXPECT_EQ(CountLines(log, "!!!!Can't get the public IP, the service has been terminated."), 1) << log;
  }
}

TEST(DirectoryProcess, ConfigFilePresentMeansNoDiscovery) {
  // Whatever the file holds: the shipped one, and one that is not even JSON.
  for (const char* content : {static_cast<const char*>(nullptr), "{ not json"}) {
    SCOPED_TRACE(content ? content : "shipped config.json");
    ServerProcess server;
    if (content) testsupport::WriteFile(server.dir() + "/config.json", content);
    ASSERT_TRUE(server.Start({"-h"}));
    EXPECT_EQ(server.WaitExit(30s), 0);
    EXPECT_NE(server.Stdout(), "");
    const std::string log = server.Log();
    EXPECT_EQ(CountLines(log, "load config file done"), 1) << log;
    EXPECT_EQ(CountLines(log, "add server: ip -> "), content ? 0 : 5) << log;
    for (const char* line : kDiscoveryLines) EXPECT_EQ(CountLines(log, line), 0) << line << "\n" << log;
    // A file that is not JSON is said on standard error, with where it fails; the shipped one is quiet.
    const std::string said = "orvex_server: warn: config.json " + server.dir() + "/config.json is not used (line 1, column 3: ";
    EXPECT_EQ(server.Stderr().rfind(said, 0) == 0, content != nullptr) << server.Stderr();
  }
}

TEST(DirectoryProcess, InvalidFrameKeyEndsWith1BeforeAnyPortIsBound) {
  ServerProcess server(ServerProcess::Options{.copy_config = false, .start_dir = {}});
  testsupport::WriteFile(server.dir() + "/config.json", R"({"frame_key": "0xZZ"})");
  const std::string port = std::to_string(testsupport::FreePort());
  ASSERT_TRUE(server.Start({"-p", port, "-u", port}));
  EXPECT_EQ(server.WaitExit(30s), 1);
  EXPECT_EQ(server.Stdout(), "");
  const std::string err = server.Stderr();
  EXPECT_EQ(CountLines(err, ""), 1) << err;
  EXPECT_NE(err.find("\"frame_key\""), std::string::npos) << err;
  const std::string log = server.Log();
  EXPECT_EQ(CountLines(log, "error: config.json: \"frame_key\""), 1) << log;
  // The keep-alive lines come right before the TCP server starts.
  EXPECT_EQ(CountLines(log, "TCP KeepAlive"), 0) << log;
  for (const char* line : kDiscoveryLines) EXPECT_EQ(CountLines(log, line), 0) << line;
}

TEST(DirectoryProcess, FrameKeyFromConfigEnciphersTheServerList) {
  constexpr std::uint32_t kKey = 0x0BADF00D;
  ServerProcess server(ServerProcess::Options{.copy_config = false, .start_dir = {}});
  testsupport::WriteFile(server.dir() + "/config.json",
                         R"({"frame_key": "0x0badf00d", "server_list": [{"area": "Lab", "ip": "192.0.2.7"}]})");
  ASSERT_TRUE(server.StartOnFreePorts());
  testsupport::TcpDeviceClient device;
  ASSERT_TRUE(device.Connect(server.tcp_port()));
  ASSERT_TRUE(device.Send("iplist:"));
  testsupport::Bytes frame;
  ASSERT_TRUE(device.ReadFrame(frame, 5s)) << "no answer to \"iplist:\"";
  ASSERT_EQ(frame.size(), 47u);
  std::vector<std::uint8_t> payload(frame.begin() + 7, frame.end() - 4);
  std::vector<std::uint8_t> with_default = payload;
  orvex_decrypt(payload.data(), payload.size(), kKey);
  EXPECT_EQ(payload[0] | payload[1] << 8, 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&payload[2])), "Lab");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&payload[18])), "192.0.2.7");
  EXPECT_EQ(crc16(payload.data(), 34), payload[34] | payload[35] << 8);
  orvex_decrypt(with_default.data(), with_default.size(), deployment::kDefaultFrameKey);
  EXPECT_NE(crc16(with_default.data(), 34), with_default[34] | with_default[35] << 8);
}

}  // namespace
