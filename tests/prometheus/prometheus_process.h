// Debian's Prometheus as a child process of a test: its own configuration and
// storage in a temporary directory, its web API on a free loopback port. A
// Prometheus the machine may run for itself (port 9090) is never asked.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/support.h"

namespace promtest {

using namespace std::chrono_literals;

// A finished run of a command line tool.
struct ToolRun {
  int status = -1;  // exit status; -1 when it did not end in time (it is killed then)
  std::string output;  // standard output and error
};
// Runs `args` (args[0] an absolute path), waiting at most `limit`.
ToolRun RunTool(const std::vector<std::string>& args, std::chrono::milliseconds limit = 30s);

// The parsed document, or null when `text` is no JSON.
Json::Value ParseJson(const std::string& text);

// The installed promtool, or empty.
std::string PromtoolBinary();

// Polls `done` every 100 ms (each poll may be an HTTP request) until it holds
// or `timeout` passes.
bool Poll(const std::function<bool()>& done, std::chrono::milliseconds timeout);

class PrometheusProcess {
 public:
  PrometheusProcess();
  ~PrometheusProcess();  // kills it if it still runs
  PrometheusProcess(const PrometheusProcess&) = delete;
  PrometheusProcess& operator=(const PrometheusProcess&) = delete;

  // Whether prometheus and promtool are installed here.
  static bool Available();

  // Starts with `config` (prometheus.yml) and waits until it says it is
  // ready. False when it did not, or it ended.
  bool Start(const std::string& config, std::chrono::milliseconds timeout = 30s);
  void Kill();

  // GET `path` of the web API with `params` as its query; the parsed
  // answer, or null when none came or it was no JSON.
  Json::Value Api(const std::string& path, const std::multimap<std::string, std::string>& params = {}) const;
  // An instant query's whole answer ("status", "data" or "error").
  Json::Value Query(const std::string& expr) const { return Api("/api/v1/query", {{"query", expr}}); }

  std::uint16_t port() const { return port_; }
  // What it wrote to its standard output and error.
  std::string Log() const { return testsupport::ReadFile(dir_.file("prometheus.log")); }

 private:
  bool Ready() const;

  testsupport::TempDir dir_;
  std::uint16_t port_;
  pid_t pid_ = -1;
};

}  // namespace promtest
