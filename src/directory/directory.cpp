// The process-wide directory and packets, and how start-up fills them.
#include "directory/directory.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "log/log.h"
#include "protocol/deployment.h"

// Never destroyed: workers may still send the packets while exit() runs (a
// signal's exit, for one), so nothing they read may be torn down under them.
S_ServerlistPack& m_server_list_pack = *new S_ServerlistPack();
S_ServerPingPack& m_server_ping_pack = *new S_ServerPingPack();
S_ServerConfig& m_server_list = *new S_ServerConfig(BuiltInDirectory());

// The built-in addresses are placeholders: a deployment replaces them with its config.json.
S_ServerConfig BuiltInDirectory() {
  return {"official",
          {{"Shenzhen", "203.0.113.1"},
           {"Guangzhou", "203.0.113.2"},
           {"Shanghai", "203.0.113.3"},
           {"Beijing", "203.0.113.4"},
           {"Chengdu", "203.0.113.5"}}};
}

std::string ConfigFilePath() {
  // The working directory is the executable's by now, whatever the length of its path.
  std::error_code error;
  const std::string cwd = std::filesystem::current_path(error).string();
  return (error ? std::string(".") : cwd) + "/config.json";
}

int setup_server_directory() { return setup_server_directory(ConfigFilePath(), ip_server, S_TrustedCerts{}); }

int setup_server_directory(const std::string& config_path, std::span<const s_PublicIP_Server> services,
                           const S_TrustedCerts& trust) {
  S_DeploymentSettings settings;
  const bool opened = OnPaserConfigFile(config_path, &settings);

  // Devices built for other frame values could not read a single packet:
  // refuse to serve rather than quietly fall back to the defaults.
  if (!settings.m_error.empty()) {
    ORVEX_LOG("error: %s", settings.m_error.c_str());
    std::fprintf(stderr, "orvex_server: %s\n", settings.m_error.c_str());
    std::fflush(stderr);
    return 1;
  }
  if (!settings.m_warning.empty()) {
    std::fprintf(stderr, "orvex_server: warn: %s\n", settings.m_warning.c_str());
    std::fflush(stderr);
  }
  if (settings.m_frame_key) deployment::SetFrameKey(*settings.m_frame_key);
  if (settings.m_frame_table) deployment::SetFrameTable(settings.m_frame_table->data());

  if (!opened && !pushPublicIP(services, trust)) {
    std::fprintf(stderr,
                 "orvex_server: no config.json beside the executable and no public address found; "
                 "put a config.json beside the executable or allow outbound HTTPS, see "
                 "./logs/orvex_server.log under the start directory\n");
    std::fflush(stderr);
    return 255;
  }
  OnInitialServerConfigPack();
  return 0;
}
