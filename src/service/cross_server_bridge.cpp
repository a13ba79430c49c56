#include "service/cross_server_bridge.h"

CrossServerBridge::CrossServerBridge(const S_BridgeContext& context, Pairing& pairing, Notifier& notifier)
    : home_(context.home),
      pairs_(context, partners_, pairing, notifier),
      relay_(context, partners_, pairs_, notifier),
      remote_port_(partners_, context.link, context.home, pairs_, relay_),
      routed_(context.home, remote_port_),
      seeks_(context, routed_, pairing, notifier, pairs_) {}

// With a cluster the other servers are asked, and the device hears the result later.
bool CrossServerBridge::SeekElsewhere(DevicePort& port, S_DevicePair& record) {
  seeks_.SeekRemote(port, record);
  return true;
}
