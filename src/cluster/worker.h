// The cluster's own thread: it takes the outbox in order, so that a device
// service never waits for the engine while it holds its lock (every call of
// the link only queues), runs the tasks there and hands each message to the
// publisher; and a tick every 100 ms for what is due by time.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "cluster/outbox.h"
#include "service/device_service.h"

namespace cluster {

class Worker {
 public:
  using Tick = std::function<void(std::int64_t now_ms)>;
  using Publish = std::function<void(Outbox::S_Item& message)>;

  Worker(Outbox& outbox, Publish publish) : outbox_(outbox), publish_(std::move(publish)) {}
  // Ticks are added before Start and run in the order added.
  void AddTick(Tick tick) { ticks_.push_back(std::move(tick)); }
  void Start();

 private:
  void Run();

  Outbox& outbox_;
  const Publish publish_;
  std::vector<Tick> ticks_;
};

// Milliseconds of the monotonic clock, the device service's own.
inline std::int64_t NowMs() { return MonotonicMs(); }

}  // namespace cluster
