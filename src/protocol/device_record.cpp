/*
 * Allocates and frees device records and manages the block of scanner windows that hangs off each
 * one. A record starts without the block; HoldScanWindows creates it with the iptime ring placed
 * behind the fixed windows, and ReleaseScanWindowsIfEmpty drops it once nothing is buffered. The
 * ring pointer points into that block, so it is set and cleared along with it and never freed on
 * its own.
 */
#include "protocol/device_record.h"

#include <cstring>
#include <ctime>
#include <new>

const char* const m_devicestatusdesc[5] = {"device disconnected", "device connect", "device relay", "",
                                           "device need re-initial"};

S_DevicePair* NewDevicePair(std::uint16_t server_count) {
  auto* record = new S_DevicePair{};
  record->m_accept_clock = static_cast<std::int64_t>(clock());
  record->m_iptime_window.m_size = static_cast<std::uint32_t>(IpTimeWindowSize(server_count));
  return record;
}

namespace {
// The ring stores its bytes twice, hence the factor 2: for 3 servers the window is 71 bytes and
// the ring 142.
std::size_t WindowBlockBytes(std::uint32_t iptime_size) { return sizeof(S_ScanWindows) + 2u * iptime_size; }
}  // namespace

void HoldScanWindows(S_DevicePair* record) {
  if (record->m_windows != nullptr) return;
  const std::size_t bytes = WindowBlockBytes(record->m_iptime_window.m_size);
  auto* block = static_cast<std::uint8_t*>(::operator new(bytes));
  std::memset(block, 0, bytes);
  record->m_windows = reinterpret_cast<S_ScanWindows*>(block);
  record->m_iptime_window.m_ring = block + sizeof(S_ScanWindows);
  record->m_iptime_window.m_head = 0;
}

void ReleaseScanWindowsIfEmpty(S_DevicePair* record) {
  if (record->m_windows == nullptr ||
      (record->m_config_fill | record->m_lanipp_fill | record->m_tag_fill | record->m_iptime_fill) != 0) {
    return;
  }
  ::operator delete(record->m_windows);
  record->m_windows = nullptr;
  record->m_iptime_window.m_ring = nullptr;
  record->m_iptime_window.m_head = 0;
}

void ResetIpTimeWindow(S_DevicePair* record, std::uint16_t server_count) {
  S_ScanWindows* old = record->m_windows;
  // Cleared first because HoldScanWindows returns early when the record has a block; the old block
  // stays reachable through `old` until its fixed windows are copied.
  record->m_windows = nullptr;
  record->m_iptime_window.m_ring = nullptr;
  record->m_iptime_window.m_size = static_cast<std::uint32_t>(IpTimeWindowSize(server_count));
  if (old == nullptr) return;
  // The fixed windows keep their bytes; the iptime ring starts as zeros.
  HoldScanWindows(record);
  *record->m_windows = *old;
  ::operator delete(old);
}

void FreeDevicePair(S_DevicePair* record) {
  if (record == nullptr) return;
  ::operator delete(record->m_windows);
  delete record;
}

// The check runs both ways over connection ids and MACs, so a record still pointing at a partner
// that has since paired elsewhere does not match.
bool IsPairDevice(const S_DevicePair* a, const S_DevicePair* b) {
  if (a == nullptr || b == nullptr) return false;
  return a->m_paired == 1 && b->m_paired == 1 && a->m_connid == b->m_pair_connid &&
         a->m_pair_connid == b->m_connid &&
         std::memcmp(a->config.m_pair_mac, b->config.m_mac, 6) == 0 &&
         std::memcmp(a->config.m_mac, b->config.m_pair_mac, 6) == 0;
}

std::string ToMacString(const void* bytes, std::uint64_t length) {
  static const char kHex[] = "0123456789ABCDEF";
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  std::string out;
  if (length == 0) return out;
  // Two digits per byte and a colon between bytes: 6 bytes give 17 characters. Length 0 has
  // already returned, as 0 * 3 - 1 would wrap.
  out.reserve(length * 3 - 1);
  for (std::uint64_t i = 0; i < length; ++i) {
    if (i != 0) out.push_back(':');
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 0x0F]);
  }
  return out;
}
