#include "cluster/cluster.h"

#include <array>

#include "cluster/engine.h"
#include "cluster/liveness.h"
#include "cluster/meeting.h"
#include "cluster/outbox.h"
#include "cluster/worker.h"
#include "metrics/metrics.h"

namespace cluster {
namespace {

// The queue toward the engine: past the high mark devices that add to it
// wait (TCP) or lose what they add (UDP) until it is below the low mark. Eight
// relay windows: streaming pairs are held by their own windows first.
constexpr Outbox::S_Budget kBudget{32u << 20, 8u << 20};

struct S_Cluster {
  explicit S_Cluster(const S_ClusterSettings& settings)
      : engine(settings),
        outbox(kBudget, [this] { ForEach([](Meeting& m) { m.OnDrained(); }); }),
        worker(outbox, [this](Outbox::S_Item& item) { Publish(item); }),
        liveness(engine, settings.m_settle_ms, [this](const std::string& instance, std::uint64_t epoch) {
          ForEach([&](Meeting& m) { m.OnServerChange(instance, epoch); });
        }) {}

  template <class Each>
  void ForEach(Each each) {
    for (Meeting* meeting : meetings) each(*meeting);
  }
  // On the worker: the message leaves stamped with this connection's epoch,
  // or its pair hears it could not.
  void Publish(Outbox::S_Item& item) {
    StampEpoch(item.bytes, engine.epoch());
    if (item.sequenced) StampSeq(item.bytes, meetings[item.owner.transport]->NextSeq(item.owner));
    if (engine.Publish(item.subject, item.reply, item.bytes)) {
      metrics::CountClusterMessageOut(static_cast<metrics::Transport>(item.owner.transport), item.bytes.size());
    } else if (item.owner.device != 0) {
      meetings[item.owner.transport]->OnUndelivered(item.owner);
    }
  }
  void Tick(std::int64_t now_ms) {
    liveness.Tick(now_ms);
    ForEach([&](Meeting& m) { m.Tick(now_ms); });
    metrics::SetClusterQueueBytes(static_cast<std::int64_t>(outbox.QueuedBytes()));
  }

  Engine engine;
  Outbox outbox;
  Worker worker;
  Liveness liveness;
  WindowRoom room;
  std::array<Meeting*, 2> meetings{};
};

Meeting* NewMeeting(S_Cluster& cluster, S_Member member, metrics::Transport transport) {
  return new Meeting(cluster.engine, cluster.outbox, cluster.liveness, cluster.room, member.service, member.home,
                     transport);
}

}  // namespace

// Everything made here is never destroyed, like the servers: exit() may run
// while the engine's and the worker's threads still use it. The meetings
// attach the services before any of those threads starts.
bool Join(const S_ClusterSettings& settings, S_Member tcp, S_Member udp) {
  S_Cluster* cluster = new S_Cluster(settings);
  cluster->meetings = {NewMeeting(*cluster, tcp, metrics::kTcp), NewMeeting(*cluster, udp, metrics::kUdp)};
  cluster->engine.SetHandlers([cluster](std::uint64_t) { cluster->liveness.BeatSoon(); },
                              [cluster] { cluster->ForEach([](Meeting& m) { m.OnLinkLost(); }); });
  if (!cluster->engine.Start()) return false;
  metrics::SetClusterQueueBytes(0);
  cluster->worker.AddTick([cluster](std::int64_t now) { cluster->Tick(now); });
  for (Meeting* meeting : cluster->meetings) meeting->Start();
  cluster->outbox.Post([cluster] { cluster->liveness.Start(); });
  cluster->worker.Start();
  return true;
}

}  // namespace cluster
