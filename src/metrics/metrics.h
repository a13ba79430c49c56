// The service's counters, bumped by the device services and the scanner on
// their hot paths. Header only, so a module that counts needs no link to this
// one: every function here is one relaxed atomic add on the calling thread's
// own shard, no lock, no allocation. The endpoint (endpoint.h) sums the shards
// when it is scraped.
#pragma once

#include <atomic>
#include <cstdint>

namespace metrics {

enum Transport : unsigned { kTcp = 0, kUdp = 1, kTransportCount = 2 };

// Frames that carry a checksum; the scanner counts those that fail it.
enum Frame : unsigned { kFrameConfig = 0, kFrameLanipp = 1, kFrameIptime = 2, kFrameCount = 3 };

// Why a pair across servers ended: its partner left; its partner's server
// went silent, or came back on a new engine connection; this server lost the
// engine; relayed bytes or another message went missing; the partner's server
// answered nothing about a used-up window; a message about the pair could not
// be sent; the partner's server no longer holds the pair (its end was lost on
// the way).
enum PairEnd : unsigned {
  kEndLeft = 0,
  kEndServerSilent,
  kEndServerReconnected,
  kEndEngineLost,
  kEndGap,
  kEndStalled,
  kEndUndeliverable,
  kEndNotHeld,
  kPairEndCount
};
inline constexpr const char* kPairEndNames[kPairEndCount] = {
    "left", "server_silent", "server_reconnected", "engine_lost", "gap", "stalled", "undeliverable", "not_held"};

// Indexed by the command value (E_DeviceCommand, 1 to 7); 0 is unused.
inline constexpr unsigned kCommandSlots = 8;

// One thread's counters, on cache lines of their own so that workers never
// write the same line.
struct alignas(64) Shard {
  std::atomic<std::uint64_t> accepted[kTransportCount];
  std::atomic<std::uint64_t> closed[kTransportCount];
  std::atomic<std::uint64_t> pairings[kTransportCount];
  std::atomic<std::uint64_t> commands[kTransportCount][kCommandSlots];
  std::atomic<std::uint64_t> relayed_bytes[kTransportCount];
  std::atomic<std::uint64_t> relayed_datagrams[kTransportCount];
  std::atomic<std::uint64_t> send_errors[kTransportCount];
  std::atomic<std::uint64_t> checksum_failures[kTransportCount][kFrameCount];
  std::atomic<std::uint64_t> replies_limited[kTransportCount];
  std::atomic<std::uint64_t> unproven_closed[kTransportCount];
  std::atomic<std::uint64_t> cluster_seeks[kTransportCount];
  std::atomic<std::uint64_t> cluster_seeks_unanswered[kTransportCount];
  std::atomic<std::uint64_t> cluster_pairings[kTransportCount];
  std::atomic<std::uint64_t> cluster_messages_out[kTransportCount];
  std::atomic<std::uint64_t> cluster_messages_in[kTransportCount];
  std::atomic<std::uint64_t> cluster_bytes_out[kTransportCount];
  std::atomic<std::uint64_t> cluster_relayed_bytes[kTransportCount];
  std::atomic<std::uint64_t> cluster_relay_dropped[kTransportCount];
  std::atomic<std::uint64_t> cluster_pairs_ended[kTransportCount][kPairEndCount];
  std::atomic<std::uint64_t> cluster_refused[kTransportCount];
  std::atomic<std::uint64_t> cluster_held[kTransportCount];
};

// More shards than the worker threads of both transports at their default
// count, so that each worker usually has one to itself.
inline constexpr unsigned kShardCount = 16;

struct Registry {
  Shard shards[kShardCount];
  std::atomic<unsigned> next_shard{0};
};

inline Registry g_registry;

inline Shard& LocalShard() {
  thread_local Shard* shard = nullptr;
  if (shard == nullptr) {
    shard = &g_registry.shards[g_registry.next_shard.fetch_add(1, std::memory_order_relaxed) % kShardCount];
  }
  return *shard;
}

inline void Add(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
#ifndef ORVEX_NO_COUNTERS  // -DORVEX_COUNTERS=OFF: only to measure what counting costs
  counter.fetch_add(n, std::memory_order_relaxed);
#else
  (void)counter;
  (void)n;
#endif
}

inline void CountAccepted(Transport t) { Add(LocalShard().accepted[t]); }
inline void CountClosed(Transport t) { Add(LocalShard().closed[t]); }
inline void CountPairing(Transport t) { Add(LocalShard().pairings[t]); }
inline void CountCommand(Transport t, int command) {
  Add(LocalShard().commands[t][static_cast<unsigned>(command) % kCommandSlots]);
}
// TCP relays a stream: bytes only. UDP relays whole datagrams: both.
inline void CountRelayedBytes(Transport t, std::uint64_t bytes) { Add(LocalShard().relayed_bytes[t], bytes); }
inline void CountRelayedDatagram(std::uint64_t bytes) {
  Shard& s = LocalShard();
  Add(s.relayed_bytes[kUdp], bytes);
  Add(s.relayed_datagrams[kUdp]);
}
inline void CountSendError(Transport t) { Add(LocalShard().send_errors[t]); }
inline void CountChecksumFailure(Transport t, Frame f) { Add(LocalShard().checksum_failures[t][f]); }
// An answer not sent to a source that has not proven itself (repeated in one
// datagram, or over its address's budget).
inline void CountReplyLimited(Transport t) { Add(LocalShard().replies_limited[t]); }
// A connection that never proved itself, closed to make room or for silence.
inline void CountUnprovenClosed(Transport t) { Add(LocalShard().unproven_closed[t]); }

// Both servers run: start-up sets it once they listen, a stop clears it
// (GET /healthz answers 200 only while it is set).
inline std::atomic<bool> g_serving{false};
inline void SetServing(bool serving) { g_serving.store(serving); }

// ---- The cluster, only while config.json has "cluster" ----
// The engine connection: -1 without a cluster (none of the cluster's series
// is rendered then), 0 down, 1 up. Changes rarely: plain atomics.
inline std::atomic<int> g_cluster_engine{-1};
inline std::atomic<std::uint64_t> g_cluster_engine_losses{0};
inline void SetClusterEngineUp(bool up) { g_cluster_engine.store(up ? 1 : 0, std::memory_order_relaxed); }
inline void CountClusterEngineLoss() { g_cluster_engine_losses.fetch_add(1, std::memory_order_relaxed); }

// Pairs across servers: seeks sent for devices without a partner here, those
// that found nobody, pairs formed by our seeks, and the messages and bytes
// between servers.
inline void CountSeek(Transport t) { Add(LocalShard().cluster_seeks[t]); }
inline void CountSeekUnanswered(Transport t) { Add(LocalShard().cluster_seeks_unanswered[t]); }
inline void CountRemotePairing(Transport t) { Add(LocalShard().cluster_pairings[t]); }
inline void CountClusterMessageOut(Transport t, std::uint64_t bytes) {
  Shard& s = LocalShard();
  Add(s.cluster_messages_out[t]);
  Add(s.cluster_bytes_out[t], bytes);
}
inline void CountClusterMessageIn(Transport t) { Add(LocalShard().cluster_messages_in[t]); }
// Device bytes relayed to a partner on another server (also in the relayed
// totals), and datagrams dropped because that server's window was used up.
inline void CountClusterRelayed(Transport t, std::uint64_t bytes) { Add(LocalShard().cluster_relayed_bytes[t], bytes); }
inline void CountClusterRelayDropped(Transport t) { Add(LocalShard().cluster_relay_dropped[t]); }
inline void CountClusterPairEnded(Transport t, PairEnd why) { Add(LocalShard().cluster_pairs_ended[t][why]); }
// A message from the engine not taken: not well formed, or not from the server it names.
inline void CountClusterRefused(Transport t) { Add(LocalShard().cluster_refused[t]); }
// A receive that added to the queue toward the engine past its budget: a TCP
// device not read until it drains, a UDP datagram dropped.
inline void CountClusterHeld(Transport t) { Add(LocalShard().cluster_held[t]); }
// Bytes waiting to go to the engine; -1 without a cluster.
inline std::atomic<std::int64_t> g_cluster_queue_bytes{-1};
inline void SetClusterQueueBytes(std::int64_t bytes) { g_cluster_queue_bytes.store(bytes, std::memory_order_relaxed); }
// The longest round trip to another server heard lately (0: none measured),
// and the settle time of pairing in force; -1 without a cluster.
inline std::atomic<std::int64_t> g_cluster_round_trip_ms{-1};
inline std::atomic<std::int64_t> g_cluster_settle_ms{-1};
inline void SetClusterDistance(std::int64_t round_trip_ms, std::int64_t settle_ms) {
  g_cluster_round_trip_ms.store(round_trip_ms, std::memory_order_relaxed);
  g_cluster_settle_ms.store(settle_ms, std::memory_order_relaxed);
}

// The sums over all shards, read with relaxed loads: each counter is exact on
// its own, the set is not one instant.
struct Totals {
  std::uint64_t accepted[kTransportCount] = {};
  std::uint64_t closed[kTransportCount] = {};
  std::uint64_t pairings[kTransportCount] = {};
  std::uint64_t commands[kTransportCount][kCommandSlots] = {};
  std::uint64_t relayed_bytes[kTransportCount] = {};
  std::uint64_t relayed_datagrams[kTransportCount] = {};
  std::uint64_t send_errors[kTransportCount] = {};
  std::uint64_t checksum_failures[kTransportCount][kFrameCount] = {};
  std::uint64_t replies_limited[kTransportCount] = {};
  std::uint64_t unproven_closed[kTransportCount] = {};
  std::uint64_t cluster_seeks[kTransportCount] = {};
  std::uint64_t cluster_seeks_unanswered[kTransportCount] = {};
  std::uint64_t cluster_pairings[kTransportCount] = {};
  std::uint64_t cluster_messages_out[kTransportCount] = {};
  std::uint64_t cluster_messages_in[kTransportCount] = {};
  std::uint64_t cluster_bytes_out[kTransportCount] = {};
  std::uint64_t cluster_relayed_bytes[kTransportCount] = {};
  std::uint64_t cluster_relay_dropped[kTransportCount] = {};
  std::uint64_t cluster_pairs_ended[kTransportCount][kPairEndCount] = {};
  std::uint64_t cluster_refused[kTransportCount] = {};
  std::uint64_t cluster_held[kTransportCount] = {};
};

inline Totals ReadTotals() {
  Totals t;
  for (const Shard& s : g_registry.shards) {
    for (unsigned x = 0; x < kTransportCount; ++x) {
      t.accepted[x] += s.accepted[x].load(std::memory_order_relaxed);
      t.closed[x] += s.closed[x].load(std::memory_order_relaxed);
      t.pairings[x] += s.pairings[x].load(std::memory_order_relaxed);
      for (unsigned c = 0; c < kCommandSlots; ++c) t.commands[x][c] += s.commands[x][c].load(std::memory_order_relaxed);
      t.relayed_bytes[x] += s.relayed_bytes[x].load(std::memory_order_relaxed);
      t.relayed_datagrams[x] += s.relayed_datagrams[x].load(std::memory_order_relaxed);
      t.send_errors[x] += s.send_errors[x].load(std::memory_order_relaxed);
      for (unsigned f = 0; f < kFrameCount; ++f)
        t.checksum_failures[x][f] += s.checksum_failures[x][f].load(std::memory_order_relaxed);
      t.replies_limited[x] += s.replies_limited[x].load(std::memory_order_relaxed);
      t.unproven_closed[x] += s.unproven_closed[x].load(std::memory_order_relaxed);
      t.cluster_seeks[x] += s.cluster_seeks[x].load(std::memory_order_relaxed);
      t.cluster_seeks_unanswered[x] += s.cluster_seeks_unanswered[x].load(std::memory_order_relaxed);
      t.cluster_pairings[x] += s.cluster_pairings[x].load(std::memory_order_relaxed);
      t.cluster_messages_out[x] += s.cluster_messages_out[x].load(std::memory_order_relaxed);
      t.cluster_messages_in[x] += s.cluster_messages_in[x].load(std::memory_order_relaxed);
      t.cluster_bytes_out[x] += s.cluster_bytes_out[x].load(std::memory_order_relaxed);
      t.cluster_relayed_bytes[x] += s.cluster_relayed_bytes[x].load(std::memory_order_relaxed);
      t.cluster_relay_dropped[x] += s.cluster_relay_dropped[x].load(std::memory_order_relaxed);
      for (unsigned e = 0; e < kPairEndCount; ++e)
        t.cluster_pairs_ended[x][e] += s.cluster_pairs_ended[x][e].load(std::memory_order_relaxed);
      t.cluster_refused[x] += s.cluster_refused[x].load(std::memory_order_relaxed);
      t.cluster_held[x] += s.cluster_held[x].load(std::memory_order_relaxed);
    }
  }
  return t;
}

}  // namespace metrics
