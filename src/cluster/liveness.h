// Which servers of the cluster are alive. Every server says so on the engine
// once a second; one that has been silent for 3 s is taken for gone, and
// every pair with its devices ends: its partners hear "device disconnected"
// within about 4 s of its death (3 s of silence, a tick of 0.1 s, the engine's
// delivery). A server that lost the engine hears nobody and ends its pairs
// across servers the same way, as the others end theirs with it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "cluster/engine.h"

namespace cluster {

class Liveness final : public Receiver {
 public:
  static constexpr std::int64_t kBeatMs = 1000;
  static constexpr std::int64_t kSilenceMs = 3000;
  using OnGone = std::function<void(const std::string& instance)>;

  Liveness(Engine& engine, OnGone on_gone) : engine_(engine), on_gone_(std::move(on_gone)) {}
  // Subscribes to the others' beats (on the worker thread).
  void Start();
  // A pair was made with a device on `instance`: it counts as heard now.
  void Heard(const std::string& instance, std::int64_t now_ms);
  // Beats when one is due, and tells of servers silent for too long.
  void Tick(std::int64_t now_ms);
  void OnMessage(const S_Delivered& message) override;

 private:
  // The servers silent for too long, forgotten as they are returned.
  std::vector<std::string> TakeSilent(std::int64_t now_ms);

  Engine& engine_;
  OnGone on_gone_;
  std::int64_t next_beat_ms_ = 0;
  std::mutex mutex_;
  std::unordered_map<std::string, std::int64_t> heard_;  // instance -> when; under mutex_
};

}  // namespace cluster
