#include "cluster/worker.h"

#include <chrono>
#include <thread>

namespace cluster {

void Worker::Start() {
  // Never joined, like the servers' threads: the process ends with it running.
  std::thread([this] { Run(); }).detach();
}

// A tick that is due goes before the next item: a busy outbox does not hold
// up seeks' deadlines or heartbeats.
void Worker::Run() {
  auto next_tick = Outbox::Clock::now();
  for (;;) {
    Outbox::S_Item item;
    if (outbox_.Take(item, next_tick)) {
      if (item.task) {
        item.task();
      } else {
        publish_(item);
      }
      outbox_.Done(std::move(item));
      continue;
    }
    next_tick = Outbox::Clock::now() + std::chrono::milliseconds(100);
    for (const Tick& tick : ticks_) tick(NowMs());
  }
}

}  // namespace cluster
