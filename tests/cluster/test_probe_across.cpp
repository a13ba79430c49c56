// orvex_probe pair with its two devices on two servers of one cluster.
#include <gtest/gtest.h>
#include <jsoncpp/json/json.h>

#include <map>
#include <sstream>

#include "../probe/probe_util.h"
#include "cluster_util.h"

namespace {

using namespace clustertest;

// Gives each check's verdict under its name; a name that comes twice keeps the last verdict. Text
// that does not parse is recorded as a failure here, but the caller still runs on with whatever
// was read.
std::map<std::string, bool> ChecksOf(const std::string& json_text) {
  Json::Value v;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(json_text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &v, &errors)) << errors << "\n" << json_text;
  std::map<std::string, bool> checks;
  for (const auto& c : v["checks"]) checks[c["name"].asString()] = c["ok"].asBool();
  return checks;
}

std::string At(const Server& s) { return "127.0.0.1:" + std::to_string(s.port()); }

TEST(ProbeAcrossServers, EveryCheckPassesWithItsDevicesOnTwoServers) {
  Pair cluster;
  ASSERT_TRUE(cluster.Start());
  auto run = probetest::RunProbe({"pair", At(*cluster.a), "--partner", At(*cluster.b), "--json", "--timeout", "5000"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const auto checks = ChecksOf(run.out);
  // Two transports by four stages make eight names, from "tcp pairing" to "udp relay", and each
  // must match the probe's own spelling.
  for (const char* t : {"tcp", "udp"}) {
    for (const char* stage : {"pairing", "address exchange", "bridge", "relay"}) {
      const std::string name = std::string(t) + " " + stage;
      // A missing name ends the test here with the probe's output, before at() below could throw
      // for it.
      ASSERT_EQ(checks.count(name), 1u) << name << "\n" << run.out;
      EXPECT_TRUE(checks.at(name)) << name << "\n" << run.out;
    }
  }
  // Either server may have counted the seek, so only the sum of both is held to at least one.
  EXPECT_GE(Sample(cluster.a->metrics_port, "orvex_cluster_seeks_total{transport=\"tcp\"}") +
                Sample(cluster.b->metrics_port, "orvex_cluster_seeks_total{transport=\"tcp\"}"),
            1)
      << "the pair was made across the servers";
}

// No cluster is started: the refusal must come with exit status 2 and its message in the error
// output.
TEST(ProbeAcrossServers, PartnerGoesWithPairOnly) {
  auto run = probetest::RunProbe({"ping", "127.0.0.1:1", "--partner", "127.0.0.1:2"});
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_NE(run.err.find("--partner goes with pair only"), std::string::npos) << run.err;
}

}  // namespace
