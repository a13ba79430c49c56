/*
 * Links two device records, switches their relay on and picks a server for them. A link is stored
 * as the other side's connection id, not as a pointer, and each link or relay change writes both
 * records so that the two sides agree.
 */
#include "protocol/pairing.h"

#include <cstring>

#include "log/log.h"

bool NamesEachOther(const S_DevicePair& a, const S_DevicePair& b) {
  return std::memcmp(a.config.m_pair_mac, b.config.m_mac, 6) == 0 &&
         std::memcmp(a.config.m_mac, b.config.m_pair_mac, 6) == 0;
}

void LinkPair(S_DevicePair& device, S_DevicePair& partner, bool paired) {
  device.m_relay = 0;
  device.m_paired = paired ? 1 : 0;
  device.m_pair_connid = partner.m_connid;
  partner.m_paired = paired ? 1 : 0;
  partner.m_relay = 0;
  partner.m_pair_connid = device.m_connid;
}

bool SwitchRelayOn(S_DevicePair* asker, CONNID asker_id, S_DevicePair* partner, CONNID partner_id) {
  if (!IsPairDevice(asker, partner)) return false;
  // Both ids are compared before either relay flag is written, so a refusal never leaves one side
  // switched.
  if (asker->m_connid != asker_id || partner->m_connid != partner_id) return false;
  asker->m_relay = 1;
  partner->m_relay = 1;
  return true;
}

bool ChooseServer(const S_DevicePair& reporter, const S_DevicePair& partner, S_ServerTime& best) {
  constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  // A count mismatch returns before `best` is touched, while the failure at the end leaves it with
  // kNone and a zeroed address.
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
      if (std::strncmp(own.m_ip, theirs.m_ip, sizeof(own.m_ip)) == 0) {
        partner_delay = theirs.delay_ms;
        break;
      }
    }
    if (partner_delay == kNone) {
      ORVEX_LOG("warning: %s not found in paried device", log_escape(own.m_ip, sizeof(own.m_ip)).c_str());
      continue;
    }
    std::uint32_t total = own.delay_ms + partner_delay;  // wraps, as devices expect
    // With own delays 40 and 30 against the partner's 50 and 70, the sums are 90 and 100: the
    // first server wins although the reporter reaches the second sooner.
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
