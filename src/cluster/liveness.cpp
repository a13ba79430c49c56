#include "cluster/liveness.h"

#include <vector>

#include "cluster/worker.h"
#include "log/log.h"

namespace cluster {
namespace {
const char kBeats[] = "orvex.alive.";
}  // namespace

void Liveness::Start() { engine_.Subscribe(std::string(kBeats) + "*", *this); }

void Liveness::Heard(const std::string& instance, std::int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::int64_t& when = heard_[instance];
  if (when < now_ms) when = now_ms;
}

void Liveness::OnMessage(const S_Delivered& message) {
  const std::string subject = message.subject;
  if (subject.size() > sizeof(kBeats) - 1) Heard(subject.substr(sizeof(kBeats) - 1), NowMs());
}

void Liveness::Tick(std::int64_t now_ms) {
  if (now_ms >= next_beat_ms_) {
    next_beat_ms_ = now_ms + kBeatMs;
    if (engine_.Up()) engine_.Publish(kBeats + engine_.instance(), "", {});
  }
  for (const std::string& instance : TakeSilent(now_ms)) {
    ORVEX_LOG("warn: cluster: server %s silent for %d ms: its pairs end",
              log_escape(instance.data(), instance.size()).c_str(), static_cast<int>(kSilenceMs));
    on_gone_(instance);
  }
}

std::vector<std::string> Liveness::TakeSilent(std::int64_t now_ms) {
  std::vector<std::string> silent;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = heard_.begin(); it != heard_.end();) {
    if (now_ms - it->second > kSilenceMs) {
      silent.push_back(it->first);
      it = heard_.erase(it);
    } else {
      ++it;
    }
  }
  return silent;
}

}  // namespace cluster
