#include "cluster_util.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sstream>

#include "support/device_client.h"

namespace clustertest {

std::string Config(std::uint16_t metrics_port, const std::string& cluster) {
  std::string doc = R"({"server_list": [{"area": "One", "ip": "127.0.0.1"}, {"area": "Two", "ip": "127.0.0.2"},)"
                    R"( {"area": "Three", "ip": "127.0.0.3"}], "metrics_listen": "127.0.0.1:)" +
                    std::to_string(metrics_port) + "\"";
  if (!cluster.empty()) doc += ", \"cluster\": " + cluster;
  return doc + "}";
}

std::string ClusterValue(const std::string& url, const std::string& name) {
  return R"({"nats": ")" + url + R"(", "name": ")" + name + "\"}";
}

std::unique_ptr<Server> StartServer(const std::string& cluster) {
  auto server = std::make_unique<Server>();
  server->process = std::make_unique<testsupport::ServerProcess>(
      testsupport::ServerProcess::Options{.copy_config = false, .start_dir = {}});
  server->metrics_port = testsupport::FreePort();
  testsupport::WriteFile(server->process->dir() + "/config.json", Config(server->metrics_port, cluster));
  if (!server->process->StartOnFreePorts()) return nullptr;
  if (!testsupport::WaitUdpServing(server->port())) return nullptr;
  return server;
}


double Sample(std::uint16_t port, const std::string& series) {
  const auto samples = Scrape(port);
  const auto it = samples.find(series);
  return it == samples.end() ? -1 : it->second;
}

}  // namespace clustertest

namespace clustertest {

bool Pair::Start() {
  if (!engine.Start()) return false;
  a = StartServer(ClusterValue(engine.url(), "a"));
  b = StartServer(ClusterValue(engine.url(), "b"));
  if (a == nullptr || b == nullptr) return false;
  return testsupport::WaitUntil([&] {
    return Sample(a->metrics_port, "orvex_cluster_engine_up") == 1 && Sample(b->metrics_port, "orvex_cluster_engine_up") == 1;
  }, 10s);
}

const char* Name(Transport t) { return t == Transport::kTcp ? "tcp" : "udp"; }

Device::Device(Transport transport, std::uint16_t port) : transport_(transport) {
  ok_ = transport == Transport::kTcp ? tcp_.Connect(port) : udp_.Open(port);
}

bool Device::Send(const testsupport::Bytes& bytes) {
  return transport_ == Transport::kTcp ? tcp_.Send(bytes) : udp_.Send(bytes);
}

bool Device::Frame(testsupport::Bytes& frame, std::chrono::milliseconds timeout) {
  return transport_ == Transport::kTcp ? tcp_.ReadFrame(frame, timeout) : udp_.Receive(frame, timeout);
}

int Device::Status(std::chrono::milliseconds timeout) {
  testsupport::Bytes frame;
  if (!Frame(frame, timeout)) return -1;
  return testsupport::ParseStatusFrame(frame).value_or(-1);
}

bool Device::Raw(std::size_t n, testsupport::Bytes& out, std::chrono::milliseconds timeout) {
  return transport_ == Transport::kTcp && tcp_.ReadExact(n, out, timeout);
}

bool Device::Quiet(std::chrono::milliseconds wait) {
  testsupport::Bytes frame;
  return !Frame(frame, wait);
}

std::uint16_t Device::LocalPort() const {
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  if (getsockname(fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return ntohs(local.sin_port);
}

int Device::fd() const { return transport_ == Transport::kTcp ? tcp_.fd() : udp_.fd(); }

void Device::Close() {
  if (transport_ == Transport::kTcp) return tcp_.Close();
  udp_.Send(testsupport::UdpCloseNotify());
  udp_.Close();
}

testsupport::Mac MacOf(std::uint8_t kind, std::uint16_t n) {
  return {0x02, 0xC1, kind, 0x00, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

}  // namespace clustertest
