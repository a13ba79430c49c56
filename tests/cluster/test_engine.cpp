// The engine connection: made only when config.json has "cluster", never a
// reason not to serve, and every change of its state said once.
#include <gtest/gtest.h>

#include <thread>

#include "cluster_util.h"
#include "support/device_client.h"
#include "support/device_frames.h"

namespace clustertest {
namespace {

using testsupport::CountLines;
using testsupport::NatsProcess;
using testsupport::WaitUntil;

#define REQUIRE_ENGINE() \
  if (!NatsProcess::Available()) GTEST_SKIP() << "nats-server is not installed (scripts/setup.sh installs it)"

// A device can still be served: a ping over TCP is answered.
bool Serves(std::uint16_t port) {
  testsupport::TcpDeviceClient device;
  testsupport::Bytes answer;
  return device.Connect(port) && device.Send(testsupport::IpPingTag()) && device.ReadFrame(answer);
}

TEST(ClusterEngine, WithoutTheSettingNothingOfTheClusterExists) {
  REQUIRE_ENGINE();
  NatsProcess engine;
  ASSERT_TRUE(engine.Start());
  auto server = StartServer("");
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(Serves(server->port()));
  const auto samples = Scrape(server->metrics_port);
  ASSERT_FALSE(samples.empty());
  for (const auto& [series, value] : samples) EXPECT_EQ(series.find("cluster"), std::string::npos) << series;
  EXPECT_EQ(engine.ClientCount(), 0);
  EXPECT_EQ(CountLines(server->process->Log(), "cluster"), 0);
}

struct BadCluster {
  const char* name;
  std::string value;
  const char* key;  // the key the line must name
};

const BadCluster kBadClusters[] = {
    {"not an object", R"("nats://127.0.0.1:4222")", "\"cluster\""},
    {"no engine address", R"({"name": "a"})", "\"cluster.nats\""},
    {"another scheme", R"({"nats": "http://127.0.0.1:4222", "name": "a"})", "\"cluster.nats\""},
    {"name with a dot", R"({"nats": "nats://127.0.0.1:4222", "name": "a.b"})", "\"cluster.name\""},
    {"missing credentials", R"({"nats": "nats://127.0.0.1:4222", "name": "a", "credentials": "/nonexistent/x.creds"})",
     "\"cluster.credentials\""},
    {"open engine allowed with a string",
     R"({"nats": "nats://127.0.0.1:4222", "name": "a", "allow_unauthenticated_engine": "yes"})",
     "\"cluster.allow_unauthenticated_engine\""},
};

TEST(ClusterEngine, AnUnusableSettingStopsTheStartNamingTheKey) {
  for (const BadCluster& c : kBadClusters) {
    SCOPED_TRACE(c.name);
    testsupport::ServerProcess server(testsupport::ServerProcess::Options{.copy_config = false, .start_dir = {}});
    testsupport::WriteFile(server.dir() + "/config.json", Config(testsupport::FreePort(), c.value));
    const std::string port = std::to_string(testsupport::FreePort());
    ASSERT_TRUE(server.Start({"-p", port, "-u", port}));
    EXPECT_EQ(server.WaitExit(30s), 1);
    const std::string err = server.Stderr();
    EXPECT_EQ(CountLines(err, ""), 1) << err;
    EXPECT_NE(err.find(c.key), std::string::npos) << err;
    EXPECT_EQ(CountLines(server.Log(), "TCP KeepAlive"), 0) << "no port may be bound";
  }
}

// Unreachable at start, reached, lost, reached again: the service serves all
// along, and each change is one "warn:" line and the gauge.
TEST(ClusterEngine, EngineComingAndGoingIsSaidOnceAndNeverStopsTheService) {
  REQUIRE_ENGINE();
  NatsProcess engine;
  auto server = StartServer(ClusterValue(engine.url(), "solo"));
  ASSERT_NE(server, nullptr);
  const std::uint16_t metrics = server->metrics_port;
  EXPECT_TRUE(Serves(server->port()));
  EXPECT_EQ(Sample(metrics, "orvex_cluster_engine_up"), 0);
  const auto log = [&] { return server->process->Log(); };
  EXPECT_TRUE(WaitUntil([&] { return CountLines(log(), "warn: cluster: engine not reachable yet") == 1; }, 5s));

  ASSERT_TRUE(engine.Start());
  EXPECT_TRUE(WaitUntil([&] { return Sample(metrics, "orvex_cluster_engine_up") == 1; }, 10s));
  EXPECT_EQ(CountLines(log(), "warn: cluster: engine connected ("), 1) << log();
  EXPECT_EQ(engine.ClientCount(), 1);

  engine.Kill();
  EXPECT_TRUE(WaitUntil([&] { return Sample(metrics, "orvex_cluster_engine_up") == 0; }, 10s));
  EXPECT_TRUE(Serves(server->port()));
  EXPECT_EQ(Sample(metrics, "orvex_cluster_engine_losses_total"), 1);

  ASSERT_TRUE(engine.Start());
  EXPECT_TRUE(WaitUntil([&] { return Sample(metrics, "orvex_cluster_engine_up") == 1; }, 10s));
  const std::string text = log();
  EXPECT_EQ(CountLines(text, "warn: cluster: engine connection lost"), 1) << text;
  EXPECT_EQ(CountLines(text, "warn: cluster: engine connected again"), 1) << text;
  // The attempts while it was away failed for one reason, said once.
  EXPECT_EQ(CountLines(text, "warn: cluster: engine not reachable ("), 1) << text;
  EXPECT_EQ(CountLines(text, "warn: cluster: engine "), 5) << text;
}

struct TlsCase {
  const char* name;
  NatsProcess::Tls served;
  bool with_ca;    // "tls_ca" names the test CA; without it the system's store is used
  bool connects;
  const char* why;  // in the line that says why not
};

const TlsCase kTlsCases[] = {
    {"a tls:// address to a plain engine", NatsProcess::Tls::kOff, false, false, "Secure Connection not available"},
    {"the CA and the engine's name", NatsProcess::Tls::kLoopback, true, true, ""},
    {"a certificate for another name", NatsProcess::Tls::kOtherName, true, false, "mismatch"},
    {"a CA the system does not trust", NatsProcess::Tls::kLoopback, false, false, "unable to get local issuer"},
};

// A tls:// address means TLS, checked against the CA given or the system's
// store; a link that cannot be made so is never made another way, and why is
// said once, however often it is tried.
TEST(ClusterEngine, TlsMeansTlsAndARefusalSaysWhyOnce) {
  REQUIRE_ENGINE();
  auto certificates = std::make_shared<testsupport::TestCertificates>();
  ASSERT_TRUE(certificates->ok());
  for (const TlsCase& c : kTlsCases) {
    SCOPED_TRACE(c.name);
    NatsProcess engine({.config = "", .tls = c.served, .certificates = certificates});
    ASSERT_TRUE(engine.Start());
    std::string value = R"({"nats": "tls://127.0.0.1:)" + std::to_string(engine.port()) + R"(", "name": "t", )" +
                        kOpenEngine;
    if (c.with_ca) value += R"(, "tls_ca": ")" + certificates->ca_file() + R"(")";
    auto server = StartServer(value + "}");
    ASSERT_NE(server, nullptr);
    const auto log = [&] { return server->process->Log(); };
    if (c.connects) {
      EXPECT_TRUE(WaitUntil([&] { return Sample(server->metrics_port, "orvex_cluster_engine_up") == 1; }, 10s)) << log();
      continue;
    }
    EXPECT_TRUE(WaitUntil([&] { return CountLines(log(), c.why) == 1; }, 10s)) << log();
    // Attempts at 0.25, 0.5 and 1 s after the first: each refused, none said again.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(CountLines(log(), "warn: cluster: engine not reachable yet ("), 1) << log();
    EXPECT_EQ(CountLines(log(), c.why), 1) << log();
    EXPECT_EQ(Sample(server->metrics_port, "orvex_cluster_engine_up"), 0);
  }
}

}  // namespace
}  // namespace clustertest
