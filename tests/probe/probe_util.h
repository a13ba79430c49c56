// Running orvex_probe as a child process and reading the metrics endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/support.h"

namespace probetest {

// Options for a service copied without the shipped config.json (the test writes its own).
testsupport::ServerProcess::Options WithoutConfig();

struct ProbeRun {
  int status = -1;  // exit status; -1 when it did not end in time (it is killed then)
  std::string out;
  std::string err;
};

// Runs orvex_probe with `args`, waiting at most `limit`.
ProbeRun RunProbe(const std::vector<std::string>& args,
                  std::chrono::milliseconds limit = std::chrono::seconds(60));

// GET /metrics from 127.0.0.1:port: every sample line as "name{labels}" -> value.
// Empty when the endpoint did not answer 200.
std::map<std::string, double> Scrape(std::uint16_t port);

// The metrics_listen config.json for a service on loopback.
std::string ConfigWithMetrics(std::uint16_t metrics_port, const std::string& extra_members = "");

}  // namespace probetest
