// The engine support itself: nats-server processes and clusters on loopback
// (on ports no neighbour can take, with routes across a distance when asked),
// checked with libnats clients the way the service connects to them.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "nats_client.h"
#include "support/nats_process.h"

namespace enginetest {
namespace {

using namespace std::chrono_literals;
using testsupport::NatsCluster;
using testsupport::NatsProcess;
using testsupport::WaitUntil;

#define REQUIRE_ENGINE() \
  if (!NatsProcess::Available()) GTEST_SKIP() << "nats-server is not installed (scripts/setup.sh installs it)"

// What a subscriber on node `to` got of a message published on node `from`
// (its payload, or what went wrong), and how long after its publish.
struct Crossed {
  std::string text;
  std::chrono::steady_clock::duration after{};
};

Crossed Cross(NatsCluster& cluster, int from, int to) {
  static int crossings = 0;  // each its own subject: see WaitInterest
  const std::string subject = "orvex.crossing." + std::to_string(++crossings);
  auto receiver = Client(At(cluster.url(to)));
  auto sender = Client(At(cluster.url(from)));
  if (!receiver || !sender) return {"no connection"};
  auto subscription = Subscribe(receiver.get(), subject.c_str());
  if (!subscription || !WaitInterest(cluster.node(from), subject)) return {"no interest"};
  const auto published = std::chrono::steady_clock::now();
  if (Publish(sender.get(), subject.c_str(), "hello") != NATS_OK) return {"not published"};
  Owned<natsMsg> message = NextMessage(subscription.get());
  return {message ? PayloadOf(message.get()) : "nothing came", std::chrono::steady_clock::now() - published};
}

std::string Crossing(NatsCluster& cluster, int from, int to) { return Cross(cluster, from, to).text; }

TEST(EngineCluster, DeliversFromTheFirstNodeToTheThird) {
  REQUIRE_ENGINE();
  NatsCluster cluster;
  ASSERT_TRUE(cluster.Start());
  EXPECT_EQ(Crossing(cluster, 0, 2), "hello");
}

TEST(EngineCluster, AKilledNodeRejoinsOnItsPorts) {
  REQUIRE_ENGINE();
  NatsCluster cluster;
  ASSERT_TRUE(cluster.Start());
  cluster.Kill(1);
  EXPECT_TRUE(WaitUntil([&] { return cluster.node(0).RouteCount() == 1 && cluster.node(2).RouteCount() == 1; }, 5s));
  EXPECT_FALSE(cluster.RoutesWhole());
  ASSERT_TRUE(cluster.Start(1));
  EXPECT_TRUE(cluster.RoutesWhole());
  EXPECT_EQ(Crossing(cluster, 1, 2), "hello");
  EXPECT_EQ(Crossing(cluster, 0, 1), "hello");
}

TEST(EngineCluster, TlsNodesShareOneCa) {
  REQUIRE_ENGINE();
  NatsCluster cluster(3, {.config = {}, .tls = NatsProcess::Tls::kLoopback, .certificates = {}});
  ASSERT_TRUE(cluster.Start());
  for (int i = 0; i < cluster.size(); ++i) {
    const Attempt attempt =
        Connect({.servers = cluster.url(i), .ca_file = cluster.ca_file(), .user = {}, .password = {}});
    EXPECT_EQ(attempt.status, NATS_OK) << "node " << i << ": " << attempt.error;
    EXPECT_EQ(attempt.url, cluster.url(i));
  }
  const Attempt any = Connect({.servers = cluster.urls(), .ca_file = cluster.ca_file(), .user = {}, .password = {}});
  EXPECT_EQ(any.status, NATS_OK) << cluster.urls() << ": " << any.error;
}

// Routes across a distance: each crosses one delay line, so a message from
// any node to any other takes the delay at least, and no route goes around
// the lines (the lines carry one route per pair of nodes).
class DistantRoutes : public ::testing::TestWithParam<int> {};

TEST_P(DistantRoutes, EveryRouteCrossesOneDelayLine) {
  REQUIRE_ENGINE();
  constexpr auto kDelay = 100ms;
  NatsCluster cluster(GetParam(), {}, NatsCluster::Advertise::kNone, kDelay);
  ASSERT_TRUE(cluster.Start());
  const int pairs = cluster.size() * (cluster.size() - 1) / 2;
  const auto through_lines = [&] {
    int routes = 0;
    for (int i = 0; i < cluster.size(); ++i) routes += cluster.route_line(i)->open_connections();
    return routes;
  };
  EXPECT_TRUE(WaitUntil([&] { return through_lines() == pairs; }, 5s))
      << through_lines() << " routes through the lines";
  for (int from = 0; from < cluster.size(); ++from) {
    for (int to = 0; to < cluster.size(); ++to) {
      if (from == to) continue;
      SCOPED_TRACE("from node " + std::to_string(from) + " to node " + std::to_string(to));
      const Crossed crossed = Cross(cluster, from, to);
      EXPECT_EQ(crossed.text, "hello");
      EXPECT_GE(crossed.after, kDelay);
    }
  }
  if (HasFailure()) ADD_FAILURE() << cluster.Report();
}

// Killed and started again, a distant node is routed through its line once more.
TEST_P(DistantRoutes, AKilledNodeRejoinsAcrossTheDistance) {
  REQUIRE_ENGINE();
  constexpr auto kDelay = 50ms;
  NatsCluster cluster(GetParam(), {}, NatsCluster::Advertise::kNone, kDelay);
  ASSERT_TRUE(cluster.Start());
  cluster.Kill(1);
  ASSERT_TRUE(cluster.Start(1));
  const Crossed crossed = Cross(cluster, 1, 0);
  EXPECT_EQ(crossed.text, "hello");
  EXPECT_GE(crossed.after, kDelay);
}

INSTANTIATE_TEST_SUITE_P(Nodes, DistantRoutes, ::testing::Values(2, 3),
                         [](const auto& info) { return std::to_string(info.param) + "_nodes"; });

TEST(EngineProcess, AFrozenEngineAnswersNoFlushUntilThawed) {
  REQUIRE_ENGINE();
  NatsProcess engine;
  ASSERT_TRUE(engine.Start());
  auto client = Client(At(engine.url()));
  ASSERT_TRUE(client);
  engine.Freeze();
  EXPECT_EQ(natsConnection_FlushTimeout(client.get(), 300), NATS_TIMEOUT);
  EXPECT_TRUE(engine.Running());
  engine.Thaw();
  EXPECT_EQ(natsConnection_FlushTimeout(client.get(), 5000), NATS_OK);
}

TEST(EngineProcess, AFrozenEngineIsKilledAndStartsAgainOnItsPort) {
  REQUIRE_ENGINE();
  NatsProcess engine;
  ASSERT_TRUE(engine.Start());
  engine.Freeze();
  engine.Kill();
  EXPECT_FALSE(engine.Running());
  ASSERT_TRUE(engine.Start());
  EXPECT_TRUE(Client(At(engine.url())));
}

// Whether a socket without SO_REUSEADDR can bind 127.0.0.1:port, as a
// neighbour's FreePort() check or its server would.
bool NeighbourCanBind(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return bound;
}

// Killed, the engine leaves no port free for a neighbour to take before it
// starts again.
TEST(EngineProcess, ItsPortsStayReservedWhileItIsDown) {
  REQUIRE_ENGINE();
  NatsProcess engine;
  ASSERT_TRUE(engine.Start());
  engine.Kill();
  for (const std::uint16_t port : {engine.port(), engine.monitor_port()}) EXPECT_FALSE(NeighbourCanBind(port)) << port;
  ASSERT_TRUE(engine.Start());
  EXPECT_TRUE(Client(At(engine.url())));
}

TEST(EngineProcess, LeavesNoChildBehindEvenWhenFrozen) {
  REQUIRE_ENGINE();
  pid_t pid = -1;
  {
    NatsProcess engine;
    ASSERT_TRUE(engine.Start());
    pid = engine.pid();
    engine.Freeze();
  }
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

struct TlsCase {
  const char* name;
  NatsProcess::Tls served;
  bool trust_ca;
  bool tls_scheme;  // tls:// rather than nats://
  natsStatus expected;
};

const TlsCase kTlsCases[] = {
    {"certificate for 127.0.0.1, CA trusted", NatsProcess::Tls::kLoopback, true, true, NATS_OK},
    {"certificate for another name", NatsProcess::Tls::kOtherName, true, true, NATS_SSL_ERROR},
    {"CA not trusted", NatsProcess::Tls::kLoopback, false, true, NATS_SSL_ERROR},
    // The engine insists on TLS: libnats follows it and then fails to trust it.
    {"nats:// client without the CA", NatsProcess::Tls::kLoopback, false, false, NATS_SSL_ERROR},
};

TEST(EngineProcess, TlsAdmitsOnlyAClientTrustingTheCaForTheRightName) {
  REQUIRE_ENGINE();
  auto certificates = std::make_shared<testsupport::TestCertificates>();
  NatsProcess loopback({.config = {}, .tls = NatsProcess::Tls::kLoopback, .certificates = certificates});
  NatsProcess other({.config = {}, .tls = NatsProcess::Tls::kOtherName, .certificates = certificates});
  ASSERT_TRUE(loopback.Start());
  ASSERT_TRUE(other.Start());
  for (const TlsCase& c : kTlsCases) {
    SCOPED_TRACE(c.name);
    const NatsProcess& engine = c.served == NatsProcess::Tls::kLoopback ? loopback : other;
    const std::string url = c.tls_scheme ? engine.url() : "nats://127.0.0.1:" + std::to_string(engine.port());
    const std::string ca = c.trust_ca ? engine.ca_file() : "";
    const Attempt attempt = Connect({.servers = url, .ca_file = ca, .user = {}, .password = {}});
    EXPECT_EQ(attempt.status, c.expected) << natsStatus_GetText(attempt.status) << ": " << attempt.error;
  }
}

// Two users: one allowed only subjects under orvex., one allowed everything.
const char* const kAuthorization = R"(
authorization {
  users = [
    { user: sender, password: "sender-secret",
      permissions { publish { allow: ["orvex.>"] }, subscribe { allow: ["orvex.>"] } } }
    { user: watcher, password: "watcher-secret" }
  ]
}
)";

class AuthorizedCluster : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!NatsProcess::Available()) return;
    cluster_ = std::make_unique<NatsCluster>(
        3, NatsProcess::Options{.config = kAuthorization, .tls = NatsProcess::Tls::kOff, .certificates = {}});
    started_ = cluster_->Start();
  }
  static void TearDownTestSuite() { cluster_.reset(); }
  void SetUp() override {
    REQUIRE_ENGINE();
    ASSERT_TRUE(started_);
  }
  static ClientSetup As(int node, const char* user, const char* password) {
    return {.servers = cluster_->url(node), .ca_file = {}, .user = user, .password = password};
  }

  static inline std::unique_ptr<NatsCluster> cluster_;
  static inline bool started_ = false;
};

struct Credentials {
  const char* user;
  const char* password;
  natsStatus expected;
};

const Credentials kCredentials[] = {
    {"sender", "sender-secret", NATS_OK},
    {"sender", "watcher-secret", NATS_CONNECTION_AUTH_FAILED},
    {"nobody", "sender-secret", NATS_CONNECTION_AUTH_FAILED},
    {"", "", NATS_CONNECTION_AUTH_FAILED},
};

TEST_F(AuthorizedCluster, EveryNodeAdmitsOnlyTheRightPassword) {
  for (int node = 0; node < cluster_->size(); ++node) {
    for (const Credentials& c : kCredentials) {
      SCOPED_TRACE("node " + std::to_string(node) + " user '" + c.user + "' password " + c.password);
      const Attempt attempt = Connect(As(node, c.user, c.password));
      EXPECT_EQ(attempt.status, c.expected) << natsStatus_GetText(attempt.status) << ": " << attempt.error;
    }
  }
}

TEST_F(AuthorizedCluster, APublishOutsideTheAllowedSubjectsReachesNoOtherNode) {
  auto watcher = Client(As(2, "watcher", "watcher-secret"));
  auto sender = Client(As(0, "sender", "sender-secret"));
  ASSERT_TRUE(watcher && sender);
  auto everything = Subscribe(watcher.get(), ">");
  ASSERT_TRUE(everything && WaitInterest(cluster_->node(0), ">"));
  // In order on one connection and one route: the allowed one arriving first
  // means the other was dropped.
  ASSERT_EQ(Publish(sender.get(), "denied.x", "no"), NATS_OK);
  ASSERT_EQ(Publish(sender.get(), "orvex.x", "yes"), NATS_OK);
  EXPECT_EQ(Next(everything.get()), "orvex.x yes");
}

}  // namespace
}  // namespace enginetest
