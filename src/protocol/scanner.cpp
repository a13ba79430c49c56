#include "protocol/scanner.h"

#include <cstring>

#include "log/log.h"
#include "metrics/metrics.h"
#include "protocol/cipher.h"
#include "protocol/deployment.h"

namespace {

constexpr std::size_t kTagLength = 7;

// Pushes b into a mirrored ring of capacity k (a window's push): while the
// window is not full the byte goes to logical position `fill`; once full the
// oldest byte is overwritten and the head moves on. Two stores per byte.
template <typename Head>
inline void PushByte(std::uint8_t* ring, std::size_t k, Head& head, std::uint32_t& fill, std::uint8_t b) {
  if (fill < k) {
    std::size_t pos = static_cast<std::size_t>(head) + static_cast<std::size_t>(fill);
    if (pos >= k) pos -= k;
    ring[pos] = b;
    ring[pos + k] = b;
    ++fill;
  } else {
    const std::size_t pos = static_cast<std::size_t>(head);
    ring[pos] = b;
    ring[pos + k] = b;
    head = static_cast<Head>(pos + 1 == k ? 0 : pos + 1);
  }
}

// After the window seen at ring + head was changed in place (deciphering),
// brings the other copy of each changed byte up to date. O(k), only on a match.
inline void SyncMirror(std::uint8_t* ring, std::size_t k, std::size_t head) {
  // The view covers ring[head, k) (mirrored at +k) and ring[k, k + head) (mirrored at -k).
  std::memcpy(ring + head + k, ring + head, k - head);
  std::memcpy(ring, ring + k, head);
}

inline std::uint16_t GetU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t GetU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline bool StartsWith(const std::uint8_t* window, const char (&tag)[8]) {
  return window[0] == static_cast<std::uint8_t>(tag[0]) && std::memcmp(window, tag, kTagLength) == 0;
}

// Holds the record's shared lock, if any, while a checked frame is copied in.
class CommitGuard {
 public:
  explicit CommitGuard(pthread_mutex_t* lock) : lock_(lock) {
    if (lock_ != nullptr) pthread_mutex_lock(lock_);
  }
  ~CommitGuard() {
    if (lock_ != nullptr) pthread_mutex_unlock(lock_);
  }
  CommitGuard(const CommitGuard&) = delete;
  CommitGuard& operator=(const CommitGuard&) = delete;

 private:
  pthread_mutex_t* lock_;
};

// One scan: the transport, the record and the identity taken on entry.
class Scanner {
 public:
  Scanner(E_ScanTransport transport, S_DevicePair* record, const DeviceCmdCb& callback,
          pthread_mutex_t* shared_lock)
      : transport_(transport), r_(record), callback_(callback), shared_lock_(shared_lock) {
    std::memcpy(entry_mac_, record->config.m_mac, 6);
  }

  void Feed(const std::uint8_t* data, int length) {
    S_DevicePair& r = *r_;
    HoldScanWindows(&r);
    S_ScanWindows& wins = *r.m_windows;
    for (int i = 0; i < length; ++i) {
      const std::uint8_t b = data[i];
      // 1. Push into the four windows.
      PushByte(wins.config.m_ring, 30, wins.config.m_head, r.m_config_fill, b);
      PushByte(wins.lanipp.m_ring, 31, wins.lanipp.m_head, r.m_lanipp_fill, b);
      PushByte(wins.tag.m_ring, 7, wins.tag.m_head, r.m_tag_fill, b);
      S_IpTimeWindow& iw = r.m_iptime_window;
      PushByte(iw.m_ring, iw.m_size, iw.m_head, r.m_iptime_fill, b);
      // 2. to 5. The frame tests, in their fixed order. A raised command resets
      // the fill counts (callback contract), so later tests find no full window.
      if (r.m_config_fill == 30 && StartsWith(wins.config.view(), "config:")) TestConfig();
      if (r.m_lanipp_fill == 31 && StartsWith(wins.lanipp.view(), "lanipp:")) TestLanipp();
      if (r.m_iptime_fill == iw.m_size && StartsWith(iw.view(), "iptime:")) TestIpTime();
      if (r.m_tag_fill == 7) TestTags();
    }
    ReleaseScanWindowsIfEmpty(&r);
  }

 private:
  void Raise(E_DeviceCommand command, const char* name, const std::uint8_t* mac) {
    if (transport_ == E_ScanTransport::kUdp) {
      ORVEX_LOG("udp %s: %s ...", name, ToMacString(mac, 6).c_str());
    }
    callback_(command);
  }

  metrics::Transport Counted() const { return transport_ == E_ScanTransport::kTcp ? metrics::kTcp : metrics::kUdp; }

  void TestConfig() {
    S_DevicePair& r = *r_;
    S_FixedWindow<30>& window = r.m_windows->config;
    std::uint8_t* w = window.view();
    orvex_decrypt(w + 7, 23, deployment::FrameKey());
    SyncMirror(window.m_ring, 30, window.m_head);
    if (crc16(w, 28) != GetU16(w + 28)) return metrics::CountChecksumFailure(Counted(), metrics::kFrameConfig);
    {
      CommitGuard guard(shared_lock_);
      std::memcpy(&r.config, w, 30);
    }
    Raise(cmdConfig, "cmdConfig", entry_mac_);
  }

  void TestLanipp() {
    S_DevicePair& r = *r_;
    S_FixedWindow<31>& window = r.m_windows->lanipp;
    std::uint8_t* w = window.view();
    orvex_decrypt(w + 7, 24, deployment::FrameKey());
    SyncMirror(window.m_ring, 31, window.m_head);
    if (crc16(w, 29) != GetU16(w + 29)) return metrics::CountChecksumFailure(Counted(), metrics::kFrameLanipp);
    {
      CommitGuard guard(shared_lock_);
      std::memcpy(&r.lanipp, w, 31);
    }
    Raise(cmdLocalIPPort, "cmdLocalIPPort", entry_mac_);
  }

  void TestIpTime() {
    S_DevicePair& r = *r_;
    S_IpTimeWindow& iw = r.m_iptime_window;
    const std::size_t s = iw.m_size;
    std::uint8_t* w = iw.view();
    // 4.1 Decipher in the window; K over everything but the last two bytes.
    orvex_decrypt(w + 7, s - 7, deployment::FrameKey());
    const std::uint16_t k = crc16(w, static_cast<int>(s - 2));
    // 4.2 Tag and announced count. The partner reads the report under the lock.
    bool accepted;
    {
      CommitGuard guard(shared_lock_);
      S_IpTime& report = r.iptime;
      std::memcpy(report.m_tag, w, 7);
      const std::uint16_t n = GetU16(w + 7);
      report.m_server_count = n;
      // 4.3 The entries that lie inside the window (all n when n <= N).
      report.m_server_times.clear();
      const std::size_t max_entries = (s - 11) / 20;  // N
      if (report.m_server_times.capacity() < max_entries) report.m_server_times.reserve(max_entries);
      const std::string mac = m_enable_log ? ToMacString(r.config.m_mac, 6) : std::string();
      std::size_t off = 9;
      for (std::uint16_t e = 0; e < n && off + 20 <= s; ++e, off += 20) {
        S_ServerTime t;
        t.delay_ms = GetU32(w + off);
        std::memcpy(t.m_ip, w + off + 4, 16);
        report.m_server_times.push_back(t);
        ORVEX_LOG("[%s]->%s : %d ms", mac.c_str(), log_escape(t.m_ip, 16).c_str(), static_cast<int>(t.delay_ms));
      }
      // 4.4 The checksum after the n-th entry, when the entries and it fit.
      const bool fits = n <= max_entries;  // then off == 9 + 20n and off + 2 <= s
      report.m_crc = fits ? GetU16(w + off) : 0;
      // 4.5 Consumed: the bytes after the checksum move to the front, zeros after
      // them; the fill count stays. Rewritten as a fresh ring with head 0.
      const std::size_t used = fits ? off + 2 : s;
      const std::size_t rest = s - used;
      std::uint8_t* ring = iw.m_ring;
      std::memmove(ring, w + used, rest);  // w + used >= ring + used > ring: overlap-safe
      std::memset(ring + rest, 0, s - rest);
      std::memcpy(ring + s, ring, s);
      iw.m_head = 0;
      // 4.6 Accept or empty the report.
      accepted = fits && k == report.m_crc;
      if (!accepted) {
        report.m_server_count = 0;
        report.m_server_times.clear();
        ORVEX_LOG("error:ip time package crc error...");
        metrics::CountChecksumFailure(Counted(), metrics::kFrameIptime);
      }
    }
    if (accepted) Raise(cmdIpTime, "cmdIpTime", r.config.m_mac);
  }

  void TestTags() {
    const std::uint8_t* w = r_->m_windows->tag.view();
    if (w[0] == 'i' && w[1] == 'p') {
      if (std::memcmp(w, "iplist:", kTagLength) == 0) return Raise(cmdIpList, "cmdIpList", entry_mac_);
      if (std::memcmp(w, "ipping:", kTagLength) == 0) return Raise(cmdIpPing, "cmdIpPing", entry_mac_);
      if (std::memcmp(w, "ipport:", kTagLength) == 0) return Raise(cmdIPPort, "cmdIPPort", entry_mac_);
    } else if (w[0] == 'b' && std::memcmp(w, "bridge:", kTagLength) == 0) {
      return Raise(cmdRelay, "cmdRelay", entry_mac_);
    }
  }

  E_ScanTransport transport_;
  S_DevicePair* r_;
  const DeviceCmdCb& callback_;
  pthread_mutex_t* shared_lock_;
  std::uint8_t entry_mac_[6];
};

}  // namespace

void PaserCommands(E_ScanTransport transport, S_DevicePair* record, const std::uint8_t* data,
                   int length, const DeviceCmdCb& callback, pthread_mutex_t* shared_lock) {
  if (record == nullptr || data == nullptr || length <= 0) return;
  Scanner scanner(transport, record, callback, shared_lock);
  scanner.Feed(data, length);
}
