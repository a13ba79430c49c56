// A little device traffic on a server, so that its counters have moved when
// Prometheus reads them: the devices stay connected while it scrapes.
#pragma once

#include <cstdint>

#include "support/device_client.h"

namespace promtest {

class Traffic {
 public:
  // Over each transport two devices pair, bridge and relay a few bytes each
  // way, and a device pings before it configures. False when any step got
  // no answer it should have.
  bool Drive(std::uint16_t port);

 private:
  testsupport::TcpDeviceClient tcp_[2];
  testsupport::UdpDeviceClient udp_[2];
  testsupport::TcpDeviceClient tcp_pinger_;
  testsupport::UdpDeviceClient udp_pinger_;
};

}  // namespace promtest
