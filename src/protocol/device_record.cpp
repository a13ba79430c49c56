#include "protocol/device_record.h"

#include <ctime>
#include <cstring>

const char* const m_devicestatusdesc[5] = {"device disconnected", "device connect", "device relay", "",
                                           "device need re-initial"};

S_DevicePair* NewDevicePair(std::uint16_t server_count) {
  auto* record = new S_DevicePair{};
  record->m_accept_clock = static_cast<std::int64_t>(clock());
  record->m_iptime_window.Reset(server_count);
  return record;
}

void S_IpTimeWindow::Reset(std::uint16_t server_count) {
  m_size = IpTimeWindowSize(server_count);
  m_ring.assign(2 * m_size, 0);
  m_head = 0;
}

void FreeDevicePair(S_DevicePair* record) { delete record; }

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
  out.reserve(length * 3 - 1);
  for (std::uint64_t i = 0; i < length; ++i) {
    if (i != 0) out.push_back(':');
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 0x0F]);
  }
  return out;
}
