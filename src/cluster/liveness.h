// Which servers of the cluster are alive, and on which engine connection.
// Every server says so on the engine once a second (and at once on a new
// connection), naming its connection's epoch. A server we have pairs with is
// watched: silent for 3 s, it is taken for gone and every pair with its
// devices ends (its partners hear "device disconnected" within about 4 s of
// its death: 3 s of silence, a tick of 0.1 s, the engine's delivery); heard
// on a newer connection, the pairs made on the older one end (what was on
// its way when that connection ended may be lost). The beats also echo the
// others' clocks, so that each server knows its round trip to every other:
// the relay windows and the settle time of pairing follow it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cluster/beat.h"
#include "cluster/engine.h"
#include "protocol/device_record.h"

namespace cluster {

class Liveness final : public Receiver {
 public:
  static constexpr std::int64_t kBeatMs = 1000;
  static constexpr std::int64_t kSilenceMs = 3000;
  // The servers watched at most: each is a server we made a pair with.
  static constexpr std::size_t kMostServers = 4096;
  // `instance` went silent (epoch 0), or is on the connection `epoch` now.
  using OnChange = std::function<void(const std::string& instance, std::uint64_t epoch)>;

  // `settle_ms`: the configured settle time of pairing (see SettleMs).
  Liveness(Engine& engine, std::int64_t settle_ms, OnChange on_change)
      : engine_(engine), settle_ms_(settle_ms), on_change_(std::move(on_change)) {}
  // Subscribes to the others' beats (on the worker thread).
  void Start();
  // A pair was made with a device on `instance`, at its connection `epoch`:
  // the server is watched from now on.
  void Track(const std::string& instance, std::uint64_t epoch, std::int64_t now_ms);
  // A message came from `instance` on its connection `epoch`. False when an
  // epoch after it was seen already: the message is from a connection that has ended.
  bool Heard(const std::string& instance, std::uint64_t epoch, std::int64_t now_ms);
  // The next tick beats, whenever the last one was (a new connection).
  void BeatSoon() { beat_soon_ = true; }
  // Beats when one is due, and tells of servers silent or on a new connection.
  void Tick(std::int64_t now_ms);
  void OnMessage(const S_Delivered& message) override;

  // The round trip to `instance` as measured lately, or 0 when not known.
  std::int64_t RoundTripMs(const std::string& instance);
  // How long a seek that found nobody waits to be asked again: the
  // configured settle time, or the longest round trip to a server heard
  // lately when that is longer (said once, in a warn: line): a device's
  // interest takes about half of it to reach the far nodes of the engine,
  // the rest is to spare.
  std::int64_t SettleMs();

 private:
  struct S_Server {
    std::int64_t heard_ms = 0;
    std::uint64_t epoch = 0;
    bool changed = false;
  };
  // A server heard beating: what its last beat said of its clock, when we
  // heard it, and our round trip to it (0: not measured yet).
  struct S_Peer {
    std::int64_t sent_ms = 0;
    std::int64_t heard_ms = 0;
    std::int64_t rtt_ms = 0;
  };
  void Beat(std::int64_t now_ms);
  std::vector<S_Echo> Echoes(std::int64_t now_ms);
  void HeardBeat(const std::string& instance, const S_Beat& beat, std::int64_t now_ms);
  std::int64_t LongestRoundTripMs();
  void WarnSettleRaised(std::int64_t raised);
  // The changes to tell of, silent servers forgotten as they are returned.
  std::vector<std::pair<std::string, std::uint64_t>> TakeChanges(std::int64_t now_ms);
  void Say(const std::string& instance, std::uint64_t epoch);

  Engine& engine_;
  const std::int64_t settle_ms_;
  OnChange on_change_;
  std::int64_t next_beat_ms_ = 0;
  std::atomic<bool> beat_soon_{false};
  S_LogBudget log_budget_{};  // the worker thread's own
  std::atomic<bool> settle_warned_{false};
  std::mutex mutex_;
  std::unordered_map<std::string, S_Server> servers_;  // under mutex_
  std::unordered_map<std::string, S_Peer> peers_;      // under mutex_, at most kMostServers
  std::size_t echo_turn_ = 0;                          // under mutex_: where the next echoes start
};

}  // namespace cluster
