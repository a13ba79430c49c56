// Pairs across servers, the seeking half: which devices the other servers
// may find here (the interest held for each configured identity), our seeks
// for devices elsewhere and how they are answered. Two devices that configure
// at the same moment on two servers seek each other at once; exactly one seek
// may win. The rule: a server refuses a seek for a device whose own seek is in
// flight when the asker's identity is the smaller one (the device's own seek,
// the larger, is accepted over there), and seeks once more should its own seek
// end unanswered.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "protocol/device_record.h"
#include "service/bridge_context.h"
#include "service/cluster_link.h"
#include "service/cross_pairs.h"
#include "service/device_port.h"
#include "service/dialect.h"
#include "service/notifier.h"
#include "service/pairing.h"

class RemoteSeeks {
 public:
  // `routed` reaches our devices and their partners on other servers.
  RemoteSeeks(const S_BridgeContext& context, DevicePort& routed, Pairing& pairing, Notifier& notifier,
              CrossPairs& pairs)
      : context_(context), routed_(routed), pairing_(pairing), notifier_(notifier), pairs_(pairs) {}

  // Another server seeks one of our devices for its device `asker` (its seek
  // number `seek`); a device waiting for it is paired with it and accepts.
  void OnRemoteSeek(const S_RemoteDevice& asker, std::uint64_t seek);
  // The answers to our device `device`'s seek number `seek`.
  void OnSeekAccepted(CONNID device, std::uint64_t seek, const S_RemoteDevice& partner);
  void OnSeekUnanswered(CONNID device, std::uint64_t seek);

  // Lock held, from here on. Interest follows the configured flag (checked
  // whenever pairing writes a flag); StopWaiting drops it for good.
  void UpdateWaiting(S_DevicePair& record);
  void StopWaiting(S_DevicePair& record);
  // Nobody here: the other servers are asked, and the device hears that it
  // has no partner only once none of them has it either.
  void SeekRemote(DevicePort& port, S_DevicePair& record);

 private:
  S_DevicePair* WaitingFor(const S_RemoteDevice& asker);
  void LogPairedAcross(CONNID device, const S_RemoteDevice& partner);

  const S_BridgeContext context_;
  DevicePort& routed_;
  Pairing& pairing_;
  Notifier& notifier_;
  CrossPairs& pairs_;
  std::uint64_t seek_seq_ = 0;  // under lock_
};
