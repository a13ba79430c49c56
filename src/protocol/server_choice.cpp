/*
 * Picks one server for two devices by matching their delay reports on the address text and keeping
 * the smallest summed delay.
 */
#include "protocol/server_choice.h"

#include <cstring>

#include "log/log.h"

bool ChooseServer(const S_DevicePair& reporter, const S_DevicePair& partner, S_ServerTime& best) {
  constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  if (partner.iptime.m_server_count != reporter.iptime.m_server_count) {
    ORVEX_LOG("warning: %s device tx & rx iptime.m_server_count not equl !",
              ToMacString(reporter.config.m_mac, 6).c_str());
    return false;
  }
  best.delay_ms = kNone;
  std::memset(best.m_ip, 0, sizeof(best.m_ip));
  for (const S_ServerTime& own : reporter.iptime.m_server_times) {
    std::uint32_t partner_delay = kNone;
    for (const S_ServerTime& theirs : partner.iptime.m_server_times) {
      // The comparison ends at the first zero byte or at the field's end, so bytes after a
      // terminator do not matter and an address that fills the field needs none.
      if (std::strncmp(own.m_ip, theirs.m_ip, sizeof(own.m_ip)) == 0) {
        partner_delay = theirs.delay_ms;
        break;
      }
    }
    // A matching partner entry whose own delay is 0xFFFFFFFF is skipped here too.
    if (partner_delay == kNone) {
      ORVEX_LOG("warning: %s not found in paried device", log_escape(own.m_ip, sizeof(own.m_ip)).c_str());
      continue;
    }
    std::uint32_t total = own.delay_ms + partner_delay;  // wraps, as devices expect
    // Strictly smaller, so a sum that equals kNone is never chosen.
    if (total < best.delay_ms) {
      best.delay_ms = total;
      std::memcpy(best.m_ip, own.m_ip, sizeof(best.m_ip));
    }
  }
  if (best.delay_ms == kNone) {
    ORVEX_LOG("warning: %s device server_l.delay_ms is  UINT32_MAX!", ToMacString(reporter.config.m_mac, 6).c_str());
    return false;
  }
  return true;
}
