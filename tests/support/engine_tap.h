// A tap between an engine client (an orvex_server) and its engine node that
// makes the engine lose chosen messages, for tests of what the service does
// when a message never comes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "support/delay_line.h"

namespace testsupport {

// Listens on a loopback port the kernel picks (url() is what the client's
// configuration names) and forwards each connection to the node's client
// port, plain TCP (no TLS), reading the engine's client protocol both ways.
// Everything passes unchanged but the messages a rule drops: a PUB or HPUB on
// its way to the node, a MSG or HMSG on its way to the client. A dropped
// message vanishes whole; the stream stays well formed. Give the client a
// node that does not advertise others (NatsCluster::Advertise::kNone), or
// it may learn a way around the tap.
class EngineTap {
 public:
  enum class Direction { kToNode, kToClient };
  struct Message {
    Direction direction;
    std::string_view subject;
    std::string_view reply;    // empty without one
    std::string_view headers;  // HPUB and HMSG: the header block ("NATS/1.0 ...\r\n...\r\n\r\n")
    std::string_view payload;  // the bytes after any headers
  };
  // True: drop the message. Called on the tap's thread, one message at a time.
  using Rule = std::function<bool(const Message&)>;
  struct Counts {
    std::uint64_t seen = 0;
    std::uint64_t dropped = 0;
  };

  explicit EngineTap(std::uint16_t node_port);
  EngineTap(const EngineTap&) = delete;
  EngineTap& operator=(const EngineTap&) = delete;

  bool ok() const { return line_.ok(); }
  std::uint16_t port() const { return line_.port(); }
  // nats://127.0.0.1:<port>
  std::string url() const;
  // From any thread, at any time; an empty rule drops nothing.
  void SetRule(Rule rule);
  // Drops each message on `direction` whose subject starts with `prefix` with
  // a chance of 1 in `n`, drawn from a generator seeded with `seed`: the same
  // messages in the same order lose the same ones.
  static Rule DropOneIn(int n, Direction direction, std::string prefix, std::uint64_t seed);
  // Messages the tap saw and dropped on `direction`, so far.
  Counts counts(Direction direction) const;

  // One direction of one connection: splits the protocol into its lines and
  // messages and passes on all but those `drop` picks. Something that is not
  // the protocol (a line too long, a size that is no number) ends the
  // reading: from there on every byte passes as it is.
  class Stream : public DelayLine::Editor {
   public:
    Stream(Direction direction, std::function<bool(const Message&)> drop);
    void Take(std::string_view in, std::string& out) override;
    void End(std::string& out) override;

   private:
    enum class Step { kPassed, kIncomplete, kNotProtocol };
    Step Next(std::string& out);
    Step Carrying(std::string_view line, std::size_t line_size, std::string& out);

    const Direction direction_;
    const std::function<bool(const Message&)> drop_;
    std::string held_;
    std::size_t at_ = 0;  // start of what is not passed on yet
    bool opaque_ = false;
  };

 private:
  bool Drop(const Message& message);

  std::mutex mutex_;
  std::shared_ptr<const Rule> rule_;
  std::array<std::atomic<std::uint64_t>, 2> seen_{};
  std::array<std::atomic<std::uint64_t>, 2> dropped_{};
  DelayLine line_;  // last: its thread, which calls Drop, stops first
};

}  // namespace testsupport
