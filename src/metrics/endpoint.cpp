#include "metrics/endpoint.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "log/log.h"
#include "metrics/metrics.h"
#include "net/tcp_server.h"
#include "net/udp_server.h"
#include "protocol/device_record.h"
#include "tcp/listener.h"
#include "udp/udp_listener.h"

namespace metrics {
namespace {

const char* const kTransportNames[kTransportCount] = {"tcp", "udp"};
const char* const kFrameNames[kFrameCount] = {"config", "lanipp", "iptime"};
// By command value: the tag the device sends, without its colon.
const char* const kCommandNames[kCommandSlots] = {nullptr,  "iplist", "ipping", "iptime",
                                                  "config", "bridge", "ipport", "lanipp"};

void Tally(const S_DevicePair& r, DeviceCounts& c) {
  c.configured += r.m_configured != 0;
  c.paired += r.m_paired != 0;
  c.relaying += r.m_paired != 0 && r.m_relay != 0;
}

class Writer {
 public:
  void Family(const char* name, const char* type, const char* help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // name{transport="t"[,extra_label="extra_value"]} value
  void Sample(const char* name, unsigned transport, unsigned long long value, const char* extra_label = nullptr,
              const char* extra_value = nullptr) {
    char line[256];
    if (extra_label != nullptr) {
      std::snprintf(line, sizeof(line), "%s{transport=\"%s\",%s=\"%s\"} %llu\n", name, kTransportNames[transport],
                    extra_label, extra_value, value);
    } else {
      std::snprintf(line, sizeof(line), "%s{transport=\"%s\"} %llu\n", name, kTransportNames[transport], value);
    }
    out_ += line;
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string DisplayAddress(const S_ListenAddress& where) {
  const bool v6 = where.m_host.find(':') != std::string::npos;
  return (v6 ? "[" + where.m_host + "]" : where.m_host) + ":" + std::to_string(where.m_port);
}

}  // namespace

DeviceCounts CountTcpDevices(ITcpServer* server, CListenerImpl* listener) {
  DeviceCounts c;
  for (CONNID id : listener->SnapshotConnectIds()) {
    // One id per hold: a scrape never keeps the workers waiting for a whole walk.
    TcpLockGuard lock;
    void* extra = nullptr;
    if (server->GetConnectionExtra(id, &extra) && extra != nullptr) Tally(*static_cast<S_DevicePair*>(extra), c);
  }
  return c;
}

DeviceCounts CountUdpDevices(IUdpServer* server, CUdpListenerImpl* listener) {
  DeviceCounts c;
  for (const auto& entry : listener->SnapshotConnectTimes()) {
    UdpLockGuard lock;
    void* extra = nullptr;
    if (server->GetConnectionExtra(entry.first, &extra) && extra != nullptr) {
      Tally(*static_cast<S_DevicePair*>(extra), c);
    }
  }
  return c;
}

std::string RenderText(const Sources& sources) {
  const Totals t = ReadTotals();
  bool present[kTransportCount] = {sources.tcp_server != nullptr && sources.tcp_listener != nullptr,
                                   sources.udp_server != nullptr && sources.udp_listener != nullptr};
  unsigned long long connections[kTransportCount] = {};
  DeviceCounts devices[kTransportCount];
  if (present[kTcp]) {
    connections[kTcp] = sources.tcp_server->GetConnectionCount();
    devices[kTcp] = CountTcpDevices(sources.tcp_server, sources.tcp_listener);
  }
  if (present[kUdp]) {
    connections[kUdp] = sources.udp_server->GetConnectionCount();
    devices[kUdp] = CountUdpDevices(sources.udp_server, sources.udp_listener);
  }

  Writer w;
  w.Family("orvex_connections", "gauge", "Open device connections.");
  for (unsigned x = 0; x < kTransportCount; ++x)
    if (present[x]) w.Sample("orvex_connections", x, connections[x]);
  w.Family("orvex_devices_configured", "gauge", "Connected devices that have announced their identity.");
  for (unsigned x = 0; x < kTransportCount; ++x)
    if (present[x]) w.Sample("orvex_devices_configured", x, devices[x].configured);
  w.Family("orvex_devices_paired", "gauge", "Connected devices paired with their partner.");
  for (unsigned x = 0; x < kTransportCount; ++x)
    if (present[x]) w.Sample("orvex_devices_paired", x, devices[x].paired);
  w.Family("orvex_devices_relaying", "gauge", "Paired devices whose bytes are relayed to their partner.");
  for (unsigned x = 0; x < kTransportCount; ++x)
    if (present[x]) w.Sample("orvex_devices_relaying", x, devices[x].relaying);

  w.Family("orvex_connections_accepted_total", "counter", "Device connections accepted.");
  for (unsigned x = 0; x < kTransportCount; ++x) w.Sample("orvex_connections_accepted_total", x, t.accepted[x]);
  w.Family("orvex_connections_closed_total", "counter", "Device connections closed.");
  for (unsigned x = 0; x < kTransportCount; ++x) w.Sample("orvex_connections_closed_total", x, t.closed[x]);
  w.Family("orvex_pairings_total", "counter", "Pairs formed.");
  for (unsigned x = 0; x < kTransportCount; ++x) w.Sample("orvex_pairings_total", x, t.pairings[x]);
  w.Family("orvex_commands_total", "counter", "Device commands handled, by command tag.");
  for (unsigned x = 0; x < kTransportCount; ++x)
    for (unsigned c = 1; c < kCommandSlots; ++c) w.Sample("orvex_commands_total", x, t.commands[x][c], "command", kCommandNames[c]);
  w.Family("orvex_relayed_bytes_total", "counter", "Bytes relayed from one device to its partner.");
  for (unsigned x = 0; x < kTransportCount; ++x) w.Sample("orvex_relayed_bytes_total", x, t.relayed_bytes[x]);
  w.Family("orvex_relayed_datagrams_total", "counter", "Datagrams relayed from one device to its partner.");
  w.Sample("orvex_relayed_datagrams_total", kUdp, t.relayed_datagrams[kUdp]);
  w.Family("orvex_send_errors_total", "counter", "Sends to a device that the socket layer refused.");
  for (unsigned x = 0; x < kTransportCount; ++x) w.Sample("orvex_send_errors_total", x, t.send_errors[x]);
  w.Family("orvex_checksum_failures_total", "counter",
           "Device frames dropped because their checksum did not match (a wrong frame key shows here).");
  for (unsigned x = 0; x < kTransportCount; ++x)
    for (unsigned f = 0; f < kFrameCount; ++f)
      w.Sample("orvex_checksum_failures_total", x, t.checksum_failures[x][f], "frame", kFrameNames[f]);
  return w.Take();
}

bool StartEndpoint(const std::optional<S_ListenAddress>& where, const Sources& sources) {
  if (!where) return true;
  const std::string shown = DisplayAddress(*where);

  auto server = std::make_unique<httplib::Server>();
  // Two threads: a scraper holding a kept-alive connection does not block a second one.
  server->new_task_queue = [] { return new httplib::ThreadPool(2); };
  server->set_keep_alive_timeout(2);
  // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, which would let
  // a second process share the port unnoticed.
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server->Get("/metrics", [sources](const httplib::Request&, httplib::Response& res) {
    res.set_content(RenderText(sources), "text/plain; version=0.0.4; charset=utf-8");
  });

  errno = 0;
  if (!server->bind_to_port(where->m_host, where->m_port)) {
    const int error = errno;
    const std::string why = error != 0 ? std::strerror(error) : "the address is not one of this machine's";
    std::fprintf(stderr,
                 "orvex_server: the metrics endpoint cannot listen on %s (%s); put an address of this machine "
                 "and a free port in \"metrics_listen\" of config.json\n",
                 shown.c_str(), why.c_str());
    std::fflush(stderr);
    ORVEX_LOG("error: the metrics endpoint cannot listen on %s (%s); put an address of this machine "
              "and a free port in \"metrics_listen\" of config.json",
              shown.c_str(), why.c_str());
    return false;
  }
  // Never destroyed once it serves, like the device servers: exit() may run while it does.
  std::thread([serving = server.release()] { serving->listen_after_bind(); }).detach();
  ORVEX_LOG("info: metrics endpoint: http://%s/metrics", shown.c_str());
  return true;
}

}  // namespace metrics
