// One scan of one connection's bytes: each command found goes to Commands,
// within the bounds on answers a receive may cause, and a checked frame is
// copied into the record under the service lock (partners read it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/device_record.h"
#include "protocol/scanner.h"
#include "service/commands.h"
#include "service/device_port.h"
#include "service/unproven_connections.h"

class CommandScan final : public ScanHandler {
 public:
  CommandScan(Commands& commands, UnprovenConnections& unproven, DevicePort& port, CONNID id, S_DevicePair* record);

  void OnCommand(E_DeviceCommand command) override;
  void OnChecksumFailure(E_CheckedFrame frame) override;
  // Whether one more log line about the connection's bytes may be written.
  bool MayLog() override;
  void BeforeFrameCopy() override { pthread_mutex_lock(&commands_.lock()); }
  void AfterFrameCopy() override { pthread_mutex_unlock(&commands_.lock()); }

 private:
  static bool Proves(E_DeviceCommand command);
  bool HeldBack(E_DeviceCommand command);
  bool UnprovenHeldBack(E_DeviceCommand command, std::size_t bytes);
  static std::size_t AnswerBytes(E_DeviceCommand command);

  Commands& commands_;
  UnprovenConnections& unproven_;
  const S_ServiceDialect& dialect_;
  DevicePort& port_;
  CONNID id_;
  S_DevicePair* record_;
  std::uint8_t entry_mac_[6];
  unsigned answered_ = 0;  // the answer commands of this receive, by bit
  unsigned answers_ = 0;   // answers this receive asked for
};
