// The optional Prometheus text endpoint: GET /metrics on the address that
// config.json names with "metrics_listen", served on a thread of its own.
#pragma once

#include <optional>
#include <string>

#include "directory/directory.h"

class ITcpServer;
class IUdpServer;
class CListenerImpl;
class CUdpListenerImpl;

namespace metrics {

// What the gauges are read from when the endpoint is scraped.
struct Sources {
  ITcpServer* tcp_server = nullptr;
  CListenerImpl* tcp_listener = nullptr;
  IUdpServer* udp_server = nullptr;
  CUdpListenerImpl* udp_listener = nullptr;
};

// Device records by state, counted over one transport's live connections.
struct DeviceCounts {
  unsigned long long configured = 0;
  unsigned long long paired = 0;
  unsigned long long relaying = 0;
};
DeviceCounts CountTcpDevices(ITcpServer* server, CListenerImpl* listener);
DeviceCounts CountUdpDevices(IUdpServer* server, CUdpListenerImpl* listener);

// The whole exposition text: the counters and, from `sources`, the gauges.
std::string RenderText(const Sources& sources);

// Starts the endpoint when `where` is set; true then once it listens, and
// true at once when it is not set. False after one line on standard error
// and in the log saying why it cannot listen.
bool StartEndpoint(const std::optional<S_ListenAddress>& where, const Sources& sources);

}  // namespace metrics
