// A literal model of the scanner, for differential tests and the
// fuzzer: plain arrays shifted byte by byte, exactly as the frame rules read.
// Slow on purpose; only the contents each test sees matter.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "protocol/cipher.h"
#include "protocol/deployment.h"
#include "protocol/device_record.h"

namespace reference {

// Each byte goes into four independent windows, one for each frame length, and a frame is
// recognised when a full window starts with its tag. A frame can therefore begin at any offset in
// the stream, and bytes that belong to no frame simply slide out.
struct Scanner {
  // The window holds a 7-byte tag, a 2-byte count, 20 bytes for each server and a 2-byte checksum:
  // 5 servers give 20 * 5 + 11 = 111 bytes.
  explicit Scanner(std::uint16_t server_count)
      : iptime_window(20u * server_count + 11u, 0), n_servers(server_count) {}

  std::uint8_t config_window[30] = {};
  std::uint64_t config_fill = 0;
  std::uint8_t lanipp_window[31] = {};
  std::uint64_t lanipp_fill = 0;
  std::uint8_t tag_window[7] = {};
  std::uint64_t tag_fill = 0;
  std::vector<std::uint8_t> iptime_window;
  std::uint64_t iptime_fill = 0;
  std::uint16_t n_servers;

  // These two keep the last frame whose checksum matched, deciphered, with its tag and checksum. A
  // failed frame leaves them unchanged.
  S_Config config{};
  S_LanIpp lanipp{};
  char iptime_tag[7] = {};
  std::uint16_t iptime_count = 0;
  std::vector<S_ServerTime> iptime_times;
  std::uint16_t iptime_crc = 0;
  std::vector<E_DeviceCommand> raised;

  // The handler's first step (the callback contract).
  void Raise(E_DeviceCommand c) {
    raised.push_back(c);
    // Only the fills are reset; the old bytes stay in the arrays but no longer count. Since every
    // check in Byte needs a full window, this also stops the later checks for the same byte, so
    // one byte raises at most one command.
    config_fill = lanipp_fill = tag_fill = iptime_fill = 0;
  }

  // Appends while the window is filling, then drops the oldest byte for each new one. The fill
  // stops at k, so a full window always holds the latest k bytes.
  static void Push(std::uint8_t* w, std::size_t k, std::uint64_t& f, std::uint8_t b) {
    if (f < k) {
      w[f++] = b;
    } else {
      std::memmove(w, w + 1, k - 1);
      w[k - 1] = b;
    }
  }
  // Low byte first: 0x39, 0x30 reads as 0x3039.
  static std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

  void Feed(const std::uint8_t* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) Byte(data[i]);
  }

  void Byte(std::uint8_t b) {
    const std::uint32_t key = deployment::FrameKey();
    Push(config_window, 30, config_fill, b);
    Push(lanipp_window, 31, lanipp_fill, b);
    Push(tag_window, 7, tag_fill, b);
    Push(iptime_window.data(), iptime_window.size(), iptime_fill, b);
    if (config_fill == 30 && std::memcmp(config_window, "config:", 7) == 0) {
      // Deciphering happens in place and is not undone when the checksum fails. The window then
      // goes on with the deciphered bytes, and the next byte pushes the first letter of the tag
      // out.
      orvex_decrypt(config_window + 7, 23, key);
      if (crc16(config_window, 28) == U16(config_window + 28)) {
        std::memcpy(&config, config_window, 30);
        Raise(cmdConfig);
      }
    }
    if (lanipp_fill == 31 && std::memcmp(lanipp_window, "lanipp:", 7) == 0) {
      orvex_decrypt(lanipp_window + 7, 24, key);
      if (crc16(lanipp_window, 29) == U16(lanipp_window + 29)) {
        std::memcpy(&lanipp, lanipp_window, 31);
        Raise(cmdLocalIPPort);
      }
    }
    const std::size_t s = iptime_window.size();
    if (iptime_fill == s && std::memcmp(iptime_window.data(), "iptime:", 7) == 0) {
      std::uint8_t* w = iptime_window.data();
      orvex_decrypt(w + 7, s - 7, key);
      // Taken over everything but the last two bytes, and before the erase below moves the
      // contents.
      const std::uint16_t k = crc16(w, static_cast<int>(s - 2));
      std::memcpy(iptime_tag, w, 7);
      const std::uint16_t n = U16(w + 7);
      iptime_count = n;
      iptime_times.clear();
      std::size_t off = 9;
      // The second condition keeps a large count inside the window. With 2 servers s is 51,
      // entries start at 9 and 29, and a third at 49 would end at 69, so the loop stops.
      for (std::uint16_t e = 0; e < n && off + 20 <= s; ++e, off += 20) {
        S_ServerTime t;
        t.delay_ms = static_cast<std::uint32_t>(w[off]) | static_cast<std::uint32_t>(w[off + 1]) << 8 |
                     static_cast<std::uint32_t>(w[off + 2]) << 16 | static_cast<std::uint32_t>(w[off + 3]) << 24;
        std::memcpy(t.m_ip, w + off + 4, 16);
        iptime_times.push_back(t);
      }
      const bool fits = n <= n_servers;
      iptime_crc = fits ? U16(w + off) : 0;
      // Consumed: erase through the checksum (everything when it does not fit), refill with zeros.
      iptime_window.erase(iptime_window.begin(),
                          iptime_window.begin() + static_cast<std::ptrdiff_t>(fits ? off + 2 : s));
      // The size must stay s for the next Push. The fill is not touched here, so after a failed
      // frame the window still counts as full and the zeros stand for received bytes.
      iptime_window.resize(s, 0);
      if (fits && k == iptime_crc) {
        Raise(cmdIpTime);
      } else {
        // A failed frame drops the count and the entries, but the tag and checksum read from it
        // remain, and Compare looks at those too.
        iptime_count = 0;
        iptime_times.clear();
      }
    }
    // Checked last, so a longer frame completed by the same byte takes precedence: its Raise has
    // already set tag_fill to 0.
    if (tag_fill == 7) {
      if (std::memcmp(tag_window, "iplist:", 7) == 0) Raise(cmdIpList);
      else if (std::memcmp(tag_window, "ipping:", 7) == 0) Raise(cmdIpPing);
      else if (std::memcmp(tag_window, "ipport:", 7) == 0) Raise(cmdIPPort);
      else if (std::memcmp(tag_window, "bridge:", 7) == 0) Raise(cmdRelay);
    }
  }
};

// Where the record and the model disagree, a short description; empty when
// they agree (windows compared over their filled part).
inline const char* Compare(const S_DevicePair& r, const Scanner& m) {
  // The fills are compared first because they give the lengths for the window comparisons below.
  // The list of raised commands is not compared here.
  if (r.m_config_fill != m.config_fill) return "config fill";
  if (r.m_lanipp_fill != m.lanipp_fill) return "lanipp fill";
  if (r.m_tag_fill != m.tag_fill) return "tag fill";
  if (r.m_iptime_fill != m.iptime_fill) return "iptime fill";
  if (r.m_iptime_window.size() != m.iptime_window.size()) return "iptime window size";
  // Windows are held exactly while some window holds bytes.
  const bool empty = (m.config_fill | m.lanipp_fill | m.tag_fill | m.iptime_fill) == 0;
  // Once this check has passed, a non-empty model means that m_windows is not null, which the
  // block below relies on.
  if ((r.m_windows == nullptr) != empty) return "windows held";
  if ((r.m_iptime_window.m_ring == nullptr) != empty) return "iptime ring held";
  if (!empty) {
    if (std::memcmp(r.m_windows->config.view(), m.config_window, m.config_fill) != 0) return "config window";
    if (std::memcmp(r.m_windows->lanipp.view(), m.lanipp_window, m.lanipp_fill) != 0) return "lanipp window";
    if (std::memcmp(r.m_windows->tag.view(), m.tag_window, m.tag_fill) != 0) return "tag window";
    if (std::memcmp(r.m_iptime_window.view(), m.iptime_window.data(), m.iptime_fill) != 0) return "iptime window";
  }
  if (std::memcmp(&r.config, &m.config, 30) != 0) return "config copy";
  if (std::memcmp(&r.lanipp, &m.lanipp, 31) != 0) return "lanipp copy";
  if (std::memcmp(r.iptime.m_tag, m.iptime_tag, 7) != 0) return "iptime tag";
  if (r.iptime.m_server_count != m.iptime_count) return "iptime count";
  if (r.iptime.m_crc != m.iptime_crc) return "iptime crc";
  // Equal sizes are needed before the loop indexes both lists with one counter.
  if (r.iptime.m_server_times.size() != m.iptime_times.size()) return "iptime entries";
  for (std::size_t i = 0; i < m.iptime_times.size(); ++i) {
    if (r.iptime.m_server_times[i].delay_ms != m.iptime_times[i].delay_ms ||
        std::memcmp(r.iptime.m_server_times[i].m_ip, m.iptime_times[i].m_ip, 16) != 0)
      return "iptime entry";
  }
  return "";
}

}  // namespace reference
