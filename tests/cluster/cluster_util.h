// The cluster tests' pieces: an engine, servers that join it, their metrics.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "support/nats_process.h"
#include "support/support.h"

namespace clustertest {

using namespace std::chrono_literals;

// config.json for a server on loopback with its metrics endpoint; `cluster`
// is the JSON value of "cluster", or empty for none.
std::string Config(std::uint16_t metrics_port, const std::string& cluster);
// The "cluster" value naming `url` and `name`.
std::string ClusterValue(const std::string& url, const std::string& name);

// One orvex_server with its own config.json and metrics port.
struct Server {
  std::unique_ptr<testsupport::ServerProcess> process;
  std::uint16_t metrics_port = 0;
  std::uint16_t port() const { return process->tcp_port(); }
};
// Started on free ports with `cluster` (may be empty); null when it did not serve.
std::unique_ptr<Server> StartServer(const std::string& cluster);

// GET /metrics: every sample line as "name{labels}" -> value; empty without an answer.
std::map<std::string, double> Scrape(std::uint16_t port);
// The value of one series, or -1 when it is not there.
double Sample(std::uint16_t port, const std::string& series);

}  // namespace clustertest
