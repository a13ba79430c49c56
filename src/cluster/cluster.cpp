#include "cluster/cluster.h"

#include "cluster/engine.h"

namespace cluster {

bool Join(const S_ClusterSettings& settings) {
  // Never destroyed, like the servers: exit() may run while its threads deliver.
  Engine* engine = new Engine(settings);
  return engine->Start();
}

}  // namespace cluster
