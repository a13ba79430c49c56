// The command scanner: finds device frames in a byte stream with
// four sliding windows kept in the connection's S_DevicePair.
#pragma once

#include <cstdint>

#include "protocol/device_record.h"

// The frames that carry a checksum.
enum E_CheckedFrame : unsigned { kCheckedConfig = 0, kCheckedLanipp = 1, kCheckedIptime = 2 };

// What a scan tells its caller, in the order of the bytes.
class ScanHandler {
 public:
  // Once per recognised command. Must begin by setting the record's four fill
  // counts to 0 (ResetScannerWindows): then at most one command is raised per
  // byte and every window refills from the next byte on. May do anything else
  // with the record except free it or call ResetIpTimeWindow.
  virtual void OnCommand(E_DeviceCommand command) = 0;
  // A checksum frame whose checksum did not match.
  virtual void OnChecksumFailure(E_CheckedFrame) {}
  // A checked frame is copied into the record's config, lanipp or iptime
  // between these two calls. Those are the fields other connections read, so a
  // caller whose records are shared between threads takes its lock here.
  virtual void BeforeFrameCopy() {}
  virtual void AfterFrameCopy() {}
  // Asked before each log line the scan writes (a delay entry, a failed
  // delay report): false drops the line. A caller bounds what one peer's
  // bytes can write into the log here.
  virtual bool MayLog() { return true; }

 protected:
  ~ScanHandler() = default;
};

// Scans `length` bytes in order (nothing for length <= 0), updating the
// record's windows and its config / lanipp / iptime copies.
void ScanCommands(S_DevicePair* record, const std::uint8_t* data, int length, ScanHandler& handler);

// The same with a plain command callback, which must keep the contract of
// ScanHandler::OnCommand.
void PaserCommands(S_DevicePair* record, const std::uint8_t* data, int length, const DeviceCmdCb& callback);

// Sets the four fill counts to 0: the first step of every command handler.
inline void ResetScannerWindows(S_DevicePair* record) {
  record->m_config_fill = 0;
  record->m_lanipp_fill = 0;
  record->m_tag_fill = 0;
  record->m_iptime_fill = 0;
}
