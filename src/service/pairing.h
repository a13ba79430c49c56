// Pairing: which configured devices are paired, relay switched on for a pair,
// and what a device's partner hears when the pair ends. It owns the records'
// pair and relay flags, the identity index the search walks and the gauges
// the flags keep exact: every write of a flag goes through one function.
// Everything here runs with the service lock held: it reads and writes the
// records of other connections. A partner is reached through its port only
// (DevicePort::EndPair, SwitchRelay), wherever it is.
#pragma once

#include <cstdint>

#include "protocol/device_record.h"
#include "service/device_port.h"
#include "service/dialect.h"
#include "service/identity_index.h"
#include "service/notifier.h"
#include "service/other_servers.h"

class Pairing {
 public:
  Pairing(const S_ServiceDialect& dialect, Notifier& notifier) : dialect_(dialect), notifier_(notifier) {}

  // Before the transport starts, once: a cluster's servers are asked too.
  void ReachOtherServers(OtherServers& others) { others_ = &others; }

  // A "config:" of connection `id`: a configured pair ends, the record is
  // filed under its identity and paired anew; both devices hear the result.
  void Configure(DevicePort& port, CONNID id, S_DevicePair* record);
  // Pairs `device` with the newest configured connection that names it and that
  // it names, with the pair flag `paired`. Every such match loses its former
  // pairing; with `notify_stale` a relaying one is told devDisconnected first.
  bool findPairDevice(DevicePort& port, S_DevicePair* device, bool& need_reconfig, bool paired,
                      bool notify_stale);
  // Both devices of a new pair hear of it, this one first; a device without
  // a partner is told so.
  void TellPairingResult(DevicePort& port, S_DevicePair* record, bool paired, bool need_reconfig);
  void LinkPair(S_DevicePair& device, S_DevicePair& partner, bool paired);
  // Only for an intact pair whose records still belong to the ids they were looked up by.
  bool SwitchRelayOn(S_DevicePair* asker, CONNID asker_id, S_DevicePair* partner, CONNID partner_id);
  // Tells `record`'s partner that `record` has gone, when the pair is still
  // intact; `moved_on` is logged with `moved_on_id` otherwise.
  void TellPartnerOfLeaving(DevicePort& port, const S_DevicePair* record, const char* told, const char* moved_on,
                            CONNID moved_on_id);
  // Disconnects every other configured connection of `device`'s identity,
  // telling an intact partner of each first.
  void ClearOlderConnections(DevicePort& port, S_DevicePair* device);
  // The record is about to be freed: unpaired, unconfigured and unfiled.
  void Release(S_DevicePair& record);

  const IdentityIndex& identities() const { return identities_; }
  std::uint64_t configured() const { return configured_; }
  std::uint64_t paired() const { return paired_; }
  std::uint64_t relaying() const { return relaying_; }

 private:
  void FileConfiguration(DevicePort& port, CONNID id, S_DevicePair* record);
  S_DevicePair* SearchPartner(DevicePort& port, const S_DevicePair& device, bool notify_stale);
  void Unpair(DevicePort& port, S_DevicePair& match, bool notify_stale);
  // Every write of a record's pair and relay flags goes here, so the gauges stay exact.
  void SetPairFlags(S_DevicePair& record, bool paired, bool relay);

  const S_ServiceDialect& dialect_;
  Notifier& notifier_;
  OtherServers* others_ = nullptr;  // set before the transport starts; read-only after
  IdentityIndex identities_;
  std::uint64_t configured_ = 0;
  std::uint64_t paired_ = 0;
  std::uint64_t relaying_ = 0;
};
