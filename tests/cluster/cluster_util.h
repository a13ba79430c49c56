// The cluster tests' pieces: an engine, servers that join it, their metrics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "../probe/probe_util.h"
#include "support/nats_process.h"
#include "support/device_client.h"
#include "support/device_frames.h"
#include "support/support.h"

namespace clustertest {

using namespace std::chrono_literals;

// config.json for a server on loopback with its metrics endpoint and three
// servers in its list (127.0.0.1 to .3, as every server of a cluster lists them); `cluster`
// is the JSON value of "cluster", or empty for none.
std::string Config(std::uint16_t metrics_port, const std::string& cluster);
// What lets a server join the tests' engines, which have no users unless a
// test gives them some.
inline constexpr char kOpenEngine[] = R"("allow_unauthenticated_engine": true)";
// The "cluster" value naming `url` and `name`, with more members (JSON text):
// by default the setting that lets it join an engine without users.
std::string ClusterValue(const std::string& url, const std::string& name, const std::string& more = kOpenEngine);

// One orvex_server with its own config.json and metrics port.
struct Server {
  std::unique_ptr<testsupport::ServerProcess> process;
  std::uint16_t metrics_port = 0;
  std::uint16_t port() const { return process->tcp_port(); }
};
// Started on free ports with `cluster` (may be empty); null when it did not serve.
std::unique_ptr<Server> StartServer(const std::string& cluster);

// GET /metrics: every sample line as "name{labels}" -> value; empty without an answer.
using probetest::Scrape;
// The value of one series, or -1 when it is not there.
double Sample(std::uint16_t port, const std::string& series);

}  // namespace clustertest

namespace clustertest {

// Two servers on one engine, both connected to it.
struct Pair {
  testsupport::NatsProcess engine;
  std::unique_ptr<Server> a, b;
  // Starts the engine and the two servers; false when any did not come up.
  bool Start();
};

enum class Transport { kTcp, kUdp };
const char* Name(Transport t);

// A device over either transport: frames in, frames out, every wait bounded.
class Device {
 public:
  Device(Transport transport, std::uint16_t port);
  bool ok() const { return ok_; }
  bool Send(const testsupport::Bytes& bytes);
  // The next frame from the service, or false after `timeout`.
  bool Frame(testsupport::Bytes& frame, std::chrono::milliseconds timeout = 5s);
  // The status of the next frame, or -1 when none came (or it was no status frame).
  int Status(std::chrono::milliseconds timeout = 5s);
  // Exactly `n` raw bytes (TCP), as a relay delivers them.
  bool Raw(std::size_t n, testsupport::Bytes& out, std::chrono::milliseconds timeout = 5s);
  // True when no frame comes within `wait`.
  bool Quiet(std::chrono::milliseconds wait);
  int fd() const;
  // The port the service sees this device come from.
  std::uint16_t LocalPort() const;
  void Close();

 private:
  Transport transport_;
  testsupport::TcpDeviceClient tcp_;
  testsupport::UdpDeviceClient udp_;
  bool ok_ = false;
};

// Identities: a per-test series, distinct between devices.
testsupport::Mac MacOf(std::uint8_t kind, std::uint16_t n);

// Pattern streams through a relay: both directions differ, and a byte out of
// place, lost or doubled shows.
std::uint8_t PatternByte(std::size_t at, std::uint8_t seed);
testsupport::Bytes PatternBlock(std::size_t from, std::size_t n, std::uint8_t seed);
// Writes `total` bytes of the pattern in blocks, counting what the socket took.
void WritePattern(Device& device, std::size_t total, std::uint8_t seed, std::atomic<std::size_t>& written);
// What a device read of a pattern stream: how much, whether every byte was
// the pattern's, and whether a "device disconnected" frame followed it (the
// pair ended and the device was told).
struct S_Received {
  std::size_t bytes = 0;
  bool intact = true;
  bool told = false;
};
// Reads until `total` bytes of the pattern, the status frame after the
// pattern, a byte that is neither, or `limit`.
S_Received ReadPatternOrTold(Device& device, std::size_t total, std::uint8_t seed, std::chrono::milliseconds limit);
// Datagram `n` of a numbered series: its number first, then pattern bytes, of a size that varies.
testsupport::Bytes PatternDatagram(std::uint32_t n, std::uint8_t seed);

// How soon a device must hear that its pair ended when a message about it
// was lost; the sanitizers slow every step.
#ifdef ORVEX_SANITIZER_BUILD
inline constexpr auto kToldWithin = 4s;
#else
inline constexpr auto kToldWithin = 2s;
#endif

// A device that keeps sending 100 bytes every 10 ms (about 10 kB/s) from
// its construction until its destruction (10 s at most).
class SteadySender {
 public:
  explicit SteadySender(Device& device);
  ~SteadySender();
  SteadySender(const SteadySender&) = delete;
  SteadySender& operator=(const SteadySender&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// `pairs` TCP pairs configure at the same moment, each x on server `a` and
// its y on `b` (identities of the series from `series`): every device ends
// paired, having heard "device connect" last.
void ExpectAllPairAtOnce(const Server& a, const Server& b, int pairs, std::uint16_t series);

// The engine users a cluster is shipped with (deploy/nats/orvex-users.conf,
// servers "eu-1", "us-1" and "ap-1"), with `passwords` (the text of an
// orvex-passwords.conf) where it includes that file: by default each
// server's TestPassword.
std::string ShippedUsers(const std::string& passwords);
std::string ShippedUsers();
std::string TestPassword(const std::string& server);

}  // namespace clustertest
