// What pairing asks of the other servers of a cluster, when the service has
// joined one (the cross-server bridge answers). Pairing itself never looks
// at where a partner is: it is called with the service lock held.
#pragma once

#include "protocol/device_record.h"
#include "service/device_port.h"

class OtherServers {
 public:
  // Whether this server counts the record in its gauges: a copy of a device
  // of another server is counted there.
  virtual bool CountsHere(const S_DevicePair& record) = 0;
  // The record's pair or relay flags were written: the other servers' interest
  // in its identity follows its configured flag.
  virtual void FlagsWritten(S_DevicePair& record) = 0;
  // No partner here: whether the device is sought on the other servers
  // (then it hears the result later).
  virtual bool SeekElsewhere(DevicePort& port, S_DevicePair& record) = 0;
  // The record is freed: the interest in its identity is dropped for good.
  virtual void Released(S_DevicePair& record) = 0;

 protected:
  ~OtherServers() = default;
};
