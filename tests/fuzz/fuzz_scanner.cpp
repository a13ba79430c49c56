// libFuzzer target for the command scanner. The input's first two
// bytes choose N (0..39) and how the handler behaves; the rest is the stream,
// cut into pieces whose lengths come from a seed in the input. Checks the
// record's invariants after every piece and, while the handler keeps the
// contract, that the record matches the literal model.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_check.h"
#include "../protocol/reference_scanner.h"
#include "log/log.h"
#include "protocol/scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint16_t n_servers = data[0] % 40;
  const bool keeps_contract = (data[1] & 0x80) == 0;  // a handler that forgets the reset, sometimes
  // Log arguments (identity text, escaped address) are formatted only while
  // logging is on; no log file is set up, so nothing is written.
  log_set_enabled((data[1] & 1) != 0);
  std::uint32_t split_seed = data[2] | 1u;
  data += 3;
  size -= 3;

  S_DevicePair* r = NewDevicePair(n_servers);
  reference::Scanner model(n_servers);
  std::size_t raised = 0;
  const DeviceCmdCb handler = [&](E_DeviceCommand c) {
    Check(c == cmdIpList || c == cmdIpPing || c == cmdIpTime || c == cmdConfig || c == cmdRelay ||
              c == cmdIPPort || c == cmdLocalIPPort,
          "command value");
    ++raised;
    if (keeps_contract) ResetScannerWindows(r);
  };
  std::size_t pos = 0;
  while (pos < size) {
    split_seed = split_seed * 1103515245u + 12345u;
    std::size_t len = (split_seed >> 16) % 64;  // 0..63, pieces of 0 included
    if (len > size - pos) len = size - pos;
    PaserCommands(r, data + pos, static_cast<int>(len), handler);
    pos += len;
    Check(r->m_config_fill <= 30, "config fill");
    Check(r->m_lanipp_fill <= 31, "lanipp fill");
    Check(r->m_tag_fill <= 7, "tag fill");
    Check(r->m_iptime_window.size() == 20u * n_servers + 11u, "iptime window size");
    Check((r->m_windows == nullptr) ==
              ((r->m_config_fill | r->m_lanipp_fill | r->m_tag_fill | r->m_iptime_fill) == 0),
          "windows held exactly while a window holds bytes");
    Check((r->m_iptime_window.m_ring == nullptr) == (r->m_windows == nullptr), "iptime ring with the windows");
    Check(r->m_iptime_window.m_head < r->m_iptime_window.size(), "iptime head");
    Check(r->m_iptime_fill <= r->m_iptime_window.size(), "iptime fill");
    Check(r->iptime.m_server_times.size() <= n_servers, "delay report size");
    if (keeps_contract) {
      model.Feed(data + pos - len, len);
      Check(reference::Compare(*r, model)[0] == '\0', reference::Compare(*r, model));
      Check(model.raised.size() == raised, "commands raised");
    }
  }
  FreeDevicePair(r);
  return 0;
}
