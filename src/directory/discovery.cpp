// Public address discovery: without config.json the service announces itself,
// and for that it asks what-is-my-address services for its public IPv4 address.
#include <httplib.h>

#include <exception>
#include <regex>
#include <string>

#include "directory/directory.h"
#include "log/log.h"

// Deployment values: the services asked, in order. A deployment that must not
// depend on them ships a config.json, which keeps discovery from running.
const std::array<s_PublicIP_Server, 4> ip_server = {{
    {"api.ipify.org", "/", 443},
    {"ifconfig.me", "/ip", 443},
    {"ipv4.icanhazip.com", "/", 443},
    {"ipinfo.io", "/ip", 443},
}};

bool pushPublicIP() { return pushPublicIP(ip_server, S_TrustedCerts{}); }

bool pushPublicIP(std::span<const s_PublicIP_Server> services, const S_TrustedCerts& trust) {
  std::string address;
  try {
    const std::regex pattern(R"((\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))", std::regex::ECMAScript);
    for (const s_PublicIP_Server& service : services) {
      const std::string label = service.m_host + service.m_path;
      httplib::SSLClient client(service.m_host, service.m_port);
      // The answer becomes the address every device is told: only a service
      // that proves its name may give it.
      client.enable_server_certificate_verification(true);
      if (!trust.m_ca_file.empty() || !trust.m_ca_dir.empty())
        client.set_ca_cert_path(trust.m_ca_file.c_str(), trust.m_ca_dir.c_str());
      client.set_follow_location(false);
      client.set_connection_timeout(300, 0);
      client.set_read_timeout(5, 0);
      client.set_write_timeout(5, 0);

      httplib::Result result = client.Get(service.m_path.c_str());
      if (!result) {
        ORVEX_LOG("[%s]: error get public ip , error result : %s ", label.c_str(),
                  httplib::to_string(result.error()).c_str());
        continue;
      }
      if (result->status != 200) {
        ORVEX_LOG("[%s] : error https get, status : %d ", label.c_str(), result->status);
        continue;
      }
      std::smatch match;
      if (!std::regex_search(result->body, match, pattern)) {
        ORVEX_LOG("[%s] : no public IP information was obtained from the current response", label.c_str());
        continue;
      }
      address = match[1].str();
      break;
    }
  } catch (const std::exception& e) {
    ORVEX_LOG("exception: HTTP exception found -> %s", e.what());
    ORVEX_LOG("!!!!Can't get the public IP, the service has been terminated.");
    return false;
  }

  if (address.empty()) {
    ORVEX_LOG("!!!!Can't get the public IP, the service has been terminated.");
    return false;
  }
  ORVEX_LOG("Info: Information: The public IP of the current server is %s ", address.c_str());
  m_server_list.m_server_type = "Private";
  m_server_list.m_servers.clear();
  m_server_list.m_servers.push_back(S_ServerItem{"unknown", address});
  return true;
}
