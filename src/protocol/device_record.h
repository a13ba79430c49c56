// The per-connection device record and the small types that travel with it.
// Both device services use it the same way; nothing here knows a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using CONNID = std::uint64_t;  // the connection id the socket layer gives

// One delay entry of an "iptime:" report: 20 bytes in a frame.
struct S_ServerTime {
  std::uint32_t delay_ms;
  char m_ip[16];  // text, read up to its first NUL and never past 16 bytes
};

#pragma pack(push, 1)
// The last valid "lanipp:" frame, deciphered and kept whole (31 bytes).
struct S_LanIpp {
  char m_tag[7];
  std::uint8_t m_reserved[4];
  char m_local_ip[16];
  std::uint16_t m_local_port;
  std::uint16_t m_crc;
};

// The last valid "config:" frame, deciphered and kept whole (30 bytes).
struct S_Config {
  char m_tag[7];
  std::uint8_t m_reserved[4];
  std::uint8_t m_mac[6];
  std::uint8_t m_need_reconfig;
  std::uint8_t m_pair_mac[6];
  char m_device_kind[4];
  std::uint16_t m_crc;
};
#pragma pack(pop)
static_assert(sizeof(S_LanIpp) == 31);
static_assert(sizeof(S_Config) == 30);

// The last "iptime:" delay report.
struct S_IpTime {
  char m_tag[7];
  std::uint16_t m_server_count;               // 0 after a checksum failure
  std::vector<S_ServerTime> m_server_times;   // emptied after a checksum failure
  std::uint16_t m_crc;
};

enum E_DeviceCommand : int {
  cmdIpList = 1,
  cmdIpPing = 2,
  cmdIpTime = 3,
  cmdConfig = 4,
  cmdRelay = 5,  // "bridge:": switch relay on for the pair
  cmdIPPort = 6,
  cmdLocalIPPort = 7,
};

enum E_DeviceStatus : int {
  devDisconnected = 0,
  devConnect = 1,
  devRelay = 2,
  devNeedReinitial = 4,
};

// Log texts indexed by the status value; unused values are empty.
extern const char* const m_devicestatusdesc[5];

using DeviceCmdCb = std::function<void(E_DeviceCommand)>;

struct S_DevicePair {
  std::uint8_t m_configured;  // 1 once a valid "config:" was handled; never cleared
  std::uint8_t m_paired;      // 1 while paired with m_pair_connid
  std::uint8_t m_relay;       // 1 while this device's bytes go raw to the partner; only while m_paired
  CONNID m_connid;            // own connection id, 0 until the first "config:"
  CONNID m_pair_connid;       // the partner's connection id
  S_LanIpp lanipp;
  S_Config config;
  S_IpTime iptime;
  // Scanner windows over the received bytes, one per frame shape.
  std::uint8_t m_config_window[30];
  std::uint64_t m_config_fill;
  std::uint8_t m_lanipp_window[31];
  std::uint64_t m_lanipp_fill;
  std::uint8_t m_tag_window[7];
  std::uint64_t m_tag_fill;
  std::vector<std::uint8_t> m_iptime_window;  // 20 * N + 11 bytes
  std::uint64_t m_iptime_fill;
  std::int64_t m_accept_clock;  // clock() at accept; the larger is the newer connection
};

// A new record for an accepted connection: every field zero, the accept clock
// and the delay-report window for `server_count` servers set.
S_DevicePair* NewDevicePair(std::uint16_t server_count);
void FreeDevicePair(S_DevicePair* record);

// Size of the "iptime:" window for N servers.
constexpr std::size_t IpTimeWindowSize(std::uint16_t server_count) {
  return 20u * server_count + 11u;
}

// True when a and b are both paired with each other and name each other.
bool IsPairDevice(const S_DevicePair* a, const S_DevicePair* b);

// "0A:1B:2C:3D:4E:5F" for the given bytes; "" for length 0.
std::string ToMacString(const void* bytes, std::uint64_t length);
