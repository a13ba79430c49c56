// A NATS engine (Debian's nats-server) as a child process of the test, on
// loopback ports reserved for it, with its monitoring port for looking at
// connections; and several of them routed into one engine cluster, its routes
// across a distance when asked.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/delay_line.h"
#include "support/support.h"

namespace testsupport {

// A loopback port the kernel picked, out of everyone else's reach for as long
// as this object lives: a socket bound to it with SO_REUSEADDR that never
// listens. Tests running beside this one cannot take it (FreePort() hands out
// no port of the kernel's range, the kernel picks no bound port for another
// bind or an outgoing connection, a bind without SO_REUSEADDR fails), but an
// engine that listens with SO_REUSEADDR, as nats-server does, can: at its
// first start and at every start after a kill, the port is still there.
class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(ReservedPort&& other) noexcept;
  ReservedPort& operator=(ReservedPort&&) = delete;
  ReservedPort(const ReservedPort&) = delete;
  // 0 when no port could be had.
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A test CA and two server certificates it signed, made with the openssl
// command line: one for 127.0.0.1 and localhost, one only for kOtherName.
class TestCertificates {
 public:
  static constexpr const char* kOtherName = "wrong.example";

  TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  // Whether openssl made them all.
  bool ok() const { return ok_; }
  std::string ca_file() const { return dir_.file("ca.pem"); }
  // The loopback pair, or with `other_name` the pair for kOtherName.
  std::string cert_file(bool other_name) const { return dir_.file(Stem(other_name) + ".pem"); }
  std::string key_file(bool other_name) const { return dir_.file(Stem(other_name) + ".key"); }

 private:
  static std::string Stem(bool other_name) { return other_name ? "other" : "loopback"; }
  bool Make();
  bool MakeServer(bool other_name, const std::string& subject_alt_name);

  TempDir dir_;
  bool ok_ = false;
};

class NatsProcess {
 public:
  enum class Tls {
    kOff,        // plain nats://
    kLoopback,   // TLS only, with a certificate for 127.0.0.1 and localhost
    kOtherName,  // TLS only, with a certificate valid only for TestCertificates::kOtherName
  };
  struct Options {
    // Configuration text added as it is, e.g. an `authorization {...}` block.
    std::string config;
    Tls tls = Tls::kOff;
    // The certificates to serve with TLS; when empty the process makes its own.
    std::shared_ptr<const TestCertificates> certificates;
  };

  NatsProcess();
  explicit NatsProcess(const Options& options);
  ~NatsProcess();  // kills the engine if it still runs, frozen or not
  NatsProcess(const NatsProcess&) = delete;
  NatsProcess& operator=(const NatsProcess&) = delete;

  // Whether nats-server is installed here.
  static bool Available();

  // Starts on the ports reserved at construction (again after Kill) and waits
  // until it accepts clients. False when it did not within `timeout`; it then
  // writes why, with its log, to standard error.
  bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // SIGKILL, then waits for it; a frozen engine too.
  void Kill();
  bool Running();
  // SIGSTOP: the engine keeps its sockets but answers nothing until Thaw (SIGCONT).
  void Freeze();
  void Thaw();

  std::uint16_t port() const { return port_.port(); }
  std::uint16_t monitor_port() const { return monitor_port_.port(); }
  pid_t pid() const { return pid_; }
  // nats://127.0.0.1:port, or tls://127.0.0.1:port when serving TLS.
  std::string url() const;
  // The CA that signed the served certificate; empty without TLS.
  std::string ca_file() const;
  // The engine's own log.
  std::string Log() const { return ReadFile(dir_.file("nats.log")); }
  // "running", "not started", or how it ended; then its log and what it wrote
  // besides (a configuration it refused, for one): for a failing test's output.
  std::string State();
  std::string Report();

  // Client connections the engine holds now (its monitoring endpoint), or -1.
  int ClientCount();
  // Subscriptions the engine holds now, those of routed nodes included, or -1.
  int SubscriptionCount();
  // Routes to other nodes of its cluster, or -1.
  int RouteCount();
  // Subscriptions to `subject` as written (a wildcard stands for itself, it
  // is not matched) that the engine knows of now: its own clients' and those
  // the nodes routed to it told it of. Above 0 once a subscriber's interest
  // has reached this node; -1 without an answer.
  int InterestIn(const std::string& subject);

 private:
  long Monitor(const std::string& path, const std::string& field);
  std::string MonitorBody(const std::string& path);
  static long Field(const std::string& body, const std::string& field);
  // What keeps it from starting at all, or null.
  const char* Unstartable(const std::string& binary) const;
  bool WaitReady(int ready_lines, std::chrono::milliseconds timeout);
  std::string Config() const;
  std::string TlsConfig() const;

  TempDir dir_;
  Options options_;
  ReservedPort port_;
  ReservedPort monitor_port_;
  pid_t pid_ = -1;
  int ended_status_ = -1;  // waitpid's status of the last run once reaped
  bool frozen_ = false;    // a second SIGSTOP would bring no stop to wait for
};

// Nodes of one engine cluster on loopback, routed to each other, each a
// NatsProcess with the same options (and, with TLS, the same certificates).
// By default nodes do not tell clients of each other (no_advertise): a client
// knows only the URLs it is given, so a refused or lost node never silently
// becomes another one. With kNodes they do, as a deployed engine does: a
// client given one node learns the others and goes there when it is lost.
//
// With a `route_delay`, every route crosses a DelayLine with that one-way
// delay: each node's route listener has its own line in front of it, the
// other nodes are given the line's address, and the node advertises it as its
// route address, so that routes learnt by gossip cross it too. A route between
// two nodes crosses one line: the delay between them is `route_delay` each
// way. Clients still reach the nodes directly.
class NatsCluster {
 public:
  enum class Advertise { kNone, kNodes };
  explicit NatsCluster(int size = 3, const NatsProcess::Options& options = {}, Advertise advertise = Advertise::kNone,
                       std::chrono::milliseconds route_delay = std::chrono::milliseconds(0));

  // Starts every node and waits until the routes are whole. False when a
  // node did not start or the routes were not whole within `timeout`; it
  // then writes which, with every node's route count and log, to standard error.
  bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Starts node `i` again on its ports and waits until the routes are whole.
  bool Start(int i, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Kill(int i) { nodes_[i]->Kill(); }
  // Every node has a route to every other one.
  bool RoutesWhole();
  bool WaitRoutesWhole(std::chrono::milliseconds timeout);
  // Each node's state, route count and log.
  std::string Report();

  int size() const { return static_cast<int>(nodes_.size()); }
  NatsProcess& node(int i) { return *nodes_[i]; }
  std::string url(int i) const { return nodes_[i]->url(); }
  // Every node's client URL, joined with ",".
  std::string urls() const;
  std::string ca_file() const { return nodes_[0]->ca_file(); }
  std::chrono::milliseconds route_delay() const { return route_delay_; }
  // The delay line in front of node `i`'s route listener; null without a route delay.
  const DelayLine* route_line(int i) const { return route_lines_.empty() ? nullptr : route_lines_[i].get(); }

 private:
  // Where the other nodes reach node `i`'s routes: its listener, or its delay line.
  std::uint16_t RouteAddress(int i) const;
  std::string ClusterConfig(int self, Advertise advertise) const;
  bool RoutesWholeOrSay(std::chrono::milliseconds timeout);
  // Write what failed to standard error (the report with it); false.
  bool Say(const std::string& what);
  bool NodeDidNotStart(int i);

  const std::chrono::milliseconds route_delay_;
  std::vector<ReservedPort> route_ports_;
  std::vector<std::unique_ptr<DelayLine>> route_lines_;
  std::vector<std::unique_ptr<NatsProcess>> nodes_;  // last: the nodes end before their ports and lines
};

}  // namespace testsupport
