// What the service does for each command a scan of a device's bytes finds:
// answers the server list and pings, notes LAN addresses, configures and
// pairs (through Pairing), exchanges the pair's addresses, advises a server
// from the delay reports and switches relay on.
#pragma once

#include <pthread.h>

#include <string>

#include "protocol/device_record.h"
#include "service/device_port.h"
#include "service/dialect.h"
#include "service/notifier.h"
#include "service/pairing.h"

class Commands {
 public:
  Commands(pthread_mutex_t& lock, const S_ServiceDialect& dialect, Pairing& pairing, Notifier& notifier)
      : lock_(lock), dialect_(dialect), pairing_(pairing), notifier_(notifier) {}

  pthread_mutex_t& lock() { return lock_; }
  const S_ServiceDialect& dialect() const { return dialect_; }

  // Called once per recognised command of connection `id`, whose record is
  // `record`, without the lock.
  void OnDeviceCommand(DevicePort& port, CONNID id, S_DevicePair* record, E_DeviceCommand command);

 private:
  void HandleLanAddress(DevicePort& port, CONNID id, S_DevicePair* record);
  void HandleConfig(DevicePort& port, CONNID id, S_DevicePair* record);
  void HandleAddressExchange(DevicePort& port, S_DevicePair* record);
  // The switch-server advice a delay report gives the pair, and who hears it.
  struct Advice {
    S_ServerTime best{};
    CONNID own = 0;
    CONNID partner = 0;
    std::string own_mac, partner_mac;  // for the log line
  };
  void HandleDelayReport(DevicePort& port, S_DevicePair* record);
  bool Advise(DevicePort& port, S_DevicePair* record, Advice& advice);
  void HandleRelay(DevicePort& port, CONNID id, S_DevicePair* record);

  pthread_mutex_t& lock_;
  const S_ServiceDialect& dialect_;
  Pairing& pairing_;
  Notifier& notifier_;
};
