// Relay across servers. A device's bytes go to its partner's server as engine
// messages, on the subject of every other message about the pair, so in
// order, each saying where it starts in the pair's stream (bytes on TCP,
// datagrams on UDP): the partner's server checks that nothing is missing and
// ends the pair, telling both devices, when something is. Never more than that
// server granted goes: it grants (an offset, so the next grant heals a lost
// one) as its device's queue drains (the transport reports its water marks),
// and a sender whose grant is used up is not read until more comes; its
// server asks again each second, and ends the pair when the partner's server
// answers nothing for a while. So a slow reader holds its partner back, the
// engine never queues more than a window per pair, and no stream is left
// hanging or holed in silence. The window spans the distance: it follows the
// round trip to the partner's server (remote_partners.h). The queue toward the engine has a budget of
// its own: past it a stream's sender waits for the queue to drain, and a
// datagram is dropped.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <set>

#include "protocol/device_record.h"
#include "service/bridge_context.h"
#include "service/cluster_link.h"
#include "service/cross_pairs.h"
#include "service/delivery.h"
#include "service/device_port.h"
#include "service/dialect.h"
#include "service/notifier.h"
#include "service/remote_partners.h"

// What a held sender may wait for besides a partner: the queue toward the
// other servers of a cluster (ClusterLink::OverBudget).
inline constexpr CONNID kClusterQueueId = kRemoteIdBit;

class CrossRelay {
 public:
  // A used-up window is asked about once a second; unanswered this long, the pair ends.
  static constexpr std::int64_t kRelayProbeMs = 1000;
  static constexpr std::int64_t kRelayStallMs = 5000;

  CrossRelay(const S_BridgeContext& context, RemotePartners& partners, CrossPairs& pairs, Notifier& notifier)
      : context_(context), partners_(partners), pairs_(pairs), notifier_(notifier) {}

  // Relays to a partner on another server within its grant. Takes the lock.
  S_RelayOutcome RelayAcross(CONNID id, CONNID partner, const std::uint8_t* data, int length);
  // Whether our devices may send more to `partner` (a remote partner, or kClusterQueueId).
  bool HasRelayCredit(CONNID partner);
  // Messages from the partner's server about `pair`: relayed bytes (whole
  // datagrams on UDP) starting at `offset`, a grant up to `limit`, a probe of our grant.
  void OnRemoteRelayed(const S_CrossPair& pair, std::uint64_t offset, RelayedPieces pieces);
  void OnRemoteGrant(const S_CrossPair& pair, std::uint64_t limit);
  void OnRemoteProbe(const S_CrossPair& pair);
  // Our `device`'s queue fell below its low mark: its partner on another
  // server, if any, is granted the window again.
  void OnDeviceDrained(CONNID device);
  // Relay windows used up for a while: the partner's server is asked again,
  // and a pair whose partner's server does not answer for kRelayStallMs ends.
  void CheckRelayWindows(std::int64_t now_ms);

  // The queue toward the engine: messages this thread queued so far, and a
  // receive's delivery held when its bytes added to the queue past its budget.
  std::uint64_t QueuedByThisThread() const { return context_.link.QueuedByThisThread(); }
  S_Delivery HoldIfOverBudget(DevicePort& port, CONNID id, std::uint64_t queued_before, S_Delivery delivery);
  // The queue is below its low mark again: the senders held for it are read again.
  void OnClusterDrained();
  // Past the queue's budget, a configured UDP device's datagrams are dropped
  // before they can add to it (counted).
  bool DropForTheQueue(S_DevicePair* record);

 private:
  // Grants `partner` the window past what our `device` was sent, when that
  // adds at least `least` bytes (a probe asks for it whatever it adds).
  void GrantWindow(CONNID device, CONNID partner, std::uint64_t least);
  void GrantLocked(S_RemotePartner& partner, std::uint64_t least);
  // The window `partner` is granted now.
  std::uint64_t SizeWindow(S_RemotePartner& partner);
  void MaybeGrant(CONNID device, CONNID partner);
  bool TakeRelayed(const S_CrossPair& pair, RelayedPieces pieces, CONNID& partner_id);
  void CheckWindow(CONNID id, S_RemotePartner& partner, std::int64_t now_ms);
  void HoldForTheQueue(DevicePort& port, CONNID id);

  const S_BridgeContext context_;
  RemotePartners& partners_;
  CrossPairs& pairs_;
  Notifier& notifier_;
  std::set<CONNID> held_for_queue_;  // under lock_: our devices not read until the queue drains
};
