// The per-connection device record and the small types that travel with it.
// Both device services use it the same way; nothing here knows a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "utils/connection_id.h"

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

// A scanner window over the received bytes, stored as a mirrored
// ring: 2 x K bytes where byte i of the ring is kept at i and i + K, so the
// window's K bytes, oldest first, are always contiguous at view(). Sliding by
// one byte costs two stores whatever K is. The fill count lives
// in the record (m_*_fill), because the command handlers
// reset it; the scanner (protocol/scanner.cpp) is the only writer of the ring.
template <std::size_t K>
struct S_FixedWindow {
  std::uint8_t m_ring[2 * K];
  std::uint32_t m_head;  // ring index of the window's first byte, 0..K-1
  static constexpr std::size_t size() { return K; }
  const std::uint8_t* view() const { return m_ring + m_head; }
  std::uint8_t* view() { return m_ring + m_head; }
};

// The three fixed windows; the "iptime:" ring (2 x S bytes) follows them in
// the same allocation. A window whose fill count is 0 holds nothing that can
// ever be seen (it refills completely before its next test), so the scanner
// gives the block back whenever all four fill counts are 0: an idle device
// whose last bytes ended in a command keeps no window memory at all.
struct S_ScanWindows {
  S_FixedWindow<30> config;
  S_FixedWindow<31> lanipp;
  S_FixedWindow<7> tag;
};

// The "iptime:" window: the same mirrored ring, sized 20 x N + 11 at run time.
// m_ring is null while the record holds no windows (S_DevicePair::m_windows).
struct S_IpTimeWindow {
  std::uint8_t* m_ring;  // 2 x size() bytes, or null
  std::uint32_t m_size;  // S = 20 x N + 11
  std::uint32_t m_head;  // 0..S-1
  std::size_t size() const { return m_size; }
  const std::uint8_t* view() const { return m_ring + m_head; }
  std::uint8_t* view() { return m_ring + m_head; }
};

// How many log lines a connection's bytes may still cause in the current
// window of time; lines past the allowance are only counted (service/log_budget.h).
struct S_LogBudget {
  std::int64_t m_window;      // start of the current window, seconds
  std::uint32_t m_lines;      // lines written in it
  std::uint32_t m_suppressed; // lines suppressed since the last summary
};

struct S_DevicePair {
  std::uint8_t m_configured;  // 1 once a valid "config:" was handled; never cleared
  std::uint8_t m_paired;      // 1 while paired with m_pair_connid
  std::uint8_t m_relay;       // 1 while this device's bytes go raw to the partner; only while m_paired
  CONNID m_connid;            // own connection id, 0 until the first "config:"
  CONNID m_pair_connid;       // the partner's connection id
  S_LanIpp lanipp;
  S_Config config;
  S_IpTime iptime;
  // Scanner windows over the received bytes, one per frame shape, each with
  // its fill count (bytes held, 0..capacity). Command handlers reset the fill
  // counts to 0 at the start of every command (the scanner's callback contract).
  // The windows themselves exist only while some fill count is not 0.
  S_ScanWindows* m_windows;  // null, or the block that also holds the iptime ring
  std::uint32_t m_config_fill;
  std::uint32_t m_lanipp_fill;
  std::uint32_t m_tag_fill;
  std::uint32_t m_iptime_fill;
  S_IpTimeWindow m_iptime_window;  // 20 * N + 11 bytes
  std::int64_t m_accept_clock;  // clock() at accept; the larger is the newer connection
  // Place in the walk over the transport's connections (TCP: order of joining
  // the cache; UDP: the connection id): the larger is met first.
  std::uint64_t m_cache_order;
  std::uint64_t m_filed_key;  // IdentityIndex bookkeeping; 0 while not filed
  S_LogBudget m_log_budget;   // lines its own bytes cause; touched only by its own receive
  // 1 once a frame with a valid checksum ("config:", "lanipp:", "iptime:")
  // came from it: the peer knows the frame key. Never cleared.
  std::uint8_t m_proven;
  // With a cluster: interest in seeks for its identity is held while it is
  // configured (m_waiting, under the identity m_waiting_mac);
  // m_seek names its own seek in flight (0: none), and m_seek_again asks for
  // one more when that seek ends unanswered. The small ones sit in what would
  // otherwise be padding: the record stays within the allocator's 256-byte class.
  std::uint8_t m_waiting;
  std::uint8_t m_waiting_mac[6];
  std::uint64_t m_accept_seq;  // order of acceptance among the service's connections
  std::int64_t m_heard_ms;     // when its last bytes arrived, while it is not proven
  std::uint8_t m_evicted;      // asked to close for never proving itself
  std::uint8_t m_seek_again;
  // The partner it asked for in its last handled "config:" (a newer frame
  // may sit in `config` before its command runs).
  std::uint8_t m_wanted_mac[6];
  std::uint64_t m_seek;
};

// An idle connection's memory is mostly its record.
static_assert(sizeof(S_DevicePair) <= 256, "a device record stays within 256 bytes");

// Gives the record zero-filled scanner windows if it has none.
void HoldScanWindows(S_DevicePair* record);
// Gives the windows back if all four fill counts are 0.
void ReleaseScanWindowsIfEmpty(S_DevicePair* record);
// Sizes the "iptime:" window for N servers (accept; UDP re-accept of an id);
// bytes it held become zeros, its fill count stays. The scanner must not be
// running on the record.
void ResetIpTimeWindow(S_DevicePair* record, std::uint16_t server_count);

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
