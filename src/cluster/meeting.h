// One transport's meeting point across servers: the device service's link
// to the engine. TCP and UDP have one each, in subject spaces of their own,
// so a device pairs only with devices of its own transport, as on one server.
// Its constructor attaches the device service to the cluster and keeps the
// CrossServerBridge that AttachCluster returns: what the engine and the other
// servers say goes straight to the bridge's seeks, pairs and relay, each of
// which takes the service's lock itself.
//
// Subjects (T: tcp or udp; an instance is two tokens, "<name>.<16 hex>"),
// each naming its sender, so that the engine's permissions can let a server
// speak only as itself:
//   orvex.T.dev.<identity>.<sender>          seeks for a device, wanted by the
//                                             servers where it waits
//   orvex.T.srv.<instance>.m.<sender>        what another server tells this one about a pair
//   orvex.T.srv.<instance>.r.<seek>.<conn>   the engine's answers to this server's seeks
// Every message is checked before it is taken: well formed (Decode), from the
// server its subject names, of a kind that subject carries, and from that
// server's current engine connection. Nothing is published on a subject made
// of received text that was not checked. Every message about a pair but a
// grant, a probe and its end is numbered in the pair's stream as it leaves,
// and each server we hold pairs with hears which we hold (pair_streams.h).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cluster/codec.h"
#include "cluster/engine.h"
#include "cluster/liveness.h"
#include "cluster/outbox.h"
#include "cluster/pair_streams.h"
#include "cluster/window_room.h"
#include "metrics/metrics.h"
#include "service/cross_server_bridge.h"
#include "service/device_port.h"
#include "service/device_service.h"
#include "service/log_budget.h"

namespace cluster {

class Meeting final : public ClusterLink, public Receiver {
 public:
  // A seek that has heard no acceptance by then has found nobody.
  static constexpr std::int64_t kSeekMs = 1000;

  // Attaches `service` to the cluster with this meeting as its link; `home`
  // reaches the service's own connections from the cluster's threads.
  Meeting(Engine& engine, Outbox& outbox, Liveness& liveness, WindowRoom& room, DeviceService& service,
          DevicePort& home, metrics::Transport transport);
  // Subscribes to this server's own subjects.
  void Start();
  // Seeks past their time or due again, relay windows used up, pairs the
  // other servers stopped listing, and the lists of ours that are due.
  void Tick(std::int64_t now_ms);
  // The number of a message of `owner`'s pair as it leaves (the worker's thread).
  std::uint64_t NextSeq(const Outbox::S_Owner& owner) { return streams_.Next(owner.device, owner.pair); }
  // What the engine and the other servers do to this transport's pairs.
  void OnServerChange(const std::string& instance, std::uint64_t epoch) {
    bridge_.pairs().OnServerChange(instance, epoch);
  }
  void OnLinkLost();
  void OnDrained() { bridge_.relay().OnClusterDrained(); }
  // A message the worker could not send.
  void OnUndelivered(const Outbox::S_Owner& owner) { bridge_.pairs().OnPairMessageLost(owner.device, owner.pair); }

  void Want(const std::uint8_t* mac) override;
  void Unwant(const std::uint8_t* mac) override;
  void Seek(const S_RemoteDevice& asker, std::uint64_t seek) override;
  void Accept(const S_CrossPair& pair, const S_RemoteDevice& ours) override;
  void Forward(const S_CrossPair& pair, const std::uint8_t* data, std::size_t length) override;
  void Update(const S_CrossPair& pair, const S_RemoteDevice& ours) override;
  void Gone(const S_CrossPair& pair) override;
  void Relay(const S_CrossPair& pair) override;
  void Relayed(const S_CrossPair& pair, std::uint64_t offset, const std::uint8_t* data, std::size_t length) override;
  void Grant(const S_CrossPair& pair, std::uint64_t limit) override;
  void Probe(const S_CrossPair& pair) override;
  void Hold(const S_CrossPair& pair) override;
  void Forget(const S_CrossPair& pair) override;
  std::int64_t RoundTripMs(const std::string& instance) const override { return liveness_.RoundTripMs(instance); }
  std::uint64_t TakeWindowRoom(std::uint64_t more) override { return room_.Take(more); }
  void GiveWindowRoom(std::uint64_t less) override { room_.Give(less); }
  bool OverBudget() const override { return outbox_.OverBudget(); }
  std::uint64_t QueuedByThisThread() const override { return Outbox::QueuedByThisThread(); }

  void OnMessage(const S_Delivered& message) override;

 private:
  struct S_Interest {
    Engine::Subscription* subscription = nullptr;
    std::int64_t made_ms = 0;
  };
  struct S_PendingSeek {
    CONNID conn = 0;
    std::int64_t deadline_ms = 0;  // unanswered then (0: at the next tick)
    std::int64_t interest_ms = 0;  // when our interest in the asker's identity was made
    bool settled = false;          // asked once more already, after the settle time
    bool again = false;            // to be sent again at the deadline
    S_Message message;
  };
  // Where a delivered message came from, as its subject says.
  struct S_Route {
    enum Kind { kNone, kServer, kDevice } kind = kNone;
    std::string_view sender;
    std::string_view identity;
  };

  const std::string& Prefix() const { return prefix_; }
  const std::string& Own() const { return own_; }
  std::string ToServer(const std::string& instance) const;
  S_Route RouteOf(std::string_view subject) const;
  // Queues a message about `pair`, which ends if it cannot be sent.
  void SendAbout(const S_CrossPair& pair, S_Message message, const std::string& key = {}, bool ordered = true);
  static S_Message About(Kind kind, const S_CrossPair& pair);
  std::string KeyOf(char what, const S_CrossPair& pair) const;
  void Interest(const std::string& token, int change);
  void SyncInterest(const std::string& token);
  void SendSeek(S_Message message);
  bool Refuse(const char* why);
  bool Authentic(const S_Route& route, const S_Message& message);
  void Handle(const S_Message& message);
  void TakeAccept(const S_Message& message);
  void TakeHeld(const S_Message& message);
  void SendLists(std::int64_t now_ms);
  // A relayed message to our device: a stream's bytes, or whole datagrams.
  void DeliverRelayed(const S_CrossPair& pair, const S_Message& message);
  void AnswerNobody(const std::string& subject);
  // The seeks due: past their deadline (forgotten) or to be sent again.
  void TakeDue(std::int64_t now_ms, std::vector<std::pair<std::uint64_t, CONNID>>& expired,
               std::vector<S_Message>& again);

  Engine& engine_;
  Outbox& outbox_;
  Liveness& liveness_;
  WindowRoom& room_;
  const metrics::Transport transport_;
  // Subjects and their parts, made once: "orvex.T.", this server's own
  // "orvex.T.srv.<instance>", and the parts of subjects to it after "orvex.T.".
  const std::string prefix_;
  const std::string own_;
  const std::string from_servers_;
  const std::string replies_;
  std::mutex mutex_;
  std::unordered_map<std::string, int> wanted_;         // identity token -> devices; under mutex_
  std::map<std::uint64_t, S_PendingSeek> pending_;      // under mutex_
  std::unordered_map<std::string, S_Interest> interest_;  // only on the worker thread
  PairStreams streams_;                                 // only on the worker thread
  S_LogBudget refused_log_{};                           // only on the engine's delivery thread
  // Last: the service is handed this meeting as its link once all else here is made.
  CrossServerBridge& bridge_;
};

}  // namespace cluster
