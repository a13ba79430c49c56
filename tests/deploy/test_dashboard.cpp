// The Grafana dashboard in deploy/ shows every series the metrics endpoint
// prints: a series added to the endpoint fails here until a panel shows it.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/endpoint.h"
#include "metrics/metrics.h"
#include "support/support.h"

namespace {

class SomeDevices : public metrics::GaugeSource {
 public:
  metrics::Gauges ReadGauges() override { return {}; }
};

// Every family the endpoint prints, with both transports and a cluster.
std::vector<std::string> EndpointFamilies() {
  SomeDevices tcp, udp;
  const int engine = metrics::g_cluster_engine.exchange(0);
  const std::string text = metrics::RenderText({&tcp, &udp});
  metrics::g_cluster_engine.store(engine);
  std::vector<std::string> names;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::string tag = "# TYPE ";
    if (line.rfind(tag, 0) == 0) names.push_back(line.substr(tag.size(), line.find(' ', tag.size()) - tag.size()));
  }
  return names;
}

// `name` as a whole series name, not as the start of a longer one.
bool Mentions(const std::string& text, const std::string& name) {
  for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    const char next = at + name.size() < text.size() ? text[at + name.size()] : ' ';
    if (!std::isalnum(static_cast<unsigned char>(next)) && next != '_') return true;
  }
  return false;
}

TEST(Dashboard, ShowsEverySeriesOfTheEndpoint) {
  const std::string dashboard = testsupport::ReadFile(std::string(ORVEX_SOURCE_DIR) + "/deploy/grafana/orvex_server.json");
  ASSERT_FALSE(dashboard.empty());
  const std::vector<std::string> names = EndpointFamilies();
  bool cluster_seen = false;
  for (const std::string& name : names) {
    EXPECT_TRUE(Mentions(dashboard, name)) << name << " is on the endpoint but in no panel of the dashboard";
    cluster_seen = cluster_seen || name.rfind("orvex_cluster_", 0) == 0;
  }
  EXPECT_TRUE(cluster_seen) << "the endpoint printed no cluster series: the check above missed them";
}

}  // namespace
