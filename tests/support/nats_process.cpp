/*
 * Runs nats-server as child processes on loopback and joins several into a cluster. Ports are
 * reserved first, because the configuration texts name them; NatsProcess::Start then writes the
 * file, spawns the engine and waits on its log and its monitoring port. Counts come from the
 * monitoring JSON by plain text search, with -1 for no answer. The methods of a process share
 * pid_: Running() and Kill() reap the child and set it to -1, and those that send signals check it
 * first. NatsCluster builds the node configurations around the route addresses, starts the nodes
 * in turn and then polls their route counts.
 */
#include "support/nats_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

namespace testsupport {
namespace {

// nats-server writes this line once it accepts clients.
const char* const kReadyLine = "Server is ready";

std::string Binary() { return InstalledProgram("nats-server"); }

bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Adds quotes but no escapes, so the text must hold no quote or backslash of its own.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string Loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// `text` as the engine writes it in JSON: quoted, with <, > and & escaped.
std::string JsonString(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '<' || c == '>' || c == '&') {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(c));
      quoted += escaped;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

std::string Ending(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  return "ended by signal " + std::to_string(WTERMSIG(status));
}

}  // namespace

ReservedPort::ReservedPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  const int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(addr);
  // Port 0 in addr lets the kernel choose, and getsockname reads the choice back. On any failure
  // port_ stays 0, which Unstartable later reports.
  if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    return;
  port_ = ntohs(addr.sin_port);
}

ReservedPort::~ReservedPort() {
  if (fd_ >= 0) close(fd_);
}

ReservedPort::ReservedPort(ReservedPort&& other) noexcept : fd_(other.fd_), port_(other.port_) {
  // The moved-from object must not close the socket, or the port would be free for others while
  // this one still counts on it.
  other.fd_ = -1;
  other.port_ = 0;
}

TestCertificates::TestCertificates() : ok_(Make()) {}

bool TestCertificates::Make() {
  // The CA comes first, since MakeServer signs with its key; the first failing step leaves ok_
  // false.
  return Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + dir_.file("ca.key") +
             " -out " + ca_file() + " -days 2 -subj /CN=orvex-test-ca") &&
         MakeServer(false, "IP:127.0.0.1,DNS:localhost") && MakeServer(true, std::string("DNS:") + kOtherName);
}

// A key and a certificate for `subject_alt_name`, signed by the CA.
bool TestCertificates::MakeServer(bool other_name, const std::string& subject_alt_name) {
  const std::string stem = dir_.file(Stem(other_name));
  // The names go in through -extfile, as the signing command below takes the extensions from there
  // and the request carries just a CN.
  WriteFile(stem + ".ext", "subjectAltName=" + subject_alt_name + "\n");
  return Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + key_file(other_name) +
             " -out " + stem + ".csr -subj /CN=" + (other_name ? kOtherName : "localhost")) &&
         Run("openssl x509 -req -in " + stem + ".csr -CA " + ca_file() + " -CAkey " + dir_.file("ca.key") +
             " -CAcreateserial -days 2 -extfile " + stem + ".ext -out " + cert_file(other_name));
}

NatsProcess::NatsProcess() : NatsProcess(Options{}) {}

NatsProcess::NatsProcess(const Options& options) : options_(options) {
  // From here on certificates is set whenever TLS is on; ca_file() and TlsConfig() dereference it
  // without a check.
  if (options_.tls != Tls::kOff && !options_.certificates) options_.certificates = std::make_shared<TestCertificates>();
}

NatsProcess::~NatsProcess() { Kill(); }

bool NatsProcess::Available() { return !Binary().empty(); }

std::string NatsProcess::url() const {
  return (options_.tls == Tls::kOff ? "nats://" : "tls://") + Loopback(port());
}

std::string NatsProcess::ca_file() const { return options_.tls == Tls::kOff ? "" : options_.certificates->ca_file(); }

// Call it with no engine running, as pid_ is overwritten. After a timeout the process is left
// alive, for Kill or the destructor to end.
bool NatsProcess::Start(std::chrono::milliseconds timeout) {
  const std::string binary = Binary();
  if (const char* const missing = Unstartable(binary)) {
    std::cerr << "nats-server: " << missing << "\n";
    return false;
  }
  WriteFile(dir_.file("nats.conf"), Config());
  // The log lives on across restarts: this start is ready at one more ready line.
  const int ready = CountLines(Log(), kReadyLine) + 1;
  pid_ = SpawnProgram({binary, "-c", dir_.file("nats.conf")}, dir_.file("nats.out"));
  ended_status_ = -1;
  if (WaitReady(ready, timeout)) return true;
  const std::string why =
      Running() ? "not ready after " + std::to_string(timeout.count()) + " ms" : "ended before it was ready";
  std::cerr << "nats-server for " << url() << ": " << why << "\n" << Report();
  return false;
}

const char* NatsProcess::Unstartable(const std::string& binary) const {
  if (binary.empty()) return "not installed";
  if (options_.certificates && !options_.certificates->ok()) return "the test certificates were not made";
  if (port() == 0 || monitor_port() == 0) return "no port could be reserved";
  return nullptr;
}

// Ready: it said so, its monitoring answers, and it still runs (a listener it
// could not open after the ready line ends it).
bool NatsProcess::WaitReady(int ready_lines, std::chrono::milliseconds timeout) {
  if (pid_ < 0) return false;
  // A dead engine ends the wait early instead of using up the timeout, and the closing Running()
  // turns that into false. The monitoring port is asked only after the ready line has appeared.
  return WaitUntil([&] { return !Running() || (CountLines(Log(), kReadyLine) >= ready_lines && ClientCount() >= 0); },
                   timeout) &&
         Running();
}

std::string NatsProcess::State() {
  // Running() comes first because it reaps an ended child and fills ended_status_; -1 there means
  // no run has been reaped since the last start.
  if (Running()) return frozen_ ? "frozen" : "running";
  return ended_status_ == -1 ? "not started" : Ending(ended_status_);
}

std::string NatsProcess::Report() {
  return "--- nats-server " + url() + " (" + State() + "), its log:\n" + Log() + "--- its output:\n" +
         ReadFile(dir_.file("nats.out")) + "---\n";
}

std::string NatsProcess::Config() const {
  return "listen: " + Loopback(port()) + "\nhttp: " + Loopback(monitor_port()) +
         "\nlog_file: " + Quoted(dir_.file("nats.log")) + "\n" + TlsConfig() + options_.config + "\n";
}

std::string NatsProcess::TlsConfig() const {
  if (options_.tls == Tls::kOff) return {};
  const bool other = options_.tls == Tls::kOtherName;
  return "tls {\n  cert_file: " + Quoted(options_.certificates->cert_file(other)) +
         "\n  key_file: " + Quoted(options_.certificates->key_file(other)) + "\n}\n";
}

void NatsProcess::Kill() {
  // kill() with pid -1 would signal every process the caller may signal, so the guard must stay
  // ahead of it.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);  // ends a stopped process too
  // Blocks until the child is gone, so a following Start finds the ports unused, and keeps the
  // status for State().
  waitpid(pid_, &ended_status_, 0);
  pid_ = -1;
  frozen_ = false;
}

bool NatsProcess::Running() {
  if (pid_ <= 0) return false;
  // 0 means the child has not ended; a frozen one counts as running, since stops are not asked for
  // here.
  if (waitpid(pid_, &ended_status_, WNOHANG) == 0) return true;
  pid_ = -1;  // reaped: its number may belong to someone else now
  frozen_ = false;
  return false;
}

void NatsProcess::Freeze() {
  if (pid_ <= 0 || frozen_) return;
  kill(pid_, SIGSTOP);
  waitpid(pid_, nullptr, WUNTRACED);  // returns once it has stopped
  frozen_ = true;
}

void NatsProcess::Thaw() {
  if (pid_ <= 0 || !frozen_) return;
  kill(pid_, SIGCONT);
  frozen_ = false;
}

// The key is written with no space after its colon because MonitorBody strips the spaces before
// the search.
int NatsProcess::ClientCount() { return static_cast<int>(Monitor("/connz", "\"num_connections\":")); }

int NatsProcess::SubscriptionCount() { return static_cast<int>(Monitor("/subsz", "\"num_subscriptions\":")); }

int NatsProcess::RouteCount() { return static_cast<int>(Monitor("/routez", "\"num_routes\":")); }

// The subjects in the lists of /connz (this node's clients) and /routez
// (what routed nodes told it of); /subsz leaves the routed ones out.
int NatsProcess::InterestIn(const std::string& subject) {
  // The quotes belong to the pattern, so a search for "a" does not count "a.b".
  const std::string quoted = JsonString(subject);
  int count = 0;
  for (const char* path : {"/connz?subs=1", "/routez?subs=1"}) {
    const std::string body = MonitorBody(path);
    // One missing answer voids the whole count, as a partial sum could pass for a real one.
    if (body.empty()) return -1;
    for (std::size_t at = body.find(quoted); at != std::string::npos; at = body.find(quoted, at + 1)) ++count;
  }
  return count;
}

// One number from the monitoring endpoint's JSON, found by its key, or -1.
long NatsProcess::Monitor(const std::string& path, const std::string& field) {
  const std::string body = MonitorBody(path);
  return body.empty() ? -1 : Field(body, field);
}

// The endpoint's answer without spaces and line ends, or "" without one.
std::string NatsProcess::MonitorBody(const std::string& path) {
  httplib::Client client("127.0.0.1", monitor_port());
  // Short limits, because a frozen engine's kernel still takes the connection while the engine
  // itself answers nothing.
  client.set_connection_timeout(1);
  client.set_read_timeout(2);
  auto res = client.Get(path.c_str());
  if (!res || res->status != 200) return "";
  std::string body = res->body;
  body.erase(std::remove_if(body.begin(), body.end(), [](char c) { return c == ' ' || c == '\n'; }), body.end());
  return body;
}

long NatsProcess::Field(const std::string& body, const std::string& field) {
  const std::size_t at = body.find(field);
  if (at == std::string::npos) return -1;
  return std::strtol(body.c_str() + at + field.size(), nullptr, 10);
}

NatsCluster::NatsCluster(int size, const NatsProcess::Options& options, Advertise advertise,
                         std::chrono::milliseconds route_delay)
    : route_delay_(route_delay), route_ports_(static_cast<std::size_t>(size)) {
  // The lines must exist before the loop below, as ClusterConfig puts their ports into the nodes'
  // texts.
  if (route_delay_.count() > 0)
    for (const ReservedPort& route : route_ports_)
      route_lines_.push_back(std::make_unique<DelayLine>(route.port(), route_delay_));
  NatsProcess::Options shared = options;
  // Left to themselves the nodes would each make their own CA, and ca_file(), which names node
  // 0's, would not fit the others.
  if (shared.tls != NatsProcess::Tls::kOff && !shared.certificates)
    shared.certificates = std::make_shared<TestCertificates>();  // one CA for every node
  for (int i = 0; i < size; ++i) {
    NatsProcess::Options node = shared;
    node.config += "\n" + ClusterConfig(i, advertise);
    nodes_.push_back(std::make_unique<NatsProcess>(node));
  }
}

std::uint16_t NatsCluster::RouteAddress(int i) const {
  return route_lines_.empty() ? route_ports_[i].port() : route_lines_[i]->port();
}

// Every node names every other one: a route is asked for from both ends and
// tried again for as long as it is down, whichever node went.
std::string NatsCluster::ClusterConfig(int self, Advertise advertise) const {
  // Node 1 of 3 lists the addresses of nodes 0 and 2; a single node gets an empty list.
  std::string routes;
  for (int i = 0; i < static_cast<int>(route_ports_.size()); ++i)
    if (i != self) routes += (routes.empty() ? "" : ", ") + std::string("nats-route://") + Loopback(RouteAddress(i));
  const std::string distant = route_lines_.empty() ? "" : "  advertise: " + Quoted(Loopback(RouteAddress(self))) + "\n";
  const char* const tell = advertise == Advertise::kNodes ? "" : "  no_advertise: true\n";
  return "cluster {\n  name: orvex-test\n  listen: " + Loopback(route_ports_[self].port()) + "\n" + distant +
         "  routes: [" + routes + "]\n" + tell + "}\n";
}

bool NatsCluster::Start(std::chrono::milliseconds timeout) {
  // A node's own Start does not wait for routes, as the first node has no peers yet. The timeout
  // applies to each node and again to the routes, so three nodes may take four times as long.
  for (int i = 0; i < size(); ++i)
    if (!nodes_[i]->Start(timeout)) return NodeDidNotStart(i);
  return RoutesWholeOrSay(timeout);
}

bool NatsCluster::Start(int i, std::chrono::milliseconds timeout) {
  if (!nodes_[i]->Start(timeout)) return NodeDidNotStart(i);
  return RoutesWholeOrSay(timeout);
}

bool NatsCluster::RoutesWholeOrSay(std::chrono::milliseconds timeout) {
  return WaitRoutesWhole(timeout) ||
         Say("routes not whole after " + std::to_string(timeout.count()) + " ms (each node wants " +
             std::to_string(size() - 1) + ")");
}

bool NatsCluster::NodeDidNotStart(int i) {
  std::cerr << "engine cluster: node " << i << " did not start (its report is above)\n";
  return false;
}

bool NatsCluster::Say(const std::string& what) {
  std::cerr << "engine cluster: " << what << "\n" << Report();
  return false;
}

bool NatsCluster::RoutesWhole() {
  // With 3 nodes each must show 2; an unanswered query gives -1 and never equals that, so a node
  // that is down keeps this false.
  return std::all_of(nodes_.begin(), nodes_.end(), [&](auto& node) { return node->RouteCount() == size() - 1; });
}

bool NatsCluster::WaitRoutesWhole(std::chrono::milliseconds timeout) {
  return WaitUntil([this] { return RoutesWhole(); }, timeout);
}

std::string NatsCluster::Report() {
  std::string report;
  // The route counts are asked for at this moment, so a node that does not answer shows -1 routes.
  for (int i = 0; i < size(); ++i)
    report += "node " + std::to_string(i) + ": " + std::to_string(nodes_[i]->RouteCount()) + " routes\n" +
              nodes_[i]->Report();
  return report;
}

std::string NatsCluster::urls() const {
  std::string joined;
  for (const auto& node : nodes_) joined += (joined.empty() ? "" : ",") + node->url();
  return joined;
}

}  // namespace testsupport
