// Another client of the engine, as an attacker would use it, against the
// engine users the cluster is shipped with: a stranger is not let in, and one
// holding a server's identity (ap-1) may speak only as that server. Whatever it
// sends, knowing every name and id of a pair of the two others (eu-1, us-1),
// nothing reaches their devices, no pair ends, nobody publishes on a subject
// that is not its own, nothing crashes, and the log stays bounded.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <functional>
#include <regex>
#include <thread>

#include "cluster/codec.h"
#include "cluster_util.h"

namespace clustertest {
namespace {

using cluster::Kind;
using cluster::S_Message;
using testsupport::Bytes;
using testsupport::ConfigFrame;
using testsupport::NatsProcess;
using testsupport::WaitUntil;

constexpr int kDisconnected = 0, kConnect = 1, kRelay = 2;

// A libnats client of its own: as a user, or as nobody.
class Client {
 public:
  Client(const std::string& url, const std::string& user) {
    natsOptions* options = nullptr;
    natsOptions_Create(&options);
    natsOptions_SetURL(options, url.c_str());
    natsOptions_SetAllowReconnect(options, false);
    if (!user.empty()) natsOptions_SetUserInfo(options, user.c_str(), TestPassword(user).c_str());
    status_ = natsConnection_Connect(&connection_, options);
    natsOptions_Destroy(options);
  }
  ~Client() {
    if (connection_ != nullptr) natsConnection_Destroy(connection_);
  }
  natsStatus status() const { return status_; }
  void Publish(const std::string& subject, const Bytes& bytes) {
    natsConnection_Publish(connection_, subject.c_str(), bytes.data(), static_cast<int>(bytes.size()));
  }
  bool Flush() { return natsConnection_FlushTimeout(connection_, 5000) == NATS_OK; }

 private:
  natsConnection* connection_ = nullptr;
  natsStatus status_ = NATS_ERR;
};

// The first match of `pattern`'s group 1 in `text`, or "".
std::string Find(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "";
}

// eu-1 and us-1 on an engine with the shipped users, x on eu-1 relaying with
// y on us-1; and what a thief of ap-1's identity could know of them.
struct Scene {
  testsupport::TempDir dir;
  NatsProcess engine{NatsProcess::Options{.config = ShippedUsers(), .tls = NatsProcess::Tls::kOff, .certificates = {}}};
  std::unique_ptr<Server> eu, us;
  std::unique_ptr<Device> x, y;
  std::string eu_instance, us_instance;
  CONNID x_id = 0, y_id = 0;

  std::unique_ptr<Server> Start(const std::string& name) {
    testsupport::WriteFile(dir.file(name + ".password"), TestPassword(name) + "\n");
    return StartServer(
        ClusterValue(engine.url(), name, R"("password_file": ")" + dir.file(name + ".password") + R"(")"));
  }
  bool Make() {
    if (!engine.Start() || !(eu = Start("eu-1")) || !(us = Start("us-1"))) return false;
    if (!WaitUntil([&] { return Up(*eu) && Up(*us); }, 10s)) return false;
    x = std::make_unique<Device>(Transport::kTcp, eu->port());
    y = std::make_unique<Device>(Transport::kTcp, us->port());
    const auto xm = MacOf(1, 9), ym = MacOf(2, 9);
    if (!x->Send(ConfigFrame(xm, ym)) || x->Status() != kDisconnected) return false;
    if (!y->Send(ConfigFrame(ym, xm)) || y->Status() != kConnect || x->Status() != kConnect) return false;
    if (!x->Send(testsupport::BridgeTag()) || x->Status() != kRelay || y->Status() != kRelay) return false;
    eu_instance = Find(eu->process->Log(), R"(engine connected \(.*\) as (eu-1\.[0-9a-f]{16}))");
    us_instance = Find(us->process->Log(), R"(engine connected \(.*\) as (us-1\.[0-9a-f]{16}))");
    x_id = std::stoull("0" + Find(eu->process->Log(), R"(paried across servers :self\((\d+)\))"));
    y_id = std::stoull("0" + Find(us->process->Log(), R"(paried across servers :self\((\d+)\))"));
    return !eu_instance.empty() && !us_instance.empty() && x_id != 0 && y_id != 0;
  }
  static bool Up(const Server& s) { return Sample(s.metrics_port, "orvex_cluster_engine_up") == 1; }
  // A relayed message about the pair as us-1 would send it: y's bytes for x. The
  // pair is us-1's first seek; us-1's engine connection is its first.
  S_Message AsUs(Kind kind, Bytes payload = {}) const {
    S_Message m;
    m.kind = kind;
    m.epoch = 1;
    m.instance = us_instance;
    m.pair = 1;
    m.to = x_id;
    m.from = y_id;
    m.bytes = std::move(payload);
    return m;
  }
  std::string ToEu(const std::string& sender) const { return "orvex.tcp.srv." + eu_instance + ".m." + sender; }
};

struct Forgery {
  const char* name;
  // What the thief publishes, on which subject (`scene`'s names at hand).
  std::function<void(const Scene& scene, Client& thief)> send;
};

const Bytes kInjected = testsupport::ToBytes("68 bytes that must never reach a device, whoever says they are relayed");
constexpr char kThief[] = "ap-1.0123456789abcdef";

Bytes Encoded(S_Message m) { return cluster::Encode(m); }

const Forgery kForgeries[] = {
    {"relayed bytes under us-1's own subject (the engine forbids it)",
     [](const Scene& s, Client& c) { c.Publish(s.ToEu(s.us_instance), Encoded(s.AsUs(Kind::kRelayed, kInjected))); }},
    {"relayed bytes saying us-1 on ap-1's subject",
     [](const Scene& s, Client& c) { c.Publish(s.ToEu(kThief), Encoded(s.AsUs(Kind::kRelayed, kInjected))); }},
    {"relayed bytes as ap-1 for us-1's pair",
     [](const Scene& s, Client& c) {
       S_Message m = s.AsUs(Kind::kRelayed, kInjected);
       m.instance = kThief;
       c.Publish(s.ToEu(kThief), Encoded(m));
     }},
    {"a grant of 2^63", [](const Scene& s, Client& c) {
       S_Message m = s.AsUs(Kind::kGrant);
       m.offset = std::uint64_t{1} << 63;
       c.Publish(s.ToEu(kThief), Encoded(m));
       m.instance = kThief;
       c.Publish(s.ToEu(kThief), Encoded(m));
     }},
    {"the end of the pair", [](const Scene& s, Client& c) {
       c.Publish(s.ToEu(kThief), Encoded(s.AsUs(Kind::kGone)));
       S_Message m = s.AsUs(Kind::kGone);
       m.instance = kThief;
       c.Publish(s.ToEu(kThief), Encoded(m));
     }},
    {"an answer to a seek never made", [](const Scene& s, Client& c) {
       S_Message m = s.AsUs(Kind::kAccept);
       m.instance = kThief;
       m.pair = 777;
       c.Publish(s.ToEu(kThief), Encoded(m));
     }},
    {"heartbeats of us-1 on a new connection (the engine forbids it)",
     [](const Scene& s, Client& c) {
       for (int i = 0; i < 50; ++i) c.Publish("orvex.alive." + s.us_instance, Bytes{2, 0, 0, 0, 0, 0, 0, 0});
     }},
    {"senders with dots, wildcards, CR LF and 200 bytes", [](const Scene& s, Client& c) {
       for (const std::string& sender : {std::string("ap-1.x.0123456789abcdef"), std::string("*.0123456789abcdef"),
                                         std::string("ap-1\r\nPUB orvex.alive.x 1\r\nx.0123456789abcdef"),
                                         std::string(183, 'a') + ".0123456789abcdef"}) {
         S_Message m = s.AsUs(Kind::kRelayed, kInjected);
         m.instance = sender;
         c.Publish(s.ToEu(kThief), Encoded(m));
       }
     }},
    {"2000 messages of garbage", [](const Scene& s, Client& c) {
       Bytes junk(300);
       for (int i = 0; i < 2000; ++i) {
         for (std::size_t k = 0; k < junk.size(); ++k) junk[k] = static_cast<std::uint8_t>(i * 7 + k * 13);
         junk[0] = static_cast<std::uint8_t>(i % 12);
         c.Publish(s.ToEu(kThief), junk);
       }
     }},
};

TEST(RogueEngineClient, NothingItSaysReachesAnotherServersPair) {
  if (!NatsProcess::Available()) GTEST_SKIP() << "nats-server is not installed (scripts/setup.sh)";
  Scene scene;
  ASSERT_TRUE(scene.Make()) << scene.eu->process->Log();
  Client stranger(scene.engine.url(), "");
  EXPECT_EQ(stranger.status(), NATS_CONNECTION_AUTH_FAILED) << "nobody without a user is let in";
  Client thief(scene.engine.url(), "ap-1");
  ASSERT_EQ(thief.status(), NATS_OK);
  const double refused_before = Sample(scene.eu->metrics_port, "orvex_cluster_messages_refused_total{transport=\"tcp\"}");
  for (const Forgery& f : kForgeries) {
    SCOPED_TRACE(f.name);
    f.send(scene, thief);
    ASSERT_TRUE(thief.Flush());
  }
  // What the engine let through has reached eu-1 by the time it counts the last
  // garbage message as refused.
  EXPECT_TRUE(WaitUntil([&] {
    return Sample(scene.eu->metrics_port, "orvex_cluster_messages_refused_total{transport=\"tcp\"}") >=
           refused_before + 2000;
  }, 10s));
  EXPECT_TRUE(scene.x->Quiet(300ms) && scene.y->Quiet(10ms)) << "no byte and no status reached a device";
  EXPECT_EQ(Sample(scene.eu->metrics_port, "orvex_cluster_remote_pairs{transport=\"tcp\"}"), 1) << "the pair stays";
  // The relay still carries exactly what the devices send.
  const Bytes hello = testsupport::ToBytes("still the devices' own bytes");
  Bytes got;
  ASSERT_TRUE(scene.y->Send(hello));
  EXPECT_TRUE(scene.x->Raw(hello.size(), got) && got == hello);
  ASSERT_TRUE(scene.x->Send(hello));
  EXPECT_TRUE(scene.y->Raw(hello.size(), got) && got == hello);
  // The servers published only on their own subjects; the thief was refused on others'.
  const std::string engine_log = scene.engine.Log();
  EXPECT_EQ(testsupport::CountLines(engine_log, "Violation - User \"eu-1\"") +
                testsupport::CountLines(engine_log, "Violation - User \"us-1\""),
            0)
      << engine_log;
  EXPECT_GE(testsupport::CountLines(engine_log, "Publish Violation - User \"ap-1\""), 1)
      << "the thief tried others' subjects";
  const std::string log = scene.eu->process->Log();
  EXPECT_LE(testsupport::CountLines(log, "refused"), 20) << "the log stays bounded";
  if (HasFailure()) ADD_FAILURE() << log;
}

}  // namespace
}  // namespace clustertest
