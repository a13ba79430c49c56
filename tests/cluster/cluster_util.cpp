#include "cluster_util.h"

#include <httplib.h>

#include <sstream>

#include "support/device_client.h"

namespace clustertest {

std::string Config(std::uint16_t metrics_port, const std::string& cluster) {
  std::string doc = R"({"server_list": [{"area": "Local", "ip": "127.0.0.1"}], "metrics_listen": "127.0.0.1:)" +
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

std::map<std::string, double> Scrape(std::uint16_t port) {
  std::map<std::string, double> samples;
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  auto res = client.Get("/metrics");
  if (!res || res->status != 200) return samples;
  std::istringstream in(res->body);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.rfind(' ');
    if (space != std::string::npos) samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

double Sample(std::uint16_t port, const std::string& series) {
  const auto samples = Scrape(port);
  const auto it = samples.find(series);
  return it == samples.end() ? -1 : it->second;
}

}  // namespace clustertest
