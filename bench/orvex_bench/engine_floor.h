// The floor the cluster's engine sets under the across-servers figures: two
// bare clients of the engine move what two servers move for a relayed pair
// (the same credit window, the same message sizes), with no service between.
// Alone (scenario "engine") it sweeps other windows, grant steps, message
// sizes and client buffers, to choose the relay's from.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvex_bench/common.h"
#include "orvex_bench/scenarios.h"

namespace bench {

class EngineFloor {
 public:
  // How the relay moves data; the defaults are the service's own.
  struct Shape {
    std::int64_t window = 4 << 20;  // zero means no window: publish as fast as the library takes
    std::uint64_t grant_step = 64 * 1024;
    std::size_t message = 256 * 1024;
    int iobuf = 0;  // both clients' I/O buffer; 0: the library's default
  };
  struct Stream {
    double seconds = 0;
    std::uint64_t received_bytes = 0;  // arrived within `seconds`
    std::uint64_t sent = 0;            // messages
    std::uint64_t arrived = 0;         // messages, also after `seconds`
    std::uint64_t client_dropped = 0;  // by the receiving client's own queue
    std::uint64_t client_queued = 0;   // still in that queue when the wait ended
    bool receiver_closed = false;      // by the engine (a slow consumer)
  };

  // Null unless the settings name an engine and a partner server; null too,
  // after one line on stderr the first time, when the engine is unreachable.
  static std::unique_ptr<EngineFloor> For(const Settings& s);
  // The floor at `url` in `shape`, its receiving client at `receiver_url`
  // (empty: `url`; another server of the cluster: across its route); null,
  // with the reason in `error`, when the engine is unreachable or refuses
  // the message size.
  static std::unique_ptr<EngineFloor> Open(const std::string& url, const std::string& receiver_url,
                                           const Shape& shape, std::string& error);
  // The engine's max_payload; -1, with the reason in `error`, if unreachable.
  static std::int64_t MaxPayload(const std::string& url, std::string& error);
  ~EngineFloor();
  EngineFloor(const EngineFloor&) = delete;
  EngineFloor& operator=(const EngineFloor&) = delete;

  // Messages of the shape's size from one client to the other for `seconds`,
  // as fast as its window and grant step allow (or, without a window, as the
  // library takes them); only bytes received within that time count.
  Stream StreamFor(double seconds);
  // Round trips of `size` bytes, one client to the other and back, in
  // microseconds; the first 20 are warm-up. Stops early if the engine fails.
  std::vector<double> RoundTrips(std::size_t size, std::size_t count, double seconds);

 private:
  explicit EngineFloor(const Shape& shape) : shape_(shape) {}
  natsStatus Connect(const std::string& url, const std::string& receiver_url);
  natsStatus AwaitInterest();
  natsStatus Subscribe();
  std::uint64_t BeginRound(Clock::time_point end);
  std::uint64_t PublishUntil(Clock::time_point end, std::uint64_t round);
  bool TakeCredit(Clock::time_point end);
  void AwaitDrained(std::uint64_t sent);
  bool AwaitPong(std::uint64_t seq, std::int64_t timeout_ms);
  void OnData(const char* data, int length);
  void OnGrant(const char* data, int length);
  void OnPing(const char* data, int length);
  template <void (EngineFloor::*Handle)(const char*, int)>
  static void Deliver(natsConnection*, natsSubscription*, natsMsg* msg, void* self);

  static std::string NewPrefix();
  const Shape shape_;
  const std::string prefix_ = NewPrefix();
  const std::string data_subject_ = prefix_ + "data";
  const std::string grant_subject_ = prefix_ + "grant";
  const std::string ping_subject_ = prefix_ + "ping";
  const std::string pong_subject_ = prefix_ + "pong";

  natsConnection* sender_ = nullptr;    // publishes data and pings
  natsConnection* receiver_ = nullptr;  // publishes grants and pongs
  natsSubscription* data_ = nullptr;
  natsSubscription* grants_ = nullptr;
  natsSubscription* pings_ = nullptr;
  natsSubscription* pongs_ = nullptr;

  std::mutex mutex_;
  std::condition_variable granted_;
  std::int64_t credit_ = 0;  // under mutex_
  std::atomic<std::uint64_t> round_{0};
  std::atomic<Clock::rep> round_end_{0};           // of the current round
  std::atomic<std::uint64_t> round_bytes_{0};      // received within it
  std::atomic<std::uint64_t> round_arrived_{0};    // messages, at any time
  std::uint64_t ungranted_ = 0;                    // the data delivery thread's own
  std::uint64_t next_seq_ = 0;
};

// The engine's sweep: every combination of the settings' lists that can run,
// one line on stderr for each left out (a message over the engine's
// max_payload, a window under one message or one grant step). Empty, after
// one line, when the engine cannot be reached.
std::vector<EngineFloor::Shape> EngineShapes(const Settings& s);
// One row per shape: MB/s for T seconds, messages lost, then the round trips
// of 64 bytes with its client buffers.
std::vector<Result> EngineSweep(const Settings& s, const std::vector<EngineFloor::Shape>& shapes);
// The sweep's rows as a table: medians of the repeats, their spread, loss.
std::string EngineTable(const std::vector<Result>& runs);

}  // namespace bench
