// Pairs across servers, once made: our device paired with a copy of a device
// of another server (remote_partners.h), what the partner's server tells us
// about its device, and how such a pair ends on either side. Everything here
// holds the service lock, as every use of a partner's record does. A message
// is taken only for the pair it names (its server, the seek that made it, both
// devices), and only from the engine connection of that server the pair was
// made on: one from a later connection means the server lost its link in
// between, and what it sent then may be lost, so the pair ends. Every message
// about the pair but a grant, a probe and its end is numbered: one out of turn
// (lost, repeated or not from that server) ends the pair, as does one that its
// server's list of the pairs it holds leaves out, or a count in it this
// server has not reached (pair_streams.h on the other side).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "metrics/metrics.h"
#include "protocol/device_record.h"
#include "service/bridge_context.h"
#include "service/cluster_link.h"
#include "service/device_port.h"
#include "service/dialect.h"
#include "service/notifier.h"
#include "service/pairing.h"
#include "service/remote_partners.h"

class CrossPairs {
 public:
  // A pair its server has not listed for this long ends: it has ended there
  // with every word of it lost, or that server never heard of it.
  static constexpr std::int64_t kUnlistedMs = 3000;

  CrossPairs(const S_BridgeContext& context, RemotePartners& partners, Pairing& pairing, Notifier& notifier)
      : context_(context), partners_(partners), pairing_(pairing), notifier_(notifier) {}

  // Messages from the partner's server about `pair`: a frame for our device,
  // the partner's new addresses or delays, the end of the pair, relay switched on.
  void OnRemoteFrame(const S_CrossPair& pair, const std::uint8_t* data, std::size_t length);
  void OnRemoteUpdate(const S_CrossPair& pair, const S_RemoteDevice& from);
  void OnRemoteGone(const S_CrossPair& pair);
  void OnRemoteRelay(const S_CrossPair& pair);
  // Server `instance` went silent (epoch 0), or is on engine connection
  // `epoch` now: the pairs made with it before end.
  void OnServerChange(const std::string& instance, std::uint64_t epoch);
  // This server's link to the engine is lost: every pair across servers ends now.
  void OnLinkLost();
  // A message about our `device`'s pair `pair` could not be sent: the pair ends.
  void OnPairMessageLost(CONNID device, std::uint64_t pair);
  // The pairs a server holds with ours, in a range of keys: each of ours in
  // that range it leaves out has ended there, each whose count of messages
  // we have not reached has lost one; both end here.
  void OnHeldList(const S_HeldList& list);
  // Pairs their server has not listed for kUnlistedMs end.
  void CheckListed(std::int64_t now_ms);

  // Lock held, from here on.
  // Pairs our device with a partner on another server: as the asker (its
  // server's acceptance was message 0 of its stream) or as the one found.
  S_RemotePartner& LinkRemote(S_DevicePair& record, const S_RemoteDevice& partner, std::uint64_t pair, bool asker);
  // Our device named by `pair`, while it is paired with that partner: its
  // record and the partner's. A pair made on an earlier engine connection of
  // the partner's server ends here.
  S_DevicePair* LinkedRecord(const S_CrossPair& pair, S_RemotePartner*& partner);
  // The same for a numbered message, which must be the next of its stream:
  // one out of turn ends the pair.
  S_DevicePair* InTurn(const S_CrossPair& pair, S_RemotePartner*& partner);
  // Ends `record`'s pair with its remote partner: our device is told, the
  // partner's server too unless `tell_server` is false (it knows already, or
  // cannot be reached); `why` goes to the log and the metrics.
  void EndCrossPair(S_DevicePair& record, metrics::PairEnd why, bool tell_server);
  // A remote partner's record goes; our device paused for it is read again.
  void ForgetRemote(CONNID partner);
  // Our devices paired with a partner on another server.
  std::uint64_t RemotePairs();
  // Whether one more log line caused by another server's message may be written.
  bool MayLogCluster();

 private:
  // Ends the pair of partner `id` when our device still names it (its server
  // told when `tell_server`), else forgets the partner.
  void EndById(CONNID id, metrics::PairEnd why, bool tell_server);
  // One of our pairs with the server of a list, against what the list says of it.
  void CheckAgainst(CONNID id, S_RemotePartner& partner, const S_HeldList& list, std::int64_t now_ms);

  const S_BridgeContext context_;
  RemotePartners& partners_;
  Pairing& pairing_;
  Notifier& notifier_;
  S_LogBudget log_budget_{};  // under lock_
};
