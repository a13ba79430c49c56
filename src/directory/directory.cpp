// Directory placeholder until the configuration reader and the packets land:
// keeps the built-in list and builds empty packets.
#include "directory/directory.h"

#include <unistd.h>

#include <cstdio>

S_ServerlistPack m_server_list_pack;
S_ServerPingPack m_server_ping_pack;
S_ServerConfig m_server_list{"official",
                             {{"Shenzhen", "203.0.113.1"},
                              {"Guangzhou", "203.0.113.2"},
                              {"Shanghai", "203.0.113.3"},
                              {"Beijing", "203.0.113.4"},
                              {"Chengdu", "203.0.113.5"}}};

bool OnPaserConfigFile(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

bool pushPublicIP() { return false; }

bool OnInitialServerConfigPack() { return true; }

int setup_server_directory() {
  char cwd[256] = {0};
  if (getcwd(cwd, sizeof(cwd)) == nullptr) cwd[0] = '\0';
  std::string path = std::string(cwd) + "/config.json";
  if (!OnPaserConfigFile(path.c_str())) {
    if (!pushPublicIP()) {
      std::fprintf(stderr,
                   "orvex_server: no config.json beside the executable and no public address found; "
                   "see ./logs/orvex_server.log\n");
      return 255;
    }
  }
  OnInitialServerConfigPack();
  return 0;
}
