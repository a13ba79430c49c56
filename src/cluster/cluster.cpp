#include "cluster/cluster.h"

#include <array>

#include "cluster/engine.h"
#include "cluster/liveness.h"
#include "cluster/meeting.h"
#include "cluster/worker.h"

namespace cluster {
namespace {

struct S_Cluster {
  explicit S_Cluster(const S_ClusterSettings& settings)
      : engine(settings), liveness(engine, [this](const std::string& instance) { ServerGone(instance); }) {}
  void ServerGone(const std::string& instance) {
    for (Meeting* meeting : meetings) meeting->OnServerGone(instance);
  }

  Engine engine;
  Worker worker;
  Liveness liveness;
  std::array<Meeting*, 2> meetings{};
};

}  // namespace

// Everything made here is never destroyed, like the servers: exit() may run
// while the engine's and the worker's threads still use it.
bool Join(const S_ClusterSettings& settings, S_Member tcp, S_Member udp) {
  S_Cluster* cluster = new S_Cluster(settings);
  cluster->meetings = {new Meeting(cluster->engine, cluster->worker, cluster->liveness, tcp.service, metrics::kTcp),
                       new Meeting(cluster->engine, cluster->worker, cluster->liveness, udp.service, metrics::kUdp)};
  if (!cluster->engine.Start()) return false;
  tcp.service.AttachCluster(*cluster->meetings[0], tcp.home);
  udp.service.AttachCluster(*cluster->meetings[1], udp.home);
  cluster->worker.AddTick([cluster](std::int64_t now) { cluster->liveness.Tick(now); });
  for (Meeting* meeting : cluster->meetings) {
    cluster->worker.AddTick([meeting](std::int64_t now) { meeting->Tick(now); });
    meeting->Start();
  }
  cluster->worker.Post([cluster] { cluster->liveness.Start(); });
  cluster->worker.Start();
  return true;
}

}  // namespace cluster
