#include "cluster/liveness.h"

#include "cluster/codec.h"
#include "cluster/worker.h"
#include "log/log.h"
#include "service/log_budget.h"

namespace cluster {
namespace {
const char kBeats[] = "orvex.alive.";
}  // namespace

void Liveness::Start() { engine_.Subscribe(std::string(kBeats) + "*.*", *this); }

void Liveness::Track(const std::string& instance, std::uint64_t epoch, std::int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = servers_.find(instance);
  if (it == servers_.end()) {
    if (servers_.size() >= kMostServers) return;
    it = servers_.emplace(instance, S_Server{now_ms, epoch, false}).first;
  }
  S_Server& server = it->second;
  server.heard_ms = std::max(server.heard_ms, now_ms);
  // A pair made on a connection older than one already seen ends at the next tick.
  if (epoch != server.epoch) server.changed = true;
  server.epoch = std::max(server.epoch, epoch);
}

bool Liveness::Heard(const std::string& instance, std::uint64_t epoch, std::int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = servers_.find(instance);
  if (it == servers_.end()) return true;
  S_Server& server = it->second;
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
  if (subject.size() <= kPrefix || message.length != sizeof(std::uint64_t)) return;
  const std::string instance(subject.substr(kPrefix));
  if (!IsInstance(instance)) return;
  std::uint64_t epoch = 0;
  for (std::size_t i = 0; i < sizeof(epoch); ++i) epoch |= static_cast<std::uint64_t>(message.data[i]) << (8 * i);
  Heard(instance, epoch, NowMs());
}

void Liveness::Tick(std::int64_t now_ms) {
  if (now_ms >= next_beat_ms_ || beat_soon_.exchange(false)) Beat(now_ms);
  for (const auto& [instance, epoch] : TakeChanges(now_ms)) {
    Say(instance, epoch);
    on_change_(instance, epoch);
  }
}

void Liveness::Beat(std::int64_t now_ms) {
  next_beat_ms_ = now_ms + kBeatMs;
  const std::uint64_t epoch = engine_.epoch();
  std::vector<std::uint8_t> payload(sizeof(epoch));
  for (std::size_t i = 0; i < sizeof(epoch); ++i) payload[i] = static_cast<std::uint8_t>(epoch >> (8 * i));
  if (engine_.Up()) engine_.Publish(kBeats + engine_.instance(), "", payload);
}

std::vector<std::pair<std::string, std::uint64_t>> Liveness::TakeChanges(std::int64_t now_ms) {
  std::vector<std::pair<std::string, std::uint64_t>> changes;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = servers_.begin(); it != servers_.end();) {
    if (now_ms - it->second.heard_ms > kSilenceMs) {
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
