// Joining a cluster: what start-up calls, once, when config.json has "cluster".
// Nothing of this room exists in a service started without it.
#pragma once

#include "directory/directory.h"

namespace cluster {

// Creates the engine connection and starts connecting (in the background:
// an unreachable engine does not hold the start up). False when the settings
// cannot be used, after one line saying why.
bool Join(const S_ClusterSettings& settings);

}  // namespace cluster
