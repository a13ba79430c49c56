// The engine support itself: nats-server processes and clusters on loopback,
// checked with libnats clients the way the service connects to them.
#include <errno.h>
#include <nats/nats.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/nats_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::NatsCluster;
using testsupport::NatsProcess;
using testsupport::WaitUntil;

#define REQUIRE_ENGINE() \
  if (!NatsProcess::Available()) GTEST_SKIP() << "nats-server is not installed (scripts/setup.sh installs it)"

struct NatsDeleter {
  void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
  void operator()(natsConnection* c) const { natsConnection_Destroy(c); }
  void operator()(natsSubscription* s) const { natsSubscription_Destroy(s); }
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};
template <typename T>
using Owned = std::unique_ptr<T, NatsDeleter>;

// How a test client reaches the engine.
struct ClientSetup {
  std::string servers;  // one URL, or several joined with ","
  std::string ca_file;  // when set: TLS, trusting this CA
  std::string user;
  std::string password;
};

// A connection and the server it reached, or the status and text that refused it.
struct Attempt {
  natsStatus status = NATS_ERR;
  std::string error;
  Owned<natsConnection> connection;
  std::string url;
};

// natsOptions_SetURL takes one URL only: a list goes through SetServers, as in the service.
natsStatus SetServers(natsOptions* options, const std::string& servers) {
  std::vector<std::string> urls;
  std::stringstream list(servers);
  for (std::string url; std::getline(list, url, ',');) urls.push_back(url);
  std::vector<const char*> pointers;
  for (const auto& url : urls) pointers.push_back(url.c_str());
  return natsOptions_SetServers(options, pointers.data(), static_cast<int>(pointers.size()));
}

natsStatus Configure(natsOptions* options, const ClientSetup& setup) {
  natsStatus s = SetServers(options, setup.servers);
  if (s == NATS_OK) s = natsOptions_SetTimeout(options, 2000);
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(options, false);
  if (s == NATS_OK && !setup.user.empty())
    s = natsOptions_SetUserInfo(options, setup.user.c_str(), setup.password.c_str());
  if (s == NATS_OK && !setup.ca_file.empty()) s = natsOptions_SetSecure(options, true);
  if (s == NATS_OK && !setup.ca_file.empty()) s = natsOptions_LoadCATrustedCertificates(options, setup.ca_file.c_str());
  return s;
}

std::string LastError() {
  const char* text = nats_GetLastError(nullptr);
  return text ? text : "";
}

std::string ConnectedUrl(natsConnection* connection) {
  char url[256] = {};
  return natsConnection_GetConnectedUrl(connection, url, sizeof(url)) == NATS_OK ? url : "";
}

Attempt Connect(const ClientSetup& setup) {
  Attempt attempt;
  natsOptions* options = nullptr;
  attempt.status = natsOptions_Create(&options);
  Owned<natsOptions> owned(options);
  if (attempt.status == NATS_OK) attempt.status = Configure(options, setup);
  natsConnection* connection = nullptr;
  if (attempt.status == NATS_OK) attempt.status = natsConnection_Connect(&connection, options);
  attempt.connection.reset(connection);
  attempt.error = attempt.status == NATS_OK ? "" : LastError();
  attempt.url = connection ? ConnectedUrl(connection) : "";
  return attempt;
}

ClientSetup At(const std::string& url) { return {.servers = url, .ca_file = {}, .user = {}, .password = {}}; }

Owned<natsConnection> Client(const ClientSetup& setup) { return std::move(Connect(setup).connection); }

// A subscription the engine has confirmed (the flush), or null.
Owned<natsSubscription> Subscribe(natsConnection* connection, const char* subject) {
  natsSubscription* subscription = nullptr;
  if (natsConnection_SubscribeSync(&subscription, connection, subject) != NATS_OK) return nullptr;
  Owned<natsSubscription> owned(subscription);
  if (natsConnection_FlushTimeout(connection, 2000) != NATS_OK) return nullptr;
  return owned;
}

natsStatus Publish(natsConnection* connection, const char* subject, const char* text) {
  const natsStatus s = natsConnection_PublishString(connection, subject, text);
  return s == NATS_OK ? natsConnection_FlushTimeout(connection, 2000) : s;
}

// "subject payload" of the next message, or "" when none came in time.
std::string Next(natsSubscription* subscription) {
  natsMsg* message = nullptr;
  if (natsSubscription_NextMsg(&message, subscription, 2000) != NATS_OK) return "";
  Owned<natsMsg> owned(message);
  return std::string(natsMsg_GetSubject(message)) + " " +
         std::string(natsMsg_GetData(message), natsMsg_GetDataLength(message));
}

// A subscriber's interest reaches the other nodes after its flush; until then
// they drop what is published to it. Waits until node `at` holds one more.
bool WaitInterest(NatsProcess& at, int before) {
  return WaitUntil([&] { return at.SubscriptionCount() > before; }, 5s);
}

// What a subscriber on node `to` gets of a message published on node `from`.
std::string Crossing(NatsCluster& cluster, int from, int to) {
  auto receiver = Client(At(cluster.url(to)));
  auto sender = Client(At(cluster.url(from)));
  if (!receiver || !sender) return "no connection";
  const int before = cluster.node(from).SubscriptionCount();
  auto subscription = Subscribe(receiver.get(), "orvex.crossing");
  if (!subscription || !WaitInterest(cluster.node(from), before)) return "no interest";
  if (Publish(sender.get(), "orvex.crossing", "hello") != NATS_OK) return "not published";
  return Next(subscription.get());
}

TEST(EngineCluster, DeliversFromTheFirstNodeToTheThird) {
  REQUIRE_ENGINE();
  NatsCluster cluster;
  ASSERT_TRUE(cluster.Start());
  EXPECT_EQ(Crossing(cluster, 0, 2), "orvex.crossing hello");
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
  EXPECT_EQ(Crossing(cluster, 1, 2), "orvex.crossing hello");
  EXPECT_EQ(Crossing(cluster, 0, 1), "orvex.crossing hello");
}

TEST(EngineCluster, TlsNodesShareOneCa) {
  REQUIRE_ENGINE();
  NatsCluster cluster(3, {.config = {}, .tls = NatsProcess::Tls::kLoopback, .certificates = {}});
  ASSERT_TRUE(cluster.Start());
  for (int i = 0; i < cluster.size(); ++i) {
    const Attempt attempt = Connect({.servers = cluster.url(i), .ca_file = cluster.ca_file(), .user = {}, .password = {}});
    EXPECT_EQ(attempt.status, NATS_OK) << "node " << i << ": " << attempt.error;
    EXPECT_EQ(attempt.url, cluster.url(i));
  }
  const Attempt any = Connect({.servers = cluster.urls(), .ca_file = cluster.ca_file(), .user = {}, .password = {}});
  EXPECT_EQ(any.status, NATS_OK) << cluster.urls() << ": " << any.error;
}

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
  const int before = cluster_->node(0).SubscriptionCount();
  auto everything = Subscribe(watcher.get(), ">");
  ASSERT_TRUE(everything && WaitInterest(cluster_->node(0), before));
  // In order on one connection and one route: the allowed one arriving first
  // means the other was dropped.
  ASSERT_EQ(Publish(sender.get(), "denied.x", "no"), NATS_OK);
  ASSERT_EQ(Publish(sender.get(), "orvex.x", "yes"), NATS_OK);
  EXPECT_EQ(Next(everything.get()), "orvex.x yes");
}

}  // namespace
