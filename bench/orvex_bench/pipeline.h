// Requests through a fleet with a bounded number in flight: connect if
// needed, send, wait for the frame that completes the request, repeat a lost
// datagram after a time-out. Bounded in count and time.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "orvex_bench/common.h"
#include "orvex_bench/fleet.h"

namespace bench {

struct Request {
  std::size_t dev;  // the device that sends
  Bytes bytes;
};

struct PipelineOptions {
  std::size_t window = 64;
  Clock::duration retry_after = std::chrono::milliseconds(300);  // lossy fleets only
  int attempts = 10;
  Clock::duration request_timeout = std::chrono::seconds(10);     // reliable fleets
  Clock::time_point deadline = Clock::time_point::max();
};

struct PipelineResult {
  std::size_t done = 0;
  std::size_t failed = 0;   // timed out, or the connection was lost
  std::size_t retries = 0;  // datagrams sent again
  std::size_t unstarted = 0;   // the deadline came before they started
  std::size_t unfinished = 0;  // in flight when the deadline came
  double seconds = 0;       // first send to last completion
  std::vector<double> latency_ms;  // first send to completion, one per request done
};

struct PipelineHooks {
  // Request r; called once, when it starts (the device may be added then).
  std::function<Request(std::size_t r)> make;
  // A frame for device dev: the index of the request it completes, or -1.
  std::function<long(std::size_t dev, const std::uint8_t* frame, std::size_t n)> on_frame;
  // Request r completed (for example: close its device).
  std::function<void(std::size_t r)> on_done;
};

PipelineResult RunPipeline(Fleet& fleet, std::size_t count, const PipelineHooks& hooks, const PipelineOptions& o);

// Connects devices [first, first + count) with at most `window` connects
// pending; returns how many are ready. Frames that arrive meanwhile are dropped.
std::size_t ConnectAll(Fleet& fleet, std::size_t first, std::size_t count, std::size_t window,
                       Clock::time_point deadline);

// Frame helpers for the hooks.
int StatusOf(const std::uint8_t* frame, std::size_t n);  // -1: not a status frame
int CommandOf(const std::uint8_t* frame, std::size_t n);  // -1: no envelope

}  // namespace bench
