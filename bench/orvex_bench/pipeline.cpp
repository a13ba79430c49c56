/*
 * Runs a numbered series of requests over a fleet of devices with a bounded number in flight, and
 * measures answers, failures and latency. Runner's loop starts requests, lets Poll call back into
 * the handler methods, which move each slot's state on, and then has CheckTimeouts resend or fail
 * the overdue ones and free their window places. ConnectAll uses the same polling with a simpler
 * handler, just to bring up connections.
 */
#include "orvex_bench/pipeline.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "support/device_frames.h"

namespace bench {

int CommandOf(const std::uint8_t* frame, std::size_t n) {
  auto header = testsupport::ParseEnvelope(Bytes(frame, frame + n));
  return header ? header->command : -1;
}

int StatusOf(const std::uint8_t* frame, std::size_t n) {
  auto status = testsupport::ParseStatusFrame(Bytes(frame, frame + n));
  return status ? *status : -1;
}

namespace {

// Connecting is skipped when the device is ready at once, and a resend stays in Sent. Done and
// Failed are final.
enum class St : std::uint8_t { Idle, Connecting, Sent, Done, Failed };

struct Slot {
  St st = St::Idle;
  int attempts = 0;
  // first is set once, before any connect, and latency counts from it; last moves with every send
  // and times the resends.
  Clock::time_point first{}, last{};
  Request req;
};

class Runner final : public Fleet::Handler {
 public:
  Runner(Fleet& f, std::size_t count, const PipelineHooks& h, const PipelineOptions& o)
      : f_(f), h_(h), o_(o), slots_(count) {}

  PipelineResult Run() {
    const std::size_t count = slots_.size();
    std::size_t next = 0;
    while (res_.done + res_.failed < next || next < count) {
      const auto now = Clock::now();
      if (now >= o_.deadline) break;
      while (inflight_.size() < o_.window && next < count) Start(next++);
      f_.Poll(inflight_.empty() ? 0 : 1, *this);
      CheckTimeouts();
      if (next >= count && inflight_.empty()) break;
    }
    for (std::size_t r : inflight_) {
      if (slots_[r].st != St::Done && slots_[r].st != St::Failed) ++res_.unfinished;
    }
    // Every request ends in exactly one count: of 100 with 60 started, 50 done and 2 failed, 8 are
    // unfinished and 40 unstarted.
    res_.unstarted = count - next;
    if (res_.done > 0) res_.seconds = std::chrono::duration<double>(last_done_ - first_send_).count();
    return res_;
  }

  void OnReady(std::size_t dev) override {
    auto it = by_dev_.find(dev);
    if (it == by_dev_.end()) return;
    Slot& s = slots_[it->second];
    if (s.st == St::Connecting) SendNow(it->second);
  }

  void OnFrame(std::size_t dev, const std::uint8_t* frame, std::size_t n) override {
    long r = h_.on_frame(dev, frame, n);
    if (r < 0 || static_cast<std::size_t>(r) >= slots_.size()) return;
    Slot& s = slots_[static_cast<std::size_t>(r)];
    // A second answer after a resend, or one arriving after the request failed, is ignored here,
    // so nothing is counted twice.
    if (s.st != St::Sent) return;
    s.st = St::Done;
    last_done_ = Clock::now();
    res_.latency_ms.push_back(Ms(last_done_ - s.first));
    // Karn: only answers to a datagram sent once say how long the service takes.
    if (s.attempts == 1) srtt_ += (last_done_ - s.last - srtt_) / 8;
    ++res_.done;
    by_dev_.erase(s.req.dev);
    if (h_.on_done) h_.on_done(static_cast<std::size_t>(r));
    // Swapping with an empty buffer frees the memory at once, which clear() would not; a done
    // request is never sent again.
    Bytes().swap(s.req.bytes);
  }

  void OnLost(std::size_t dev) override {
    auto it = by_dev_.find(dev);
    if (it == by_dev_.end()) return;
    Fail(it->second);
  }

 private:
  void Start(std::size_t r) {
    Slot& s = slots_[r];
    s.req = h_.make(r);
    // The map holds one request per device, so make must not name a device whose request is still
    // in flight: the new entry would replace the old.
    by_dev_[s.req.dev] = r;
    inflight_.push_back(r);
    s.first = Clock::now();  // a connect is part of the request
    if (f_.IsReady(s.req.dev)) {
      SendNow(r);
    } else if (f_.Connect(s.req.dev)) {
      s.st = St::Connecting;
    } else {
      Fail(r);
    }
  }

  void SendNow(std::size_t r) {
    Slot& s = slots_[r];
    auto now = Clock::now();
    if (s.attempts == 0) {
      if (first_send_ == Clock::time_point{}) first_send_ = s.first;
    } else {
      ++res_.retries;
    }
    ++s.attempts;
    s.last = now;
    s.st = St::Sent;
    if (!f_.Send(s.req.dev, s.req.bytes)) Fail(r);
  }

  // Leaves inflight_ alone, because CheckTimeouts calls this while walking that list.
  void Fail(std::size_t r) {
    Slot& s = slots_[r];
    if (s.st == St::Done || s.st == St::Failed) return;
    s.st = St::Failed;
    ++res_.failed;
    by_dev_.erase(s.req.dev);
  }

  void CheckTimeouts() {
    const auto now = Clock::now();
    std::size_t keep = 0;
    // Compacts the list in place: keep never passes i, so no unread entry is overwritten. The
    // state is tested after the timeout step, which may just have failed the request.
    for (std::size_t i = 0; i < inflight_.size(); ++i) {
      std::size_t r = inflight_[i];
      Slot& s = slots_[r];
      if (s.st == St::Sent || s.st == St::Connecting) {
        if (f_.Lossy() && s.st == St::Sent && now - s.last >= RetryAfter(s.attempts)) {
          if (s.attempts >= o_.attempts) {
            Fail(r);
          } else {
            SendNow(r);
          }
        } else if (!f_.Lossy() && now - s.first >= o_.request_timeout) {
          Fail(r);
        }
      }
      if (s.st != St::Done && s.st != St::Failed) inflight_[keep++] = r;
    }
    inflight_.resize(keep);
  }

  // A repeat the service has not yet had time to answer only adds to its
  // queue (and a queue of repeats collapses it): wait for three smoothed
  // answer times at least, doubling with every attempt.
  Clock::duration RetryAfter(int attempts) const {
    Clock::duration base = std::max<Clock::duration>(o_.retry_after, 3 * srtt_);
    // With retry_after 200 ms and a smoothed time of 100 ms the base is 300 ms, so the waits run
    // 300, 600, 1200, 2400, 4800 ms and then stay at 5 s. Capping the shift at 6 keeps the factor
    // at 64 or less.
    return std::min<Clock::duration>(base * (1 << std::min(attempts - 1, 6)), std::chrono::seconds(5));
  }

  Fleet& f_;
  const PipelineHooks& h_;
  PipelineOptions o_;
  std::vector<Slot> slots_;
  std::vector<std::size_t> inflight_;
  std::unordered_map<std::size_t, std::size_t> by_dev_;
  PipelineResult res_;
  Clock::time_point first_send_{}, last_done_{};
  Clock::duration srtt_{0};
};

}  // namespace

PipelineResult RunPipeline(Fleet& fleet, std::size_t count, const PipelineHooks& hooks, const PipelineOptions& o) {
  Runner runner(fleet, count, hooks, o);
  return runner.Run();
}

namespace {
class Connector final : public Fleet::Handler {
 public:
  void OnReady(std::size_t) override { ++ready; --pending; }
  void OnFrame(std::size_t, const std::uint8_t*, std::size_t) override {}
  void OnLost(std::size_t) override { --pending; }
  std::size_t ready = 0;
  std::size_t pending = 0;
};
}  // namespace

std::size_t ConnectAll(Fleet& fleet, std::size_t first, std::size_t count, std::size_t window,
                       Clock::time_point deadline) {
  Connector c;
  std::size_t next = first;
  const std::size_t end = first + count;
  // Devices whose Connect fails are passed over without another try, and those still pending at
  // the deadline are not counted, so the result can be below count.
  while ((next < end || c.pending > 0) && Clock::now() < deadline) {
    while (c.pending < window && next < end) {
      if (fleet.IsReady(next)) {
        ++c.ready;
      } else if (fleet.Connect(next)) {
        ++c.pending;
      }
      ++next;
    }
    fleet.Poll(1, c);
  }
  return c.ready;
}

}  // namespace bench
