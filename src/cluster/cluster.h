// Joining a cluster: what start-up calls, once, when config.json has "cluster".
// Nothing of this module exists in a service started without it.
#pragma once

#include "directory/directory.h"
#include "service/device_port.h"
#include "service/device_service.h"

namespace cluster {

// One transport's device service and a port to its own connections that
// works from any thread.
struct S_Member {
  DeviceService& service;
  DevicePort& home;
};

// Creates the engine connection and starts connecting (in the background:
// an unreachable engine does not hold the start up), and attaches both
// device services. Before the transports start. False when the settings
// cannot be used, after one line saying why.
bool Join(const S_ClusterSettings& settings, S_Member tcp, S_Member udp);

}  // namespace cluster
