// The frames the service sends devices: the status frame, the pair-address
// frame and the switch-server advice. Every send's failure is counted here,
// and said where the transport says so.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "protocol/device_record.h"
#include "protocol/frames.h"
#include "service/device_port.h"
#include "service/dialect.h"

class Notifier {
 public:
  Notifier(pthread_mutex_t& lock, const S_ServiceDialect& dialect) : lock_(lock), dialect_(dialect) {}

  // Queues the bytes for `id`; false, counted, when the port cannot.
  bool Send(DevicePort& port, CONNID id, const std::uint8_t* data, std::size_t length);
  void SendFailed();
  // The 12-byte status frame; `mac` (6 bytes) only appears in the log line.
  void SendDeviceNotify(DevicePort& port, CONNID id, const std::uint8_t* mac, E_DeviceStatus status);
  // One pair-address frame, first's addresses first, sent to first and then
  // second. Takes the lock itself: call it without.
  void SendDeviceRemoteIPPort(DevicePort& port, CONNID first, CONNID second);
  // One switch-server frame carrying `best`, sent to first and then second.
  // Takes the lock itself.
  void SendDeviceSwitchServer(DevicePort& port, const S_ServerTime* best, CONNID first, CONNID second);

 private:
  bool CopyLanAddressesLocked(DevicePort& port, CONNID first, CONNID second, S_PairAddress& side_a,
                              S_PairAddress& side_b);

  pthread_mutex_t& lock_;
  const S_ServiceDialect& dialect_;
};
