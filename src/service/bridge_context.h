// What every part of the cross-server bridge works with: the service's lock
// and dialect, the link to the other servers and the port of our own devices.
#pragma once

#include <pthread.h>

#include "service/cluster_link.h"
#include "service/device_port.h"
#include "service/dialect.h"

struct S_BridgeContext {
  pthread_mutex_t& lock;
  const S_ServiceDialect& dialect;
  ClusterLink& link;
  DevicePort& home;  // our devices' transport, reached from the cluster's threads
};
