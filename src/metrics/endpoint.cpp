/*
 * Renders the service's figures as Prometheus text and starts the thread that serves them.
 * StartEndpoint binds the address on the caller's thread, then hands the server to a detached
 * thread together with two callbacks: one renders the page, the other tells whether the service is
 * serving. RenderText builds each page from nothing in a local Writer, which the Write functions
 * fill in turn: gauges, counters, cluster, process. Gauges are asked of the two sources, while the
 * rest comes from process-wide totals, atomics and process statistics. The cluster's series are
 * left out while g_cluster_engine is negative.
 */
#include "metrics/endpoint.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "log/log.h"
#include "metrics/metrics.h"
#include "metrics/process_stats.h"
#include "metrics/scrape_server.h"

namespace metrics {
namespace {

// Indexed by transport number, so the order must stay that of the source array in WriteGauges, TCP
// before UDP.
const char* const kTransportNames[kTransportCount] = {"tcp", "udp"};
// Indexed by the second subscript of checksum_failures; a new frame kind needs its name at the
// same position.
const char* const kFrameNames[kFrameCount] = {"config", "lanipp", "iptime"};
// By command value: the tag the device sends, without its colon.
const char* const kCommandNames[kCommandSlots] = {nullptr,  "iplist", "ipping", "iptime",
                                                  "config", "bridge", "ipport", "lanipp"};

// Collects one page in a string. The text format wants the HELP and TYPE lines before a family's
// samples and the samples of a family together, so call Family once and then write all its
// samples. Nothing is escaped here: label values must hold no quote, backslash or line break.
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
    // A line longer than 255 characters would be cut and lose its line break, running into the
    // next sample, so names and labels have to stay short.
    char line[256];
    if (extra_label != nullptr) {
      std::snprintf(line, sizeof(line), "%s{transport=\"%s\",%s=\"%s\"} %llu\n", name, kTransportNames[transport],
                    extra_label, extra_value, value);
    } else {
      std::snprintf(line, sizeof(line), "%s{transport=\"%s\"} %llu\n", name, kTransportNames[transport], value);
    }
    out_ += line;
  }
  // name value, for a series without labels.
  void Plain(const char* name, unsigned long long value) {
    out_ += name;
    out_ += ' ';
    out_ += std::to_string(value);
    out_ += '\n';
  }
  void PlainReal(const char* name, double value) {
    char line[128];
    // 17 significant digits bring back exactly the same double when read, at the price of long
    // forms: 0.1 is written as 0.10000000000000001.
    std::snprintf(line, sizeof(line), "%s %.17g\n", name, value);
    out_ += line;
  }
  // Milliseconds as seconds, exactly: "0.152", not the nearest double's digits.
  void PlainMillis(const char* name, std::int64_t ms) {
    // Whole seconds and the remainder are printed as integers, the remainder padded to three
    // digits: 1005 gives 1 and 005, so "1.005". The value must not be negative, since -5 would
    // come out as "0.-05"; the callers clamp at 0 first.
    char line[128];
    std::snprintf(line, sizeof(line), "%s %lld.%03lld\n", name, static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000));
    out_ += line;
  }
  // name{labels} value, the labels as given.
  void Labelled(const char* name, const std::string& labels, unsigned long long value) {
    out_ += name;
    out_ += '{' + labels + "} ";
    out_ += std::to_string(value);
    out_ += '\n';
  }
  // Moves the text out, so it is the last call on a Writer.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string DisplayAddress(const S_ListenAddress& where) {
  const bool v6 = where.m_host.find(':') != std::string::npos;
  return (v6 ? "[" + where.m_host + "]" : where.m_host) + ":" + std::to_string(where.m_port);
}

}  // namespace

namespace {

// Only with a cluster, like the cluster's other series.
void WriteRemotePairs(Writer& w, GaugeSource* const (&source)[kTransportCount], const Gauges (&g)[kTransportCount]) {
  // Negative means that no cluster is in use; 0 is an engine that is down and still gets its
  // series.
  if (g_cluster_engine.load(std::memory_order_relaxed) < 0) return;
  const char* const name = "orvex_cluster_remote_pairs";
  w.Family(name, "gauge", "Connected devices paired with a partner on another server.");
  for (unsigned x = 0; x < kTransportCount; ++x)
    if (source[x] != nullptr) w.Sample(name, x, g[x].remote_pairs);
}

// One family per gauge, a sample per served transport.
void WriteGauges(Writer& w, const Sources& sources) {
  // A null source is a transport that is not served: it is never read, and it gets no sample
  // rather than a zero. Each source is read once, before anything is written, so all the gauges of
  // a transport on one page, the remote pairs included, come from the same reading.
  GaugeSource* const source[kTransportCount] = {sources.tcp, sources.udp};
  Gauges g[kTransportCount];
  for (unsigned x = 0; x < kTransportCount; ++x)
    if (source[x] != nullptr) g[x] = source[x]->ReadGauges();
  struct Family {
    const char* name;
    const char* help;
    std::uint64_t Gauges::*field;
  };
  // Each row names its field by a pointer to member, so the one loop below serves them all and a
  // new gauge of this kind needs only a row.
  const Family families[] = {
      {"orvex_connections", "Open device connections.", &Gauges::connections},
      {"orvex_devices_configured", "Connected devices that have announced their identity.", &Gauges::configured},
      {"orvex_devices_paired", "Connected devices paired with their partner.", &Gauges::paired},
      {"orvex_devices_relaying", "Paired devices whose bytes are relayed to their partner.", &Gauges::relaying},
  };
  for (const Family& f : families) {
    w.Family(f.name, "gauge", f.help);
    for (unsigned x = 0; x < kTransportCount; ++x)
      if (source[x] != nullptr) w.Sample(f.name, x, g[x].*f.field);
  }
  WriteRemotePairs(w, source, g);
}

// A counter family with one sample per transport.
void WritePerTransport(Writer& w, const char* name, const char* help, const std::uint64_t (&values)[kTransportCount]) {
  // The array is taken by reference with its length in the type, so one of another size does not
  // compile. Unlike the gauges, both transports get a sample even at zero.
  w.Family(name, "counter", help);
  for (unsigned x = 0; x < kTransportCount; ++x) w.Sample(name, x, values[x]);
}

void WriteCounters(Writer& w, const Totals& t) {
  WritePerTransport(w, "orvex_connections_accepted_total", "Device connections accepted.", t.accepted);
  WritePerTransport(w, "orvex_connections_closed_total", "Device connections closed.", t.closed);
  WritePerTransport(w, "orvex_pairings_total", "Pairs formed.", t.pairings);
  // Command numbering starts at 1: slot 0 has a null name, which must not reach the "%s" in
  // Sample.
  w.Family("orvex_commands_total", "counter", "Device commands handled, by command tag.");
  for (unsigned x = 0; x < kTransportCount; ++x)
    for (unsigned c = 1; c < kCommandSlots; ++c) w.Sample("orvex_commands_total", x, t.commands[x][c], "command", kCommandNames[c]);
  WritePerTransport(w, "orvex_relayed_bytes_total", "Bytes relayed from one device to its partner.", t.relayed_bytes);
  // Only UDP has datagrams, so the TCP slot is not shown.
  w.Family("orvex_relayed_datagrams_total", "counter", "Datagrams relayed from one device to its partner.");
  w.Sample("orvex_relayed_datagrams_total", kUdp, t.relayed_datagrams[kUdp]);
  WritePerTransport(w, "orvex_send_errors_total", "Sends to a device that the socket layer refused.", t.send_errors);
  WritePerTransport(w, "orvex_replies_limited_total",
                    "Answers not sent to a source that has not proven itself with a valid frame.", t.replies_limited);
  WritePerTransport(w, "orvex_unproven_closed_total",
                    "Connections that never sent a valid frame, closed to make room or after a silence.",
                    t.unproven_closed);
  // One sample for each pair of transport and frame kind, which tells a wrong key on one frame
  // kind from trouble on all of them.
  w.Family("orvex_checksum_failures_total", "counter",
           "Device frames dropped because their checksum did not match (a wrong frame key shows here).");
  for (unsigned x = 0; x < kTransportCount; ++x)
    for (unsigned f = 0; f < kFrameCount; ++f)
      w.Sample("orvex_checksum_failures_total", x, t.checksum_failures[x][f], "frame", kFrameNames[f]);
}

// How the cluster holds up: pairs ended and why, what it refused, what it held back.
void WriteClusterSafety(Writer& w, const Totals& t) {
  // The reason label comes from kPairEndNames by the same index as the counter, so the two must
  // keep one order.
  w.Family("orvex_cluster_pairs_ended_total", "counter", "Pairs with a device on another server that ended, by reason.");
  for (unsigned x = 0; x < kTransportCount; ++x)
    for (unsigned e = 0; e < kPairEndCount; ++e)
      w.Sample("orvex_cluster_pairs_ended_total", x, t.cluster_pairs_ended[x][e], "reason", kPairEndNames[e]);
  WritePerTransport(w, "orvex_cluster_messages_refused_total",
                    "Messages from the engine not taken: not well formed, or not from the server they name.",
                    t.cluster_refused);
  WritePerTransport(w, "orvex_cluster_held_total",
                    "Receives that found the queue toward the engine past its budget: a TCP device not read until "
                    "it drains, a UDP datagram dropped.",
                    t.cluster_held);
  w.Family("orvex_cluster_queue_bytes", "gauge", "Bytes waiting to be sent to the engine.");
  const std::int64_t queued = g_cluster_queue_bytes.load(std::memory_order_relaxed);
  // A reading below zero is shown as 0; cast as it is, -1 would become 18446744073709551615.
  w.Plain("orvex_cluster_queue_bytes", static_cast<unsigned long long>(queued < 0 ? 0 : queued));
}

// How far the other servers are: what sizes the relay windows and the settle time.
void WriteClusterDistance(Writer& w) {
  // Both values are kept in milliseconds but shown in seconds, as the metric names say: 152 is
  // written as 0.152. A negative reading is raised to 0 because PlainMillis cannot print one.
  const std::int64_t rtt = g_cluster_round_trip_ms.load(std::memory_order_relaxed);
  const std::int64_t settle = g_cluster_settle_ms.load(std::memory_order_relaxed);
  w.Family("orvex_cluster_round_trip_seconds", "gauge",
           "The longest round trip to another server of the cluster heard lately (0: none measured yet).");
  w.PlainMillis("orvex_cluster_round_trip_seconds", std::max<std::int64_t>(rtt, 0));
  w.Family("orvex_cluster_settle_seconds", "gauge",
           "How long a seek that found nobody right after its device announced itself waits to be asked again: "
           "settle_ms, or the longest round trip when that is longer.");
  w.PlainMillis("orvex_cluster_settle_seconds", std::max<std::int64_t>(settle, 0));
}

// The cluster's series, only when one is configured. The engine is one for
// both transports: its series carry no transport label.
void WriteCluster(Writer& w) {
  // Loaded once, so that the value tested here is the value written below; a second load could
  // differ from the one that passed the test.
  const int engine = g_cluster_engine.load(std::memory_order_relaxed);
  if (engine < 0) return;
  w.Family("orvex_cluster_engine_up", "gauge", "1 while the connection to the cluster's engine is up, else 0.");
  w.Plain("orvex_cluster_engine_up", static_cast<unsigned long long>(engine));
  w.Family("orvex_cluster_engine_losses_total", "counter", "Times the connection to the cluster's engine was lost.");
  w.Plain("orvex_cluster_engine_losses_total", g_cluster_engine_losses.load(std::memory_order_relaxed));
  WriteClusterDistance(w);
  // A reading of its own, taken after the one WriteCounters was given, so the cluster counters can
  // be slightly newer than the others on the same page.
  const Totals t = ReadTotals();
  WritePerTransport(w, "orvex_cluster_seeks_total", "Seeks sent to the other servers for a device without a partner here.",
                    t.cluster_seeks);
  WritePerTransport(w, "orvex_cluster_seeks_unanswered_total", "Seeks that found no partner on another server.",
                    t.cluster_seeks_unanswered);
  WritePerTransport(w, "orvex_cluster_pairings_total", "Pairs formed with a device on another server by our seeks.",
                    t.cluster_pairings);
  WritePerTransport(w, "orvex_cluster_messages_sent_total", "Messages sent to the other servers.", t.cluster_messages_out);
  WritePerTransport(w, "orvex_cluster_bytes_sent_total", "Bytes of the messages sent to the other servers.",
                    t.cluster_bytes_out);
  WritePerTransport(w, "orvex_cluster_messages_received_total", "Messages received from the other servers.",
                    t.cluster_messages_in);
  WritePerTransport(w, "orvex_cluster_relayed_bytes_total",
                    "Bytes relayed from a device here to its partner on another server.", t.cluster_relayed_bytes);
  w.Family("orvex_cluster_relay_dropped_total", "counter",
           "Datagrams not relayed to a partner on another server: its server's window was used up, or the queue "
           "toward the engine was past its budget.");
  // TCP gets no sample here, because the family counts datagrams; a TCP device is held back
  // instead, which orvex_cluster_held_total counts.
  w.Sample("orvex_cluster_relay_dropped_total", kUdp, t.cluster_relay_dropped[kUdp]);
  WriteClusterSafety(w, t);
}

}  // namespace

// The figures every Prometheus client library exports, and which build this is.
void WriteProcess(Writer& w) {
  S_ProcessStats p;
  // When the statistics cannot be read, their families are left out instead of being shown as
  // zeros, which would look like real measurements. The build line below does not depend on them.
  if (ReadProcessStats(p)) {
    w.Family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    w.PlainReal("process_cpu_seconds_total", p.cpu_seconds);
    w.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    w.Plain("process_resident_memory_bytes", static_cast<unsigned long long>(p.resident_bytes));
    w.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    w.Plain("process_virtual_memory_bytes", static_cast<unsigned long long>(p.virtual_bytes));
    w.Family("process_open_fds", "gauge", "Number of open file descriptors.");
    w.Plain("process_open_fds", static_cast<unsigned long long>(p.open_fds));
    w.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    w.Plain("process_max_fds", static_cast<unsigned long long>(p.max_fds));
    w.Family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    w.PlainReal("process_start_time_seconds", p.start_time_seconds);
  }
  // The value is a constant 1; the information is in the labels, which other series can be joined
  // with in a query.
  w.Family("orvex_build_info", "gauge", "1, labelled with the version and commit this orvex_server was built from.");
  w.Labelled("orvex_build_info", std::string("version=\"") + BuildVersion() + "\",commit=\"" + BuildCommit() + "\"", 1);
}

// Keeps nothing between calls. The gauges, the counters and the cluster figures are read one after
// another, so sums across them may be off by whatever happened in between.
std::string RenderText(const Sources& sources) {
  Writer w;
  WriteGauges(w, sources);
  WriteCounters(w, ReadTotals());
  WriteCluster(w);
  WriteProcess(w);
  return w.Take();
}

bool StartEndpoint(const std::optional<S_ListenAddress>& where, const Sources& sources) {
  // No address configured is a success, because main ends the process on false.
  if (!where) return true;
  const std::string shown = DisplayAddress(*where);
  auto server = std::make_unique<ScrapeServer>();
  if (!server->Listen(where->m_host, where->m_port)) {
    // Taken straight after Listen, before the printing and logging below can change errno.
    const std::string why = std::strerror(errno);
    // Said on standard error as well as in the log, since the log writes nothing when it is turned
    // off by option.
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
  const S_Pages pages{[sources] { return RenderText(sources); }, [] { return g_serving.load(); }};
  // The thread takes over the server by release(), and no one deletes it afterwards. The callbacks
  // are copied in, but the sources inside them are plain pointers, so the services must live as
  // long as the process; main.cpp never destroys its listeners.
  std::thread([serving = server.release(), pages] { serving->Serve(pages); })
      .detach();
  ORVEX_LOG("info: metrics endpoint: http://%s/metrics", shown.c_str());
  return true;
}

}  // namespace metrics
