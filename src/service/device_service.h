// The device service: everything the service does with a device, written once
// for both transports. It owns the device records (one per connection, made at
// accept and freed at close) and the identity index, handles the commands,
// pairs devices, tells partners, exchanges addresses, advises a server and
// switches relay on. It reaches its transport only through a DevicePort, and
// the transport's listener calls it from the socket server's callbacks.
//
// Threads: one connection's handlers may run on any worker. Every use of
// another connection's record goes under the lock the service was given,
// which its close also holds when it frees a record, so no record is used
// after its connection has closed. Sends only queue, so the lock is never held
// across a wait; frames to two devices whose order matters are sent under it.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <cstdint>
#include <mutex>
#include <vector>

#include "metrics/gauges.h"
#include "metrics/metrics.h"
#include "protocol/device_record.h"
#include "protocol/frames.h"
#include "service/cluster_link.h"
#include "service/device_port.h"
#include "service/dialect.h"
#include "service/identity_index.h"
#include "service/remote_partners.h"
#include "service/reply_budget.h"

// What a receive did with the bytes.
struct S_Delivery {
  bool relayed = false;
  CONNID partner = 0;  // where they went when relayed; what the sender waits for when held
  bool held = false;   // stop reading the sender until `partner` can take more
};

// What a held sender may wait for besides a partner: the queue toward the
// other servers of a cluster (ClusterLink::OverBudget).
inline constexpr CONNID kClusterQueueId = kRemoteIdBit;

// A transport that can stop reading a connection (TCP) lets relay across
// servers follow its queues. Both calls may come from any thread, without
// the service lock.
class RelayFlow {
 public:
  // True when `device`'s queue is past the low mark: the service then hears
  // OnRelayDrained(device, partner) once it is below it.
  virtual bool HoldGrant(CONNID device, CONNID partner) = 0;
  // `partner` (on another server, or kClusterQueueId) can take more: every
  // sender paused for it is read again.
  virtual void ResumeFor(CONNID partner) = 0;

 protected:
  ~RelayFlow() = default;
};

class DeviceService : public metrics::GaugeSource {
 public:
  friend class RemotePort;

  DeviceService(pthread_mutex_t& lock, const S_ServiceDialect& dialect);
  DeviceService(const DeviceService&) = delete;
  DeviceService& operator=(const DeviceService&) = delete;

  pthread_mutex_t& lock() { return lock_; }
  const S_ServiceDialect& dialect() const { return dialect_; }

  // ---- connection events (device_service.cpp) ----
  // A new connection gets its record, unless it vanished or has one already.
  // `walk_order` places it among the others: a larger order is met first when
  // several connections carry the wanted identity.
  void OnAccept(DevicePort& port, CONNID id, std::uint64_t walk_order);
  // Relays the bytes to a relaying device's partner, or scans them for commands.
  S_Delivery OnReceive(DevicePort& port, CONNID id, const std::uint8_t* data, int length);
  // Tells an intact partner, then frees the record.
  void OnClose(DevicePort& port, CONNID id);
  metrics::Gauges ReadGauges() override;

  // ---- commands (commands.cpp) ----
  // Called once per recognised command of connection `id`, whose record is `record`.
  void OnDeviceCommand(DevicePort& port, CONNID id, S_DevicePair* record, E_DeviceCommand command);

  // ---- pairing (pairing.cpp); the lock is held by the caller ----
  // Pairs `device` with the newest configured connection that names it and that
  // it names, with the pair flag `paired`. Every such match loses its former
  // pairing; with `notify_stale` a relaying one is told devDisconnected first.
  bool findPairDevice(DevicePort& port, S_DevicePair* device, bool& need_reconfig, bool paired,
                      bool notify_stale);
  // Disconnects every other configured connection of `device`'s identity,
  // telling an intact partner of each first.
  void ClearOlderConnections(DevicePort& port, S_DevicePair* device);
  // A connection id accepted again without having closed: its record is
  // linked (not paired) anew. Returns the record, or null.
  S_DevicePair* RelinkRepeatedConnection(DevicePort& port, CONNID id);

  // ---- connections that have not proven themselves (unproven.cpp) ----
  // How long an unproven connection may stay silent before it is closed.
  void SetUnprovenSilence(std::chrono::milliseconds silence) { unproven_silence_ms_ = silence.count(); }
  // Closes the oldest unproven connections while `open` of `limit` leave less
  // than a small reserve free, so strangers cannot fill the table against the
  // devices that come next. Devices that proved themselves are never closed here.
  void MakeRoom(DevicePort& port, std::uint32_t open, std::uint32_t limit);
  // At most once a second: closes every unproven connection silent for longer
  // than the silence allowed. Cheap when no look is due.
  void CloseSilentUnproven(DevicePort& port);

  // ---- pairs across servers (seek.cpp, cross_server.cpp, cross_relay.cpp) ----
  // Joins a cluster: before the transport starts, once. `home` reaches this
  // service's own connections from the cluster's threads. Without it the
  // service is a single server and none of the calls below happens. Each
  // takes the lock itself.
  void AttachCluster(ClusterLink& link, DevicePort& home);
  // Another server seeks one of our devices for its device `asker` (its seek
  // number `seek`); a device waiting for it is paired with it and accepts.
  void OnRemoteSeek(const S_RemoteDevice& asker, std::uint64_t seek);
  // The answers to our device `device`'s seek number `seek`.
  void OnSeekAccepted(CONNID device, std::uint64_t seek, const S_RemoteDevice& partner);
  void OnSeekUnanswered(CONNID device, std::uint64_t seek);
  // Messages from the partner's server about `pair`: a frame for our device,
  // the partner's new addresses or delays, the end of the pair, relay
  // switched on, relayed bytes (whole datagrams on UDP) starting at `offset`,
  // a grant up to `limit`, a probe of our grant.
  void OnRemoteFrame(const S_CrossPair& pair, const std::uint8_t* data, std::size_t length);
  void OnRemoteUpdate(const S_CrossPair& pair, const S_RemoteDevice& from);
  void OnRemoteGone(const S_CrossPair& pair);
  void OnRemoteRelay(const S_CrossPair& pair);
  void OnRemoteRelayed(const S_CrossPair& pair, std::uint64_t offset, RelayedPieces pieces);
  void OnRemoteGrant(const S_CrossPair& pair, std::uint64_t limit);
  void OnRemoteProbe(const S_CrossPair& pair);
  // Server `instance` went silent (epoch 0), or is on engine connection
  // `epoch` now: the pairs made with it before end.
  void OnServerChange(const std::string& instance, std::uint64_t epoch);
  // This server's link to the engine is lost: every pair across servers ends now.
  void OnLinkLost();
  // A message about our `device`'s pair `pair` could not be sent: the pair ends.
  void OnPairMessageLost(CONNID device, std::uint64_t pair);
  // The queue toward the engine is below its low mark again.
  void OnClusterDrained();
  // Relay windows used up for a while: the partner's server is asked again,
  // and a pair whose partner's server does not answer for kRelayStallMs ends.
  void CheckRelayWindows(std::int64_t now_ms);
  // Datagrams relayed one by one between these two calls leave together at
  // the end: one message from another server carries many. Without the lock.
  void BeginRemoteBurst() { home_->BeginSendBurst(); }
  void EndRemoteBurst() { home_->EndSendBurst(); }
  // Before the transport starts, once; without it grants go as bytes arrive.
  void SetRelayFlow(RelayFlow& flow) { flow_ = &flow; }
  // Our `device`'s queue drained below the low mark: its remote `partner` is granted the window again.
  void OnRelayDrained(CONNID device, CONNID partner) { GrantWindow(device, partner, 1); }
  // Whether our devices may send more to `partner` (a remote partner, or kClusterQueueId).
  bool HasRelayCredit(CONNID partner);

  // A used-up window is asked about once a second; unanswered this long, the pair ends.
  static constexpr std::int64_t kRelayProbeMs = 1000;
  static constexpr std::int64_t kRelayStallMs = 5000;

  // The delay-report window starts empty again (taken with the scan of `id` excluded).
  void ResetDelayWindow(CONNID id, S_DevicePair* record);

  // ---- frames to devices (notify.cpp) ----
  // The 12-byte status frame; `mac` (6 bytes) only appears in the log line.
  void SendDeviceNotify(DevicePort& port, CONNID id, const std::uint8_t* mac, E_DeviceStatus status);
  // One pair-address frame, first's addresses first, sent to first and then
  // second. Takes the lock itself: call it without.
  void SendDeviceRemoteIPPort(DevicePort& port, CONNID first, CONNID second);
  bool CopyLanAddressesLocked(DevicePort& port, CONNID first, CONNID second, S_PairAddress& side_a,
                              S_PairAddress& side_b);
  // One switch-server frame carrying `best`, sent to first and then second.
  void SendDeviceSwitchServer(DevicePort& port, const S_ServerTime* best, CONNID first, CONNID second);

 private:
  friend class CommandScan;

  // Record of connection `id`, or null. Under the lock for any connection but the caller's own.
  static S_DevicePair* RecordOf(DevicePort& port, CONNID id);
  S_DevicePair* OwnRecord(DevicePort& port, CONNID id);
  void AttachNewRecord(DevicePort& port, CONNID id, std::uint64_t walk_order);
  void ReleaseRecord(DevicePort& port, CONNID id, S_DevicePair* record);
  S_Delivery Deliver(DevicePort& port, CONNID id, const std::uint8_t* data, int length);
  bool RelayTarget(S_DevicePair* record, CONNID& partner);
  void CountRelayed(int length);
  // Relays to the partner (here, or through its server); scans the bytes when the pair is no more.
  S_Delivery RelayTo(DevicePort& port, CONNID id, S_DevicePair* record, CONNID partner, const std::uint8_t* data,
                     int length);
  // Relays to a partner on another server within its grant (cross_relay.cpp).
  S_RelayOutcome RelayAcross(CONNID id, CONNID partner, const std::uint8_t* data, int length);
  // Grants `partner` the window past what our `device` was sent, when that
  // adds at least `least` bytes (a probe asks for it whatever it adds).
  void GrantWindow(CONNID device, CONNID partner, std::uint64_t least);
  void GrantLocked(S_RemotePartner& partner, std::uint64_t least);
  void MaybeGrant(CONNID device, CONNID partner);
  // Past the budget of the queue toward the engine, a configured UDP device's
  // datagrams are dropped before they can add to it (counted).
  bool DropForTheQueue(S_DevicePair* record);
  // A remote partner's record goes; senders paused for it are read again.
  void ForgetRemote(CONNID partner);
  void Scan(DevicePort& port, CONNID id, S_DevicePair* record, const std::uint8_t* data, int length);
  void FollowServerCount(S_DevicePair* record);
  // Whether one more log line about connection `id`'s bytes may be written.
  bool MayLog(CONNID id, S_DevicePair* record);

  void HandleConfig(DevicePort& port, CONNID id, S_DevicePair* record);
  void TellPairingResult(DevicePort& port, S_DevicePair* record, bool paired, bool need_reconfig);
  void HandleLanAddress(DevicePort& port, CONNID id, S_DevicePair* record);
  void HandleAddressExchange(DevicePort& port, S_DevicePair* record);
  void HandleDelayReport(DevicePort& port, S_DevicePair* record);
  void HandleRelay(DevicePort& port, CONNID id, S_DevicePair* record);

  S_DevicePair* SearchPartner(DevicePort& port, const S_DevicePair& device, bool notify_stale);
  void LinkPair(S_DevicePair& device, S_DevicePair& partner, bool paired);
  bool SwitchRelayOn(S_DevicePair* asker, CONNID asker_id, S_DevicePair* partner, CONNID partner_id);
  // Tells `record`'s partner that `record` has gone, when the pair is still
  // intact; `moved_on` is logged with `moved_on_id` otherwise.
  void TellPartnerOfLeaving(DevicePort& port, const S_DevicePair* record, const char* told, const char* moved_on,
                            CONNID moved_on_id);
  // The record sent a frame with a valid checksum: Proven takes the lock,
  // MarkProven is called with it held.
  void Proven(S_DevicePair* record);
  void MarkProven(S_DevicePair* record);
  std::vector<CONNID> OldestUnprovenLocked(DevicePort& port, std::uint32_t open, std::uint32_t limit);
  std::vector<CONNID> SilentUnprovenLocked(DevicePort& port, std::int64_t now_ms);
  void Close(DevicePort& port, const std::vector<CONNID>& closing);
  std::map<std::uint64_t, CONNID>::iterator Evict(DevicePort& port, std::map<std::uint64_t, CONNID>::iterator it,
                                                  std::vector<CONNID>& closing);
  // Whether an answer to an unproven connection may go (reply_budget.h).
  bool MayAnswerUnproven(DevicePort& port, CONNID id, std::size_t bytes);
  // Every write of a record's pair and relay flags goes here, so the gauges stay exact.
  void SetPairFlags(S_DevicePair& record, bool paired, bool relay);

  bool Send(DevicePort& port, CONNID id, const std::uint8_t* data, std::size_t length);
  // Counted, and said where the transport says so.
  void SendFailed();

  // Cluster, lock held. Interest follows the configured flag (checked by
  // SetPairFlags); StopWaiting drops it for good.
  void UpdateWaiting(S_DevicePair& record);
  void StopWaiting(S_DevicePair& record);
  // Whether a device without a partner here is sought on the other servers
  // (then it hears the result later).
  bool SeekElsewhere(DevicePort& port, S_DevicePair& record);
  void SeekRemote(DevicePort& port, S_DevicePair& record);
  S_RemoteDevice Describe(CONNID device);
  S_RemoteDevice Describe(DevicePort& port, const S_DevicePair& record);
  S_DevicePair* WaitingFor(const S_RemoteDevice& asker);
  // Pairs our device with a partner on another server (lock held).
  S_RemotePartner& LinkRemote(S_DevicePair& record, const S_RemoteDevice& partner, std::uint64_t pair);
  // Our device named by `pair`, while it is paired with that partner: its
  // record and the partner's. A pair made on an earlier engine connection of
  // the partner's server ends here.
  S_DevicePair* LinkedRecord(const S_CrossPair& pair, S_RemotePartner*& partner);
  // Ends `record`'s pair with its remote partner: our device is told, the
  // partner's server too unless `tell_server` is false (it knows already, or
  // cannot be reached); `why` goes to the log and the metrics.
  void EndCrossPair(S_DevicePair& record, metrics::PairEnd why, bool tell_server);
  // Our devices paired with a partner on another server (lock held).
  std::uint64_t RemotePairs();
  // Whether one more log line caused by another server's message may be written (lock held).
  bool MayLogCluster();

  // With a cluster, `use` is given a port that reaches partners on other servers too.
  template <class Use>
  void WithPartners(DevicePort& port, Use&& use) {
    if (remote_port_ == nullptr) return use(port);
    RoutedPort routed(port, *remote_port_);
    use(routed);
  }
  void ClearOlderOn(DevicePort& port, S_DevicePair* device);

  pthread_mutex_t& lock_;
  const S_ServiceDialect& dialect_;
  // Under lock_:
  IdentityIndex identities_;
  std::uint64_t records_ = 0;
  std::uint64_t configured_ = 0;
  std::uint64_t paired_ = 0;
  std::uint64_t relaying_ = 0;
  // Unproven connections by order of acceptance (accept seq -> id), and those
  // asked to close but not closed yet. Under lock_.
  std::map<std::uint64_t, CONNID> unproven_;
  std::uint64_t accept_seq_ = 0;
  std::uint32_t evicting_ = 0;
  std::atomic<std::int64_t> unproven_silence_ms_{60000};
  std::atomic<std::int64_t> next_silence_review_ms_{0};
  ReplyBudget reply_budget_;
  // The cluster, when attached (before the transport starts; read-only after).
  ClusterLink* cluster_ = nullptr;
  DevicePort* home_ = nullptr;
  std::unique_ptr<RemotePort> remote_port_;
  RelayFlow* flow_ = nullptr;
  // Under lock_:
  RemotePartners remotes_;
  std::uint64_t seek_seq_ = 0;
  std::set<CONNID> starved_;  // remote partners whose window our devices have used up
  S_LogBudget cluster_log_budget_{};
};

// Milliseconds of the monotonic clock.
std::int64_t MonotonicMs();
