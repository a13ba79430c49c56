// The metrics endpoint of the running service: off unless configured, the
// counts after a scripted pairing, and "metrics_listen" errors at start-up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <httplib.h>

#include <ctime>
#include <functional>
#include <map>
#include <string>

#include "probe_util.h"
#include "net/udp_server.h"
#include "protocol/deployment.h"
#include "support/device_client.h"
#include "support/device_frames.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
using probetest::Scrape;
using testsupport::Bytes;
using probetest::WithoutConfig;
using testsupport::ServerProcess;
using testsupport::TcpDeviceClient;

using Samples = std::map<std::string, double>;

// These keys have to match the served text character for character, label order included, because
// Scrape uses everything before the value as the map key.
std::string Tcp(const std::string& name) { return name + "{transport=\"tcp\"}"; }
std::string Udp(const std::string& name) { return name + "{transport=\"udp\"}"; }
std::string Command(const char* transport, const char* command) {
  return std::string("orvex_commands_total{transport=\"") + transport + "\",command=\"" + command + "\"}";
}

// The growth of one series between two scrapes. A series missing from `before` counts as 0, so one
// that first appears with 5 gives 5; one missing from `after` fails the test but lets it run on.
double Delta(const Samples& after, const Samples& before, const std::string& key) {
  auto a = after.find(key);
  auto b = before.find(key);
  EXPECT_NE(a, after.end()) << key;
  return (a == after.end() ? 0 : a->second) - (b == before.end() ? 0 : b->second);
}

// A service on free ports whose config.json turns the endpoint on.
class MetricsService {
 public:
  explicit MetricsService(const std::string& extra_members = "")
      : server_(WithoutConfig()) {
    // Asks again while no port came back; 0 would be refused by the service as a metrics port.
    do metrics_port_ = testsupport::FreePort();
    while (metrics_port_ == 0);
    // The file has to be in place before Start, since the endpoint is set up as the service
    // starts.
    testsupport::WriteFile(server_.dir() + "/config.json",
                           probetest::ConfigWithMetrics(metrics_port_, extra_members));
  }
  // Starts the service and waits until the connections that saw both sides
  // serve have been counted as accepted and closed: counts after that are
  // the test's own.
  bool Start() {
    // Nothing holds the metrics port while the servers' ports are being picked, so the TCP server
    // may land on the same number. Start gives up in that case.
    if (!server_.StartOnFreePorts({"-l", "0"}) || server_.tcp_port() == metrics_port_) return false;
    if (!testsupport::WaitUdpServing(server_.udp_port(), 20s)) return false;
    // At least one accepted connection is required, because a scrape taken before the first one
    // would also show closed equal to accepted, 0 and 0. Each count() comes before its at(), which
    // throws on a missing series.
    auto settled = [](const Samples& s, const std::string& transport) {
      const std::string open = "orvex_connections{transport=\"" + transport + "\"}";
      const std::string accepted = "orvex_connections_accepted_total{transport=\"" + transport + "\"}";
      const std::string closed = "orvex_connections_closed_total{transport=\"" + transport + "\"}";
      return s.count(open) && s.at(open) == 0 && s.count(accepted) && s.at(accepted) >= 1 && s.count(closed) &&
             s.at(closed) == s.at(accepted);
    };
    Samples s;
    return WaitFor([&](const Samples& s) { return settled(s, "tcp") && settled(s, "udp"); }, s);
  }
  ServerProcess& server() { return server_; }
  std::uint16_t metrics_port() const { return metrics_port_; }
  // The qualified name is needed: a plain Scrape in here would mean this member and call itself.
  Samples Scrape() const { return probetest::Scrape(metrics_port_); }
  // Waits until `done` holds for a fresh scrape.
  bool WaitFor(const std::function<bool(const Samples&)>& done, Samples& last) {
    // `last` is assigned before the check, so it holds the newest scrape even after a timeout. It
    // may be empty when the endpoint did not answer, which is why the conditions test count()
    // first.
    return testsupport::WaitUntil([&] { return done(last = Scrape()); }, 10s);
  }

 private:
  ServerProcess server_;
  std::uint16_t metrics_port_ = 0;
};

// Takes two devices through configuration, address exchange, bridge and relay, then lets them
// leave one by one. Gauges are compared with plain numbers because Start left no connection open;
// counters are compared as growth since `before`, because the start-up connections have already
// raised them.
TEST(Metrics, ScriptedTcpPairingShowsInTheCounts) {
  MetricsService service;
  ASSERT_TRUE(service.Start()) << service.server().Stderr();
  const Samples before = service.Scrape();
  ASSERT_FALSE(before.empty()) << "no answer from the metrics endpoint";
  EXPECT_EQ(before.at(Tcp("orvex_devices_paired")), 0);

  const testsupport::Mac mac_a = {2, 0, 0, 0, 0, 0xA};
  const testsupport::Mac mac_b = {2, 0, 0, 0, 0, 0xB};
  TcpDeviceClient a, b;
  ASSERT_TRUE(a.Connect(service.server().tcp_port()));
  ASSERT_TRUE(b.Connect(service.server().tcp_port()));
  Bytes frame;
  // Each reply is read before the next send, which fixes the order: A is registered without a
  // partner, then B completes the pair. That gives two config commands but one pairing.
  ASSERT_TRUE(a.Send(testsupport::ConfigFrame(mac_a, mac_b)));
  ASSERT_TRUE(a.ReadFrame(frame));  // status 0: no partner yet
  ASSERT_TRUE(b.Send(testsupport::ConfigFrame(mac_b, mac_a)));
  ASSERT_TRUE(b.ReadFrame(frame));
  ASSERT_TRUE(a.ReadFrame(frame));  // status 1 for both
  // One request from B brings a frame to both sides. Both are read here, or the status check after
  // the bridge would get this frame instead.
  ASSERT_TRUE(b.Send(testsupport::IpPortTag()));
  ASSERT_TRUE(b.ReadFrame(frame));
  ASSERT_TRUE(a.ReadFrame(frame));
  // A frame enciphered with another key is dropped and counted.
  ASSERT_TRUE(a.Send(testsupport::LanippFrame("192.0.2.1", 1, deployment::kDefaultFrameKey ^ 1)));
  // Sent right behind the dropped frame on the same connection. Status 2 as A's very next frame
  // shows that the bad frame got no answer and that the stream stayed in step after it.
  ASSERT_TRUE(a.Send(testsupport::BridgeTag()));
  ASSERT_TRUE(a.ReadFrame(frame));
  ASSERT_EQ(testsupport::ParseStatusFrame(frame), 2);
  // B's own bridge frame must be taken out first, since ReadExact below accepts the next 1000
  // bytes whatever they are.
  ASSERT_TRUE(b.ReadFrame(frame));
  const Bytes payload(1000, 0x5A);
  ASSERT_TRUE(a.Send(payload));
  Bytes got;
  ASSERT_TRUE(b.ReadExact(payload.size(), got));

  // The relayed bytes are counted once the send is queued, which may be just after B read them.
  Samples during;
  ASSERT_TRUE(service.WaitFor(
      [&](const Samples& s) {
        // The wait accepts 1000 or more so that it ends on an overcount too; the exact check below
        // then reports it.
        return s.count(Tcp("orvex_relayed_bytes_total")) &&
               s.at(Tcp("orvex_relayed_bytes_total")) >= before.at(Tcp("orvex_relayed_bytes_total")) + 1000;
      },
      during));
  EXPECT_EQ(during.at(Tcp("orvex_connections")), 2);
  EXPECT_EQ(during.at(Tcp("orvex_devices_configured")), 2);
  EXPECT_EQ(during.at(Tcp("orvex_devices_paired")), 2);
  EXPECT_EQ(during.at(Tcp("orvex_devices_relaying")), 2);
  EXPECT_EQ(during.at(Udp("orvex_connections")), 0);
  EXPECT_EQ(Delta(during, before, Tcp("orvex_connections_accepted_total")), 2);
  // A pairing is counted once per pair, while the gauges above count devices: 1 here, 2 there.
  EXPECT_EQ(Delta(during, before, Tcp("orvex_pairings_total")), 1);
  EXPECT_EQ(Delta(during, before, Command("tcp", "config")), 2);
  EXPECT_EQ(Delta(during, before, Command("tcp", "ipport")), 1);
  EXPECT_EQ(Delta(during, before, Command("tcp", "bridge")), 1);
  // The frame with the wrong key must not count as a command. It shows up in the checksum failures
  // on the next line instead.
  EXPECT_EQ(Delta(during, before, Command("tcp", "lanipp")), 0);
  EXPECT_EQ(Delta(during, before, "orvex_checksum_failures_total{transport=\"tcp\",frame=\"lanipp\"}"), 1);
  // Exactly the payload: the command and status frames exchanged earlier are not counted as
  // relayed.
  EXPECT_EQ(Delta(during, before, Tcp("orvex_relayed_bytes_total")), 1000);
  EXPECT_EQ(Delta(during, before, Tcp("orvex_send_errors_total")), 0);
  EXPECT_EQ(Delta(during, before, Udp("orvex_pairings_total")), 0);

  // B leaves: A is unpaired; then A leaves too.
  b.Close();
  Samples after_b;
  // The server notices the close in its own time, so the test polls for it. The checks that follow
  // read the same scrape that showed one connection left.
  EXPECT_TRUE(service.WaitFor([](const Samples& s) { return s.count(Tcp("orvex_connections")) &&
                                                        s.at(Tcp("orvex_connections")) == 1; },
                              after_b));
  // A keeps its configuration when its partner goes; only the pairing and the relaying end.
  EXPECT_EQ(after_b.at(Tcp("orvex_devices_configured")), 1);
  EXPECT_EQ(after_b.at(Tcp("orvex_devices_paired")), 0);
  EXPECT_EQ(after_b.at(Tcp("orvex_devices_relaying")), 0);
  a.Close();
  Samples after;
  // The last close has to clear A's record as well, so the configured gauge is expected at 0 in
  // this scrape.
  EXPECT_TRUE(service.WaitFor([](const Samples& s) { return s.count(Tcp("orvex_connections")) &&
                                                        s.at(Tcp("orvex_connections")) == 0; },
                              after));
  EXPECT_EQ(Delta(after, before, Tcp("orvex_connections_closed_total")), 2);
  EXPECT_EQ(after.at(Tcp("orvex_devices_configured")), 0);
}

// The same course over UDP without the address exchange. Each Receive takes one datagram, so every
// expected reply needs a Receive of its own before the payload can be compared.
TEST(Metrics, ScriptedUdpPairingShowsInTheGauges) {
  MetricsService service;
  ASSERT_TRUE(service.Start()) << service.server().Stderr();
  const Samples before = service.Scrape();
  ASSERT_FALSE(before.empty());

  const testsupport::Mac mac_a = {2, 0, 0, 0, 1, 0xA};
  const testsupport::Mac mac_b = {2, 0, 0, 0, 1, 0xB};
  testsupport::UdpDeviceClient a, b;
  ASSERT_TRUE(a.Open(service.server().udp_port()));
  ASSERT_TRUE(b.Open(service.server().udp_port()));
  Bytes datagram;
  ASSERT_TRUE(a.Send(testsupport::ConfigFrame(mac_a, mac_b)));
  ASSERT_TRUE(a.Receive(datagram));  // status 0
  ASSERT_TRUE(b.Send(testsupport::ConfigFrame(mac_b, mac_a)));
  ASSERT_TRUE(b.Receive(datagram));
  ASSERT_TRUE(a.Receive(datagram));  // status 1 for both
  ASSERT_TRUE(a.Send(testsupport::BridgeTag()));
  ASSERT_TRUE(a.Receive(datagram));
  ASSERT_EQ(testsupport::ParseStatusFrame(datagram), 2);
  ASSERT_TRUE(b.Receive(datagram));
  const Bytes payload(300, 0x33);
  // One payload of 300 bytes has to raise the byte count by 300 and the datagram count by 1.
  ASSERT_TRUE(a.Send(payload));
  ASSERT_TRUE(b.Receive(datagram));
  ASSERT_EQ(datagram, payload);

  Samples during;
  ASSERT_TRUE(service.WaitFor(
      [&](const Samples& s) {
        // Waits on the datagram count; the byte count is then read from the same scrape.
        return s.count(Udp("orvex_relayed_datagrams_total")) &&
               s.at(Udp("orvex_relayed_datagrams_total")) >= before.at(Udp("orvex_relayed_datagrams_total")) + 1;
      },
      during));
  EXPECT_EQ(during.at(Udp("orvex_connections")), 2);
  EXPECT_EQ(during.at(Udp("orvex_devices_configured")), 2);
  EXPECT_EQ(during.at(Udp("orvex_devices_paired")), 2);
  EXPECT_EQ(during.at(Udp("orvex_devices_relaying")), 2);
  // The TCP gauge stays at 0, which shows that the two transports are counted apart.
  EXPECT_EQ(during.at(Tcp("orvex_devices_configured")), 0);
  EXPECT_EQ(Delta(during, before, Udp("orvex_connections_accepted_total")), 2);
  EXPECT_EQ(Delta(during, before, Udp("orvex_pairings_total")), 1);
  EXPECT_EQ(Delta(during, before, Command("udp", "config")), 2);
  EXPECT_EQ(Delta(during, before, Command("udp", "bridge")), 1);
  EXPECT_EQ(Delta(during, before, Udp("orvex_relayed_bytes_total")), 300);
  EXPECT_EQ(Delta(during, before, Udp("orvex_relayed_datagrams_total")), 1);

  // Both say goodbye: the connections and their records go at once.
  const Bytes goodbye(s_szUdpCloseNotify, s_szUdpCloseNotify + sizeof(s_szUdpCloseNotify));
  // Closing a UDP socket sends nothing to the peer, so the server learns of the end only from this
  // datagram. Each side has to send its own.
  ASSERT_TRUE(a.Send(goodbye));
  ASSERT_TRUE(b.Send(goodbye));
  Samples after;
  EXPECT_TRUE(service.WaitFor([](const Samples& s) { return s.count(Udp("orvex_connections")) &&
                                                        s.at(Udp("orvex_connections")) == 0; },
                              after));
  EXPECT_EQ(Delta(after, before, Udp("orvex_connections_closed_total")), 2);
  EXPECT_EQ(after.at(Udp("orvex_devices_configured")), 0);
  EXPECT_EQ(after.at(Udp("orvex_devices_paired")), 0);
}

TEST(Metrics, ProbePairShowsOnBothTransports) {
  MetricsService service;
  ASSERT_TRUE(service.Start()) << service.server().Stderr();
  const Samples before = service.Scrape();
  ASSERT_FALSE(before.empty());
  // Only the TCP address is passed, yet the counts of both transports are expected to move.
  auto run = probetest::RunProbe({"pair", "127.0.0.1:" + std::to_string(service.server().tcp_port())});
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  // The probe says goodbye on UDP, so its connections close at once too.
  Samples after;
  // Both transports must be back at 0 connections, or the closed totals below could be read too
  // early.
  EXPECT_TRUE(service.WaitFor([](const Samples& s) { return s.count(Udp("orvex_connections")) &&
                                                        s.at(Udp("orvex_connections")) == 0 &&
                                                        s.at(Tcp("orvex_connections")) == 0; },
                              after));
  for (const char* transport : {"tcp", "udp"}) {
    SCOPED_TRACE(transport);
    const std::string t = std::string("{transport=\"") + transport + "\"}";
    EXPECT_EQ(Delta(after, before, "orvex_pairings_total" + t), 1);
    // 512 bytes on each transport; on UDP they travel in the 2 datagrams checked after the loop.
    EXPECT_EQ(Delta(after, before, "orvex_relayed_bytes_total" + t), 512);
    EXPECT_EQ(Delta(after, before, Command(transport, "bridge")), 1);
    EXPECT_EQ(Delta(after, before, Command(transport, "lanipp")), 2);
    // A lower bound, unlike the exact counts above: the paired devices account for two
    // connections, and any further one the probe opens is allowed.
    EXPECT_GE(Delta(after, before, "orvex_connections_closed_total" + t), 2);
  }
  EXPECT_EQ(Delta(after, before, Udp("orvex_relayed_datagrams_total")), 2);
}

// The figures every exporter has, which build runs, and a health check that
// answers 200 once both servers serve.
TEST(Metrics, ProcessSeriesBuildAndHealth) {
  MetricsService service;
  ASSERT_TRUE(service.Start());
  const Samples s = service.Scrape();
  // These series carry no labels, so the bare name is the whole map key.
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
                           "process_open_fds", "process_max_fds", "process_start_time_seconds"}) {
    EXPECT_EQ(s.count(name), 1u) << name;
  }
  // More than 1 MiB, which also catches a wrong unit: 8 MiB given in KiB would read 8192 and fail.
  EXPECT_GT(s.at("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(s.at("process_max_fds"), s.at("process_open_fds"));
  EXPECT_GT(s.at("process_open_fds"), 3) << "the listening sockets at least";
  const double now = static_cast<double>(std::time(nullptr));
  // The value is in seconds since the epoch. The 120 seconds leave room for a slow start, while a
  // time counted from boot would be far off.
  EXPECT_NEAR(s.at("process_start_time_seconds"), now, 120);
  bool build_info = false;
  for (const auto& [series, value] : s) {
    // Version and commit differ from build to build, so only the start of the series and the
    // presence of the second label are checked. rfind with position 0 matches at the beginning
    // only.
    if (series.rfind("orvex_build_info{version=\"", 0) == 0 && series.find(",commit=\"") != std::string::npos) {
      build_info = value == 1;
    }
  }
  EXPECT_TRUE(build_info);
  // The servers answer a moment before the service counts itself as serving.
  httplib::Client client("127.0.0.1", service.metrics_port());
  int status = 0;
  std::string body;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        const auto health = client.Get("/healthz");
        // Without an answer, status and body keep what the last answer gave, and the polling goes
        // on.
        if (health) status = health->status, body = health->body;
        return status == 200;
      },
      10s));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "serving\n");
}

TEST(Metrics, OffUnlessConfigured) {
  ServerProcess server;  // the shipped config.json has no "metrics_listen"
  ASSERT_TRUE(server.StartOnFreePorts({}));
  // Waits for a known line first, because a search in a log that is still empty would find nothing
  // and prove nothing.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return server.Log().find("info: TCP KeepAlive") != std::string::npos; }, 5s));
  EXPECT_EQ(server.Log().find("metrics endpoint"), std::string::npos) << server.Log();
}

TEST(Metrics, UnusableMetricsListenEndsStartWithStatus1) {
  // A port that another socket holds: the endpoint cannot bind it.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at 0, so the kernel picks a free one at bind, and getsockname then tells
  // which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof(addr);
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  struct Case {
    // Pasted into the file as it is, so a string brings its own quotes. The bare 9336 is a number
    // and fails on its type.
    std::string value;  // JSON text of "metrics_listen"
    const char* message;
  };
  // The cases go from the type through the address to the port, where 65536 is one more than 16
  // bits hold. The last value is well formed and fails only when the service tries to listen.
  const Case cases[] = {
      {"9336", "\"metrics_listen\" is not a string"},
      {"\"127.0.0.1\"", "\"metrics_listen\" has no \":port\""},
      {"\"localhost:9336\"", "does not start with a numeric address"},
      {"\"::1:9336\"", "does not start with a numeric address"},
      {"\"127.0.0.1:0\"", "does not end with a port 1..65535"},
      {"\"127.0.0.1:65536\"", "does not end with a port 1..65535"},
      {"\"127.0.0.1:\"", "does not end with a port 1..65535"},
      {"\"" + taken + "\"", "the metrics endpoint cannot listen on "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ServerProcess server(WithoutConfig());
    testsupport::WriteFile(server.dir() + "/config.json", "{\"metrics_listen\": " + c.value + "}");
    const std::string port = std::to_string(testsupport::FreePort());
    // One number serves for both options because TCP and UDP ports are separate.
    ASSERT_TRUE(server.Start({"-p", port, "-u", port}));
    // The service has to end by itself with status 1, not run on without the endpoint.
    EXPECT_EQ(server.WaitExit(20s), 1);
    const std::string err = server.Stderr();
    EXPECT_EQ(testsupport::CountLines(err, ""), 1) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // Checked apart from the message, because some of the expected texts do not contain the
    // setting's name.
    EXPECT_NE(err.find("metrics_listen"), std::string::npos) << err;
    // The same text must reach the log as well as stderr.
    EXPECT_NE(server.Log().find(c.message), std::string::npos) << server.Log();
  }
  // Kept open until here because the last case needs the port to be taken.
  close(holder);
}

}  // namespace
