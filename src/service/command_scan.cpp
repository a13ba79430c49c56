#include "service/command_scan.h"

#include <chrono>
#include <cstring>

#include "directory/directory.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "protocol/frames.h"
#include "service/log_budget.h"

namespace {
const char* CommandName(E_DeviceCommand command) {
  switch (command) {
    case cmdIpList: return "cmdIpList";
    case cmdIpPing: return "cmdIpPing";
    case cmdIpTime: return "cmdIpTime";
    case cmdConfig: return "cmdConfig";
    case cmdRelay: return "cmdRelay";
    case cmdIPPort: return "cmdIPPort";
    case cmdLocalIPPort: return "cmdLocalIPPort";
  }
  return "";
}
}  // namespace

CommandScan::CommandScan(Commands& commands, UnprovenConnections& unproven, DevicePort& port, CONNID id,
                         S_DevicePair* record)
    : commands_(commands), unproven_(unproven), dialect_(commands.dialect()), port_(port), id_(id), record_(record) {
  // A command's log line shows the identity the device had when its bytes arrived.
  std::memcpy(entry_mac_, record->config.m_mac, sizeof(entry_mac_));
}

void CommandScan::OnCommand(E_DeviceCommand command) {
  if (dialect_.log_commands && log_enabled() && MayLog()) {
    // The delay report's line shows the identity as the frame was examined.
    const std::uint8_t* mac = command == cmdIpTime ? record_->config.m_mac : entry_mac_;
    ORVEX_LOG("udp %s: %s ...", CommandName(command), ToMacString(mac, 6).c_str());
  }
  if (Proves(command)) {
    unproven_.Proven(record_);
  } else if (HeldBack(command)) {
    ResetScannerWindows(record_);
    metrics::CountReplyLimited(dialect_.counted);
    return;
  }
  commands_.OnDeviceCommand(port_, id_, record_, command);
}

void CommandScan::OnChecksumFailure(E_CheckedFrame frame) {
  metrics::CountChecksumFailure(dialect_.counted, static_cast<metrics::Frame>(frame));
}

bool CommandScan::MayLog() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  std::uint32_t suppressed = 0;
  if (!TakeLogLine(record_->m_log_budget, now.count(), suppressed)) return false;
  if (suppressed != 0) {
    ORVEX_LOG("warn: connection %d: %u similar log lines about its bytes were not written", static_cast<int>(id_),
              suppressed);
  }
  return true;
}

// Only frames with a checksum are raised after it matched: their sender knows the frame key.
bool CommandScan::Proves(E_DeviceCommand command) {
  return command == cmdConfig || command == cmdLocalIPPort || command == cmdIpTime;
}

// A receive causes a bounded number of answers; an answer to a connection
// that has not proven itself goes once per tag in a receive, and only
// within its address's budget.
bool CommandScan::HeldBack(E_DeviceCommand command) {
  const std::size_t bytes = AnswerBytes(command);
  if (bytes == 0) return false;
  const unsigned most = dialect_.max_answers_per_receive;
  if (most != 0 && answers_ >= most) return true;
  if (dialect_.limit_unproven_replies && !record_->m_proven && UnprovenHeldBack(command, bytes)) return true;
  ++answers_;
  return false;
}

bool CommandScan::UnprovenHeldBack(E_DeviceCommand command, std::size_t bytes) {
  const unsigned bit = 1u << static_cast<unsigned>(command);
  if ((answered_ & bit) != 0) return true;
  answered_ |= bit;
  return !unproven_.MayAnswer(port_, id_, bytes);
}

// What the service sends an unproven connection for a command (a "bridge:"
// from it is refused with a status frame).
std::size_t CommandScan::AnswerBytes(E_DeviceCommand command) {
  switch (command) {
    case cmdIpList: return CurrentListPack().m_bytes.size();
    case cmdIpPing: return m_server_ping_pack.m_bytes.size();
    case cmdRelay: return kStatusFrameSize;
    default: return 0;
  }
}
