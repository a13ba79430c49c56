// The alert rules and the Grafana dashboard that deploy/ ships, against a
// real Prometheus scraping a real orvex_server of a cluster (a real
// nats-server): every rule loads and evaluates, a healthy server raises none,
// losing the engine or the server raises theirs, every panel's query finds
// series; and on made-up series each rule fires on what it is for only.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "dashboard.h"
#include "prometheus_process.h"
#include "support/nats_process.h"
#include "support/support.h"
#include "traffic.h"

namespace promtest {
namespace {

const std::string kSourceDir = ORVEX_SOURCE_DIR;
std::string AlertsFile() { return kSourceDir + "/deploy/prometheus/alerts.yml"; }
std::string DashboardFile() { return kSourceDir + "/deploy/grafana/orvex_server.json"; }
std::string AlertTestsFile() { return kSourceDir + "/tests/prometheus/alerts_test.yml"; }

std::string ServerConfig(std::uint16_t metrics_port, const std::string& engine_url) {
  return R"({"server_list": [{"area": "Local", "ip": "127.0.0.1"}], "metrics_listen": "127.0.0.1:)" +
         std::to_string(metrics_port) + R"(", "cluster": {"nats": ")" + engine_url +
         R"(", "name": "prom-test", "allow_unauthenticated_engine": true}})";
}

// Scrapes and evaluations every second; the README's job name, which the
// rules pick.
std::string PrometheusConfig(const std::string& target) {
  return "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
         "rule_files:\n  - \"" + AlertsFile() + "\"\n"
         "scrape_configs:\n  - job_name: orvex_server\n    static_configs:\n"
         "      - targets: [\"" + target + "\"]\n";
}

// The server's own endpoint says its engine link is up.
bool EngineUp(std::uint16_t metrics_port) {
  httplib::Client client("127.0.0.1", metrics_port);
  client.set_connection_timeout(1);
  auto res = client.Get("/metrics");
  return res && res->status == 200 && res->body.find("\norvex_cluster_engine_up 1\n") != std::string::npos;
}

// The series (or the scalar) an instant query found.
const Json::Value& Result(const Json::Value& answer) { return answer["data"]["result"]; }

// One orvex_server in a cluster with a little traffic, and a Prometheus that
// has scraped it a few times.
class LivePrometheus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::NatsProcess::Available()) GTEST_SKIP() << "nats-server is not installed (scripts/setup.sh)";
    if (!PrometheusProcess::Available()) GTEST_SKIP() << "prometheus is not installed (scripts/setup.sh)";
    ASSERT_TRUE(engine_.Start()) << engine_.Log();
    ASSERT_TRUE(StartServer()) << server_.Stderr();
    // Up before the first scrape: a healthy server raises no alert.
    ASSERT_TRUE(Poll([&] { return EngineUp(metrics_port_); }, 10s)) << server_.Log();
    ASSERT_TRUE(traffic_.Drive(server_.tcp_port())) << server_.Log();
    ASSERT_TRUE(prometheus_.Start(PrometheusConfig(target()))) << prometheus_.Log();
    ASSERT_TRUE(Poll([&] { return Scraped(3); }, 30s)) << prometheus_.Log();
  }

  bool StartServer() {
    testsupport::WriteFile(server_.dir() + "/config.json", ServerConfig(metrics_port_, engine_.url()));
    return server_.StartOnFreePorts() && testsupport::WaitUdpServing(server_.udp_port());
  }

  // The scrape target, which is also the instance label of its series.
  std::string target() const { return "127.0.0.1:" + std::to_string(metrics_port_); }

  // Prometheus holds `n` scrapes of the server, the last one good: rates over
  // them have two points at least.
  bool Scraped(int n) const {
    const std::string up = "up{job=\"orvex_server\"}";
    const std::string query = "count_over_time(" + up + "[1m]) >= " + std::to_string(n) + " and " + up + " == 1";
    return !Result(prometheus_.Query(query)).empty();
  }

  testsupport::NatsProcess engine_;
  testsupport::ServerProcess server_{testsupport::ServerProcess::Options{.copy_config = false, .start_dir = {}}};
  std::uint16_t metrics_port_ = testsupport::FreePort();
  Traffic traffic_;
  PrometheusProcess prometheus_;
};

}  // namespace
}  // namespace promtest

namespace promtest {
namespace {

// promtool's own check of the file: the number of rules it found, or -1
// when the check failed (its output in `output`).
int PromtoolRuleCount(std::string& output) {
  static const std::regex kFound(R"(SUCCESS: (\d+) rules found)");
  const ToolRun run = RunTool({PromtoolBinary(), "check", "rules", AlertsFile()});
  output = run.output;
  std::smatch m;
  if (run.status != 0 || !std::regex_search(run.output, m, kFound)) return -1;
  return std::stoi(m[1]);
}

std::vector<Json::Value> LoadedRules(const PrometheusProcess& prometheus) {
  std::vector<Json::Value> rules;
  const Json::Value answer = prometheus.Api("/api/v1/rules");  // kept: a loop over a temporary's member dangles
  for (const Json::Value& group : answer["data"]["groups"])
    for (const Json::Value& rule : group["rules"]) rules.push_back(rule);
  return rules;
}

// Until its first evaluation a rule's health is "unknown".
bool AllEvaluated(const std::vector<Json::Value>& rules) {
  const auto evaluated = [](const Json::Value& rule) { return rule["health"].asString() != "unknown"; };
  return !rules.empty() && std::all_of(rules.begin(), rules.end(), evaluated);
}

// Loaded without error, evaluated without error, and what an operator's
// routing and reading need: a wait, a severity, a summary, a description.
void ExpectHealthyAndDocumented(const Json::Value& rule) {
  SCOPED_TRACE(rule["name"].asString() + ": " + rule["query"].asString());
  EXPECT_EQ(rule["type"].asString(), "alerting");
  EXPECT_EQ(rule["health"].asString(), "ok");
  EXPECT_EQ(rule["lastError"].asString(), "");
  EXPECT_GT(rule["duration"].asDouble(), 0) << "no for: one bad scrape would raise it";
  const std::string severity = rule["labels"]["severity"].asString();
  EXPECT_TRUE(severity == "critical" || severity == "warning") << "severity \"" << severity << "\"";
  EXPECT_FALSE(rule["annotations"]["summary"].asString().empty());
  EXPECT_FALSE(rule["annotations"]["description"].asString().empty());
}

// Alerts pending or firing: name -> the alert.
std::map<std::string, Json::Value> ActiveAlerts(const PrometheusProcess& prometheus) {
  std::map<std::string, Json::Value> active;
  const Json::Value answer = prometheus.Api("/api/v1/alerts");
  for (const Json::Value& alert : answer["data"]["alerts"])
    active[alert["labels"]["alertname"].asString()] = alert;
  return active;
}

std::string Names(const std::map<std::string, Json::Value>& alerts) {
  std::string names;
  for (const auto& [name, alert] : alerts) names += name + " (" + alert["state"].asString() + ") ";
  return names;
}

// `name` becomes pending (or firing) for `instance`, which its summary names.
void ExpectRaised(const PrometheusProcess& prometheus, const std::string& name, const std::string& instance) {
  Json::Value alert;
  const bool raised = Poll([&] { return !(alert = ActiveAlerts(prometheus)[name]).isNull(); }, 15s);
  ASSERT_TRUE(raised) << name << " was not raised; active: " << Names(ActiveAlerts(prometheus));
  EXPECT_EQ(alert["labels"]["instance"].asString(), instance);
  const std::string summary = alert["annotations"]["summary"].asString();
  EXPECT_NE(summary.find(instance), std::string::npos) << name << ": " << summary;
}

TEST_F(LivePrometheus, AlertRulesLoadEvaluateAndAreRaisedWhenTheEngineOrTheServerGoes) {
  std::string checked;
  const int in_file = PromtoolRuleCount(checked);
  ASSERT_GT(in_file, 0) << "promtool check rules " << AlertsFile() << ":\n" << checked;
  std::vector<Json::Value> rules;
  ASSERT_TRUE(Poll([&] { return AllEvaluated(rules = LoadedRules(prometheus_)); }, 10s)) << prometheus_.Log();
  EXPECT_EQ(static_cast<int>(rules.size()), in_file) << "Prometheus loaded another number of rules than the file has";
  for (const Json::Value& rule : rules) ExpectHealthyAndDocumented(rule);
  EXPECT_EQ(Names(ActiveAlerts(prometheus_)), "") << "a healthy server raises no alert";

  engine_.Kill();
  ExpectRaised(prometheus_, "OrvexClusterEngineDown", target());
  server_.Kill();
  ExpectRaised(prometheus_, "OrvexServerDown", target());
}

}  // namespace
}  // namespace promtest

namespace promtest {
namespace {

// What Grafana puts in for its own variables; the windows hold several
// scrapes at one a second.
std::map<std::string, std::string> BuiltInVariables() {
  return {{"__rate_interval", "1m"}, {"__interval", "15s"}, {"__range", "5m"}, {"__range_s", "300"}};
}

// A query variable's values as Grafana asks Prometheus for them.
std::vector<std::string> LabelValues(const PrometheusProcess& prometheus, const LabelValuesQuery& query) {
  std::vector<std::string> values;
  const Json::Value answer = prometheus.Api("/api/v1/label/" + query.label + "/values", {{"match[]", query.series}});
  for (const Json::Value& v : answer["data"])
    values.push_back(v.asString());
  return values;
}

TEST_F(LivePrometheus, EveryDashboardQueryFindsSeries) {
  const Json::Value dashboard = ParseJson(testsupport::ReadFile(DashboardFile()));
  ASSERT_TRUE(dashboard.isObject()) << DashboardFile() << " is no JSON document";
  std::map<std::string, std::string> variables = BuiltInVariables();
  for (const auto& [name, query] : QueryVariables(dashboard)) {
    const std::vector<std::string> values = LabelValues(prometheus_, query);
    ASSERT_FALSE(values.empty()) << "$" << name << ": label_values(" << query.series << ", " << query.label
                                 << ") finds none";
    variables[name] = RegexOfValues(values);
  }
  const std::vector<PanelQuery> queries = PanelQueries(dashboard);
  ASSERT_FALSE(queries.empty());
  for (const PanelQuery& q : queries) {
    std::vector<std::string> unknown;
    const std::string expr = Expand(q.expr, variables, unknown);
    EXPECT_TRUE(unknown.empty()) << "panel \"" << q.panel << "\": " << q.expr << " uses $" << unknown.front()
                                 << ", which the dashboard does not define";
    const Json::Value answer = prometheus_.Query(expr);
    EXPECT_EQ(answer["status"].asString(), "success")
        << "panel \"" << q.panel << "\": " << expr << ": " << answer["error"].asString();
    EXPECT_FALSE(Result(answer).empty()) << "panel \"" << q.panel << "\": " << expr << " finds no series";
  }
}

}  // namespace
}  // namespace promtest

namespace promtest {
namespace {

// The rules without their descriptions: each `description:` key and the
// lines indented under it.
std::string WithoutDescriptions(const std::string& rules) {
  std::istringstream in(rules);
  std::string out;
  std::size_t inside = std::string::npos;  // the indent of the description being left out
  for (std::string line; std::getline(in, line);) {
    const std::size_t indent = std::min(line.find_first_not_of(' '), line.size());
    if (inside != std::string::npos && (indent == line.size() || indent > inside)) continue;
    inside = line.compare(indent, 12, "description:") == 0 ? indent : std::string::npos;
    if (inside == std::string::npos) out += line + "\n";
  }
  return out;
}

// promtool's unit tests (alerts_test.yml) beside a copy of the rules whose
// descriptions are left out: it compares annotations whole.
TEST(AlertRules, FireOnWhatTheyAreForAndNotOnLookAlikes) {
  if (PromtoolBinary().empty()) GTEST_SKIP() << "promtool is not installed (scripts/setup.sh)";
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("alerts.yml"), WithoutDescriptions(testsupport::ReadFile(AlertsFile())));
  testsupport::WriteFile(dir.file("alerts_test.yml"), testsupport::ReadFile(AlertTestsFile()));
  const ToolRun run = RunTool({PromtoolBinary(), "test", "rules", dir.file("alerts_test.yml")});
  EXPECT_EQ(run.status, 0) << run.output;
}

}  // namespace
}  // namespace promtest
