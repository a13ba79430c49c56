#include "protocol/scanner.h"

#include <cstring>

#include "log/log.h"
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

// Brackets the copy of a checked frame into the record with the handler's hooks.
class FrameCopy {
 public:
  explicit FrameCopy(ScanHandler& handler) : handler_(handler) { handler_.BeforeFrameCopy(); }
  ~FrameCopy() { handler_.AfterFrameCopy(); }
  FrameCopy(const FrameCopy&) = delete;
  FrameCopy& operator=(const FrameCopy&) = delete;

 private:
  ScanHandler& handler_;
};

// One scan of one record.
class Scanner {
 public:
  Scanner(S_DevicePair* record, ScanHandler& handler) : r_(record), handler_(handler) {}

  void Feed(const std::uint8_t* data, int length) {
    S_DevicePair& r = *r_;
    HoldScanWindows(&r);
    S_ScanWindows& wins = *r.m_windows;
    for (int i = 0; i < length; ++i) {
      const std::uint8_t b = data[i];
      // Every byte enters all four windows before any test looks at them.
      PushByte(wins.config.m_ring, 30, wins.config.m_head, r.m_config_fill, b);
      PushByte(wins.lanipp.m_ring, 31, wins.lanipp.m_head, r.m_lanipp_fill, b);
      PushByte(wins.tag.m_ring, 7, wins.tag.m_head, r.m_tag_fill, b);
      S_IpTimeWindow& iw = r.m_iptime_window;
      PushByte(iw.m_ring, iw.m_size, iw.m_head, r.m_iptime_fill, b);
      // The frame tests, in a fixed order. A raised command resets the fill
      // counts (handler contract), so later tests find no full window.
      if (r.m_config_fill == 30 && StartsWith(wins.config.view(), "config:")) TestConfig();
      if (r.m_lanipp_fill == 31 && StartsWith(wins.lanipp.view(), "lanipp:")) TestLanipp();
      if (r.m_iptime_fill == iw.m_size && StartsWith(iw.view(), "iptime:")) TestIpTime();
      if (r.m_tag_fill == 7) TestTags();
    }
    ReleaseScanWindowsIfEmpty(&r);
  }

 private:
  void Raise(E_DeviceCommand command) { handler_.OnCommand(command); }

  void TestConfig() {
    S_DevicePair& r = *r_;
    S_FixedWindow<30>& window = r.m_windows->config;
    std::uint8_t* w = window.view();
    orvex_decrypt(w + 7, 23, deployment::FrameKey());
    SyncMirror(window.m_ring, 30, window.m_head);
    if (crc16(w, 28) != GetU16(w + 28)) return handler_.OnChecksumFailure(kCheckedConfig);
    {
      FrameCopy copy(handler_);
      std::memcpy(&r.config, w, 30);
    }
    Raise(cmdConfig);
  }

  void TestLanipp() {
    S_DevicePair& r = *r_;
    S_FixedWindow<31>& window = r.m_windows->lanipp;
    std::uint8_t* w = window.view();
    orvex_decrypt(w + 7, 24, deployment::FrameKey());
    SyncMirror(window.m_ring, 31, window.m_head);
    if (crc16(w, 29) != GetU16(w + 29)) return handler_.OnChecksumFailure(kCheckedLanipp);
    {
      FrameCopy copy(handler_);
      std::memcpy(&r.lanipp, w, 31);
    }
    Raise(cmdLocalIPPort);
  }

  // The window is deciphered in place and checked over everything but its
  // last two bytes; the announced entries are read into the report, then the
  // window gives up the frame's bytes. A report that fails is emptied.
  void TestIpTime() {
    S_IpTimeWindow& iw = r_->m_iptime_window;
    std::uint8_t* w = iw.view();
    orvex_decrypt(w + 7, iw.m_size - 7, deployment::FrameKey());
    const std::uint16_t checksum = crc16(w, static_cast<int>(iw.m_size - 2));
    bool accepted;
    {
      FrameCopy copy(handler_);
      const std::size_t used = ReadReport(w, iw.m_size);
      ConsumeIpTimeWindow(iw, used);
      accepted = used != 0 && checksum == r_->iptime.m_crc;
      if (!accepted) EmptyReport();
    }
    if (!accepted) return handler_.OnChecksumFailure(kCheckedIptime);
    Raise(cmdIpTime);
  }

  // Tag, count and the entries that lie inside the window (all n when n <= N),
  // each logged, then the checksum after the n-th entry. Returns the bytes the
  // frame used, or 0 when its entries and checksum do not fit the window.
  std::size_t ReadReport(const std::uint8_t* w, std::size_t size) {
    S_IpTime& report = r_->iptime;
    std::memcpy(report.m_tag, w, 7);
    const std::uint16_t n = GetU16(w + 7);
    report.m_server_count = n;
    report.m_server_times.clear();
    const std::size_t max_entries = (size - 11) / 20;  // N
    if (report.m_server_times.capacity() < max_entries) report.m_server_times.reserve(max_entries);
    const std::string mac = log_enabled() ? ToMacString(r_->config.m_mac, 6) : std::string();
    std::size_t off = 9;
    for (std::uint16_t e = 0; e < n && off + 20 <= size; ++e, off += 20) {
      S_ServerTime t;
      t.delay_ms = GetU32(w + off);
      std::memcpy(t.m_ip, w + off + 4, 16);
      report.m_server_times.push_back(t);
      if (log_enabled() && handler_.MayLog()) {
        ORVEX_LOG("[%s]->%s : %d ms", mac.c_str(), log_escape(t.m_ip, 16).c_str(), static_cast<int>(t.delay_ms));
      }
    }
    const bool fits = n <= max_entries;  // then off == 9 + 20n and off + 2 <= size
    report.m_crc = fits ? GetU16(w + off) : 0;
    return fits ? off + 2 : 0;
  }

  // The bytes after the frame move to the front, zeros after them, as a fresh
  // ring with head 0; the fill count stays. used 0: the whole window went.
  static void ConsumeIpTimeWindow(S_IpTimeWindow& iw, std::size_t used) {
    const std::size_t s = iw.m_size;
    if (used == 0) used = s;
    const std::size_t rest = s - used;
    std::uint8_t* ring = iw.m_ring;
    std::memmove(ring, iw.view() + used, rest);  // view + used >= ring + used > ring: overlap-safe
    std::memset(ring + rest, 0, s - rest);
    std::memcpy(ring + s, ring, s);
    iw.m_head = 0;
  }

  void EmptyReport() {
    r_->iptime.m_server_count = 0;
    r_->iptime.m_server_times.clear();
    if (log_enabled() && handler_.MayLog()) ORVEX_LOG("error:ip time package crc error...");
  }

  void TestTags() {
    const std::uint8_t* w = r_->m_windows->tag.view();
    if (w[0] == 'i' && w[1] == 'p') {
      if (std::memcmp(w, "iplist:", kTagLength) == 0) return Raise(cmdIpList);
      if (std::memcmp(w, "ipping:", kTagLength) == 0) return Raise(cmdIpPing);
      if (std::memcmp(w, "ipport:", kTagLength) == 0) return Raise(cmdIPPort);
    } else if (w[0] == 'b' && std::memcmp(w, "bridge:", kTagLength) == 0) {
      return Raise(cmdRelay);
    }
  }

  S_DevicePair* r_;
  ScanHandler& handler_;
};

// A plain callback as a handler.
class CallbackHandler final : public ScanHandler {
 public:
  explicit CallbackHandler(const DeviceCmdCb& callback) : callback_(callback) {}
  void OnCommand(E_DeviceCommand command) override { callback_(command); }

 private:
  const DeviceCmdCb& callback_;
};

}  // namespace

void ScanCommands(S_DevicePair* record, const std::uint8_t* data, int length, ScanHandler& handler) {
  if (record == nullptr || data == nullptr || length <= 0) return;
  Scanner scanner(record, handler);
  scanner.Feed(data, length);
}

void PaserCommands(S_DevicePair* record, const std::uint8_t* data, int length, const DeviceCmdCb& callback) {
  CallbackHandler handler(callback);
  ScanCommands(record, data, length, handler);
}
