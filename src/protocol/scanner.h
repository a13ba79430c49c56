// The command scanner: finds device frames in a byte stream with
// four sliding windows kept in the connection's S_DevicePair.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "protocol/device_record.h"

// The TCP and UDP scanners differ only in their log lines.
enum class E_ScanTransport {
  kTcp,  // logs the per-entry "iptime:" line and the "iptime:" checksum error
  kUdp,  // the same, plus "udp cmdXxx: %s ..." just before each raised command
};

// Scans `length` bytes in order (nothing for length <= 0), updating the
// record's windows and its config / lanipp / iptime copies, and calls
// `callback` synchronously for each recognised command. The callback must
// begin every command by setting the four fill counts of the record to 0
// (m_config_fill, m_lanipp_fill, m_tag_fill, m_iptime_fill); then at most one
// command is raised per byte and every window refills from the next byte on.
// The callback may do anything else with the record except free it or call
// ResetIpTimeWindow.
//
// `shared_lock`, when given, is the lock under which other connections read
// this record's config, lanipp and iptime: it is held while a checked frame is
// copied into the record (never while the callback runs).
void PaserCommands(E_ScanTransport transport, S_DevicePair* record, const std::uint8_t* data,
                   int length, const DeviceCmdCb& callback, pthread_mutex_t* shared_lock = nullptr);

// Sets the four fill counts to 0: the first step of every command handler.
inline void ResetScannerWindows(S_DevicePair* record) {
  record->m_config_fill = 0;
  record->m_lanipp_fill = 0;
  record->m_tag_fill = 0;
  record->m_iptime_fill = 0;
}
