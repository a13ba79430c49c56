// The optional Prometheus text endpoint: GET /metrics on the address that
// config.json names with "metrics_listen", served on a thread of its own.
#pragma once

#include <optional>
#include <string>

#include "directory/directory.h"
#include "metrics/gauges.h"

namespace metrics {

// What the gauges are read from when the endpoint is scraped: each
// transport's device service, or null for a transport that is not served.
struct Sources {
  GaugeSource* tcp = nullptr;
  GaugeSource* udp = nullptr;
};

// The whole exposition text: the counters and, from `sources`, the gauges.
std::string RenderText(const Sources& sources);

// Starts the endpoint when `where` is set; true then once it listens, and
// true at once when it is not set. False after one line on standard error
// and in the log saying why it cannot listen.
bool StartEndpoint(const std::optional<S_ListenAddress>& where, const Sources& sources);

}  // namespace metrics
