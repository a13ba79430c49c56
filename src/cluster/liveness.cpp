/*
 * Sends this server's beats and turns what is heard from the others into round trips and into news
 * of servers gone or reconnected. Arriving messages only update two maps under one mutex: servers_
 * holds those we have made pairs with, peers_ those heard beating. Tick then sends a beat if due,
 * takes the changes out under the lock and tells of them after releasing it. A server thus enters
 * servers_ through Track alone, and a beat from an unwatched one only feeds the round trips.
 */
#include "cluster/liveness.h"

#include <algorithm>

#include "cluster/codec.h"
#include "cluster/worker.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "service/log_budget.h"

namespace cluster {
namespace {
const char kBeats[] = "orvex.alive.";
}  // namespace

// Two wildcards, because an instance name holds a dot and so fills two parts of the subject.
void Liveness::Start() { engine_.Subscribe(std::string(kBeats) + "*.*", *this); }

void Liveness::Track(const std::string& instance, std::uint64_t epoch, std::int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = servers_.find(instance);
  if (it == servers_.end()) {
    if (servers_.size() >= kMostServers) return;
    it = servers_.emplace(instance, S_Server{now_ms, epoch, false}).first;
  }
  S_Server& server = it->second;
  // Callers take the time before they get the lock, so an older one may come second; the maximum
  // keeps the clock from going back.
  server.heard_ms = std::max(server.heard_ms, now_ms);
  // A pair made on a connection older than one already seen ends at the next tick.
  if (epoch != server.epoch) server.changed = true;
  // Never lowered: a pair made at epoch 4 with a server already at 5 leaves 5 here, and the next
  // tick reports 5.
  server.epoch = std::max(server.epoch, epoch);
}

bool Liveness::Heard(const std::string& instance, std::uint64_t epoch, std::int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = servers_.find(instance);
  // An unwatched server has no epoch to compare with, so its message is let through.
  if (it == servers_.end()) return true;
  S_Server& server = it->second;
  // Returns before heard_ms is touched: a late message from an ended connection does not keep a
  // server alive.
  if (epoch < server.epoch) return false;
  server.heard_ms = std::max(server.heard_ms, now_ms);
  if (epoch > server.epoch) {
    server.epoch = epoch;
    server.changed = true;
  }
  return true;
}

void Liveness::OnMessage(const S_Delivered& message) {
  const std::string_view subject = message.subject;
  constexpr std::size_t kPrefix = sizeof(kBeats) - 1;
  if (subject.size() <= kPrefix) return;
  const std::string instance(subject.substr(kPrefix));
  const std::optional<S_Beat> beat = DecodeBeat(message.data, message.length);
  // The wildcard subscription matches our own beats too; they are dropped here.
  if (!beat || !IsInstance(instance) || instance == engine_.instance()) return;
  const std::int64_t now = NowMs();
  Heard(instance, beat->epoch, now);
  HeardBeat(instance, *beat, now);
}

// A round trip is our clock now, less what we sent, less what the other held
// it; implausible ones (a clock of another process, a beat held for long)
// are not taken. Smoothed as TCP smooths its own.
void Liveness::HeardBeat(const std::string& instance, const S_Beat& beat, std::int64_t now_ms) {
  constexpr std::int64_t kMostRoundTripMs = 10000;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = peers_.find(instance);
  if (it == peers_.end()) {
    if (peers_.size() >= kMostServers) return;
    it = peers_.emplace(instance, S_Peer{}).first;
  }
  S_Peer& peer = it->second;
  peer.sent_ms = beat.sent_ms;
  peer.heard_ms = now_ms;
  for (const S_Echo& echo : beat.echoes) {
    if (echo.instance != engine_.instance()) continue;
    // Sent at 1000, held there for 400 ms and back at 1450 gives 50 ms. Both times are from our
    // clock and the hold is a duration, so the two clocks need not agree.
    const std::int64_t rtt = now_ms - echo.sent_ms - static_cast<std::int64_t>(echo.held_ms);
    if (rtt < 0 || rtt > kMostRoundTripMs) continue;
    // 0 means not measured, so a first sample of 0 is stored as 1, and adding 7 rounds up so that
    // later ones cannot bring it back to 0. From 80, a sample of 160 gives (560 + 160 + 7) / 8 =
    // 90.
    peer.rtt_ms = peer.rtt_ms == 0 ? std::max<std::int64_t>(rtt, 1) : (7 * peer.rtt_ms + rtt + 7) / 8;
  }
}

std::int64_t Liveness::RoundTripMs(const std::string& instance) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = peers_.find(instance);
  return it == peers_.end() ? 0 : it->second.rtt_ms;
}

// Takes mutex_, which is not recursive: neither this nor SettleMs may be called with it held.
std::int64_t Liveness::LongestRoundTripMs() {
  std::int64_t longest = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [instance, peer] : peers_) longest = std::max(longest, peer.rtt_ms);
  return longest;
}

std::int64_t Liveness::SettleMs() {
  const std::int64_t longest = LongestRoundTripMs();
  if (longest <= settle_ms_) return settle_ms_;
  WarnSettleRaised(longest);
  return longest;
}

void Liveness::WarnSettleRaised(std::int64_t raised) {
  if (settle_warned_.exchange(true)) return;
  ORVEX_LOG("warn: cluster: \"settle_ms\" %lld is below the round trip to the other servers (%lld ms): a seek that "
            "found nobody is asked again after the round trip instead, as measured from now on",
            static_cast<long long>(settle_ms_), static_cast<long long>(raised));
}

void Liveness::Tick(std::int64_t now_ms) {
  if (now_ms >= next_beat_ms_ || beat_soon_.exchange(false)) Beat(now_ms);
  const std::int64_t longest = LongestRoundTripMs();
  metrics::SetClusterDistance(longest, std::max(longest, settle_ms_));
  for (const auto& [instance, epoch] : TakeChanges(now_ms)) {
    Say(instance, epoch);
    // Called without mutex_, so the handler may call back into this class.
    on_change_(instance, epoch);
  }
}

void Liveness::Beat(std::int64_t now_ms) {
  // Set even when the link is down: that beat is skipped, not saved up for later.
  next_beat_ms_ = now_ms + kBeatMs;
  if (!engine_.Up()) return;
  const S_Beat beat{engine_.epoch(), now_ms, Echoes(now_ms)};
  engine_.Publish(kBeats + engine_.instance(), "", EncodeBeat(beat));
}

// The servers heard lately, kMostEchoes at a time: with more of them, each
// beat starts where the last left off.
std::vector<S_Echo> Liveness::Echoes(std::int64_t now_ms) {
  std::vector<S_Echo> all;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [instance, peer] : peers_) {
    if (now_ms - peer.heard_ms <= kSilenceMs)
      all.push_back(S_Echo{instance, peer.sent_ms, static_cast<std::uint32_t>(now_ms - peer.heard_ms)});
  }
  if (all.size() <= kMostEchoes) return all;
  // With 10 servers and room for 4, successive beats start at 0, 4, 8 and then 12 % 10 = 2.
  const std::size_t start = echo_turn_ % all.size();
  echo_turn_ = start + kMostEchoes;
  std::rotate(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(start), all.end());
  all.resize(kMostEchoes);
  return all;
}

std::vector<std::pair<std::string, std::uint64_t>> Liveness::TakeChanges(std::int64_t now_ms) {
  std::vector<std::pair<std::string, std::uint64_t>> changes;
  std::lock_guard<std::mutex> lock(mutex_);
  // A silent peer's round trip goes with it, so it no longer stretches the settle time.
  std::erase_if(peers_, [&](const auto& entry) { return now_ms - entry.second.heard_ms > kSilenceMs; });
  for (auto it = servers_.begin(); it != servers_.end();) {
    if (now_ms - it->second.heard_ms > kSilenceMs) {
      // Epoch 0 can stand for silence because connections are numbered from 1. Erasing the entry
      // makes this a single report, until Track adds the server again.
      changes.emplace_back(it->first, 0);
      it = servers_.erase(it);
      continue;
    }
    if (it->second.changed) changes.emplace_back(it->first, it->second.epoch);
    it->second.changed = false;
    ++it;
  }
  return changes;
}

// Engine-made lines are bounded like a device's: a summary says what was left out.
void Liveness::Say(const std::string& instance, std::uint64_t epoch) {
  std::uint32_t suppressed = 0;
  // Only the line is bounded: Tick calls on_change_ whether or not it was written.
  if (!TakeLogLine(log_budget_, NowMs() / 1000, suppressed, kClusterLogLines)) return;
  if (suppressed != 0) ORVEX_LOG("warn: cluster: %u similar lines about other servers were not written", suppressed);
  if (epoch == 0) {
    ORVEX_LOG("warn: cluster: server %s silent for %d ms: its pairs end", instance.c_str(), static_cast<int>(kSilenceMs));
  } else {
    ORVEX_LOG("warn: cluster: server %s is on engine connection %llu: pairs made before end", instance.c_str(),
              static_cast<unsigned long long>(epoch));
  }
}

}  // namespace cluster
