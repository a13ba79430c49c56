// An engine without users, joined only because each server's config.json says
// so in plain words: whoever reaches it reads every pair's traffic and can
// speak as any server. Even so, a frame such a stranger slips into a running
// relay never reaches a device unchecked: its number in the pair's stream is
// one already used, so the pair ends and both devices are told. And a pair's
// end forged toward one server is told to the other device (how soon is printed), as
// the other server finds the pair missing from the first one's list.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>

#include "cluster/codec.h"
#include "cluster_util.h"
#include "protocol/frames.h"

namespace clustertest {
namespace {

using cluster::Kind;
using cluster::S_Message;
using testsupport::Bytes;
using testsupport::ConfigFrame;
using testsupport::NatsProcess;
using testsupport::WaitUntil;

constexpr int kDisconnected = 0, kConnect = 1, kRelay = 2;

// A stranger on the engine: it reads what the servers say to each other
// about TCP pairs, and publishes what it likes.
class Stranger {
 public:
  explicit Stranger(const std::string& url) {
    natsOptions* options = nullptr;
    natsOptions_Create(&options);
    natsOptions_SetURL(options, url.c_str());
    natsOptions_SetAllowReconnect(options, false);
    if (natsConnection_Connect(&connection_, options) == NATS_OK)
      natsConnection_SubscribeSync(&reading_, connection_, "orvex.tcp.srv.>");
    natsOptions_Destroy(options);
    if (reading_ != nullptr) natsConnection_FlushTimeout(connection_, 5000);
  }
  ~Stranger() {
    if (reading_ != nullptr) natsSubscription_Destroy(reading_);
    if (connection_ != nullptr) natsConnection_Destroy(connection_);
  }
  bool ok() const { return reading_ != nullptr; }
  // The next message of `kind` it reads, with the subject it came on.
  std::optional<std::pair<std::string, S_Message>> Next(Kind kind, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      natsMsg* msg = nullptr;
      if (natsSubscription_NextMsg(&msg, reading_, 200) != NATS_OK) continue;
      const auto* data = reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(msg));
      auto m = cluster::Decode(data, static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
      const std::string subject = natsMsg_GetSubject(msg);
      if (m) {
        m->bytes.assign(m->payload.begin(), m->payload.end());  // the payload points into the message
        m->payload = {};
      }
      natsMsg_Destroy(msg);
      if (m && m->kind == kind) return std::make_pair(subject, std::move(*m));
    }
    return std::nullopt;
  }
  bool Publish(const std::string& subject, const S_Message& m) {
    const Bytes bytes = cluster::Encode(m);
    return natsConnection_Publish(connection_, subject.c_str(), bytes.data(), static_cast<int>(bytes.size())) ==
               NATS_OK &&
           natsConnection_FlushTimeout(connection_, 5000) == NATS_OK;
  }

 private:
  natsConnection* connection_ = nullptr;
  natsSubscription* reading_ = nullptr;
};

// The status of the first frame on a TCP device's stream after relayed bytes
// (which may come first), or -1 when none came within `limit`.
int StatusAfterRelayed(Device& device, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Bytes seen;
  while (std::chrono::steady_clock::now() < deadline) {
    Bytes one;
    if (!device.Raw(1, one, 50ms)) continue;
    seen.push_back(one[0]);
    const std::size_t n = seen.size();
    if (n < kStatusFrameSize || !std::equal(seen.end() - kStatusFrameSize, seen.end() - kStatusFrameSize + 4, "XTVO"))
      continue;
    return testsupport::ParseStatusFrame(Bytes(seen.end() - kStatusFrameSize, seen.end())).value_or(-1);
  }
  return -1;
}

// Two servers on an open engine, x on eu-1 relaying with y on us-1, and the
// last relayed message of y's the stranger read on its way to eu-1.
struct OpenScene {
  NatsProcess engine;
  std::unique_ptr<Server> eu, us;
  std::unique_ptr<Device> x, y;
  std::unique_ptr<Stranger> stranger;
  std::string to_eu;   // the subject us-1 tells eu-1 about the pair on
  S_Message from_us;   // its last relayed message

  bool Make() {
    if (!engine.Start() || !(eu = StartServer(ClusterValue(engine.url(), "eu-1"))) ||
        !(us = StartServer(ClusterValue(engine.url(), "us-1"))))
      return false;
    stranger = std::make_unique<Stranger>(engine.url());
    if (!stranger->ok()) return false;
    x = std::make_unique<Device>(Transport::kTcp, eu->port());
    y = std::make_unique<Device>(Transport::kTcp, us->port());
    const auto xm = MacOf(1, 31), ym = MacOf(2, 31);
    if (!x->Send(ConfigFrame(xm, ym)) || x->Status() != kDisconnected) return false;
    if (!y->Send(ConfigFrame(ym, xm)) || y->Status() != kConnect || x->Status() != kConnect) return false;
    if (!x->Send(testsupport::BridgeTag()) || x->Status() != kRelay || y->Status() != kRelay) return false;
    const Bytes hello = testsupport::ToBytes("hello from y");
    Bytes got;
    if (!y->Send(hello) || !x->Raw(hello.size(), got) || got != hello) return false;
    auto read = stranger->Next(Kind::kRelayed);
    if (!read) return false;
    to_eu = read->first;
    from_us = read->second;
    return true;
  }
  // The stranger speaks as us-1 about the pair.
  S_Message AsUs(Kind kind) const {
    S_Message m = from_us;
    m.kind = kind;
    m.bytes.clear();
    m.offset = 0;
    return m;
  }
};

TEST(OpenEngine, AForgedFrameInARunningRelayEndsThePairAndNeverReachesTheDevice) {
  if (!NatsProcess::Available()) GTEST_SKIP() << "nats-server is not installed (scripts/setup.sh)";
  OpenScene scene;
  ASSERT_TRUE(scene.Make()) << (scene.eu ? scene.eu->process->Log() : "");
  // A "device connect" status frame for x, numbered as the message it read.
  S_Message forged = scene.AsUs(Kind::kFrame);
  const auto frame = BuildStatusFrame(devConnect);
  forged.bytes.assign(frame.begin(), frame.end());
  ASSERT_TRUE(scene.stranger->Publish(scene.to_eu, forged));
  EXPECT_EQ(scene.x->Status(kToldWithin), kDisconnected) << "the forged status never reached x; the pair ended";
  EXPECT_EQ(scene.y->Status(kToldWithin), kDisconnected) << "y is told too";
  EXPECT_EQ(Sample(scene.eu->metrics_port, "orvex_cluster_pairs_ended_total{transport=\"tcp\",reason=\"gap\"}"), 1);
}

TEST(OpenEngine, AForgedEndOnOneServerIsToldOnTheOther) {
  if (!NatsProcess::Available()) GTEST_SKIP() << "nats-server is not installed (scripts/setup.sh)";
  OpenScene scene;
  ASSERT_TRUE(scene.Make()) << (scene.eu ? scene.eu->process->Log() : "");
  // y keeps sending, about 10 kB/s, while the end is forged.
  std::optional<SteadySender> sending(std::in_place, *scene.y);
  ASSERT_TRUE(scene.stranger->Publish(scene.to_eu, scene.AsUs(Kind::kGone)));
  const auto forged_at = std::chrono::steady_clock::now();
  EXPECT_EQ(StatusAfterRelayed(*scene.x, kToldWithin), kDisconnected) << "eu-1 took the end: x is told";
  EXPECT_EQ(scene.y->Status(3 * kToldWithin), kDisconnected) << "us-1 finds the pair missing from eu-1's list";
  const auto told_after = std::chrono::steady_clock::now() - forged_at;
  sending.reset();
  std::printf("[ figure ] the other device was told after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(told_after).count()));
  EXPECT_EQ(Sample(scene.us->metrics_port, "orvex_cluster_pairs_ended_total{transport=\"tcp\",reason=\"not_held\"}"),
            1);
  if (HasFailure()) ADD_FAILURE() << scene.us->process->Log();
}

}  // namespace
}  // namespace clustertest
