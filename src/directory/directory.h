// The server directory and the two ready-made reply packets built from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct S_ServerItem {
  std::string m_area;
  std::string m_ip;
};

struct S_ServerConfig {
  std::string m_server_type;
  std::vector<S_ServerItem> m_servers;
};

struct S_Serveritem {
  char m_area[16];
  char m_ip[16];
};

struct S_ServerlistPack {
  char m_head[4] = {};
  std::uint8_t m_length = 0;
  std::uint8_t m_reserved = 0;
  std::uint8_t m_command = 0;
  std::uint16_t m_count = 0;  // N: sizes every connection's delay-report window (20 * N + 11)
  std::vector<S_Serveritem> m_items;
  std::uint16_t m_crc = 0;
  char m_tail[4] = {};
  std::vector<unsigned char> m_bytes;  // what is sent
};

struct S_ServerPingPack {
  char m_head[4] = {};
  std::uint8_t m_length = 0;
  std::uint8_t m_reserved = 0;
  std::uint8_t m_command = 0;
  char m_tail[4] = {};
  std::vector<unsigned char> m_bytes;  // what is sent
};

extern S_ServerlistPack m_server_list_pack;
extern S_ServerPingPack m_server_ping_pack;
extern S_ServerConfig m_server_list;

// Reads config.json into m_server_list. True when the file could be opened.
bool OnPaserConfigFile(const char* path);
// Learns this service's public IPv4 address; the directory then lists it alone.
bool pushPublicIP();
// Builds m_server_list_pack and m_server_ping_pack from the directory.
bool OnInitialServerConfigPack();

// Start-up steps 4 to 6: the configuration file from the working directory,
// discovery when it cannot be opened, then the packets. Returns 0 to go on,
// otherwise the exit status start-up must end with.
int setup_server_directory();
