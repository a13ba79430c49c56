// What the device service asks of the other servers of a cluster, and how
// they describe their devices. The cluster module implements the link; the
// service calls it with its lock held, so every call only queues.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "protocol/device_record.h"

// A device as its own server tells another server about it.
struct S_RemoteDevice {
  std::string instance;     // its server (set by the link when it sends)
  std::uint64_t epoch = 0;  // that server's engine connection then (set by the link)
  CONNID conn = 0;          // its connection id on that server
  S_Config config{};
  S_LanIpp lanipp{};
  std::uint16_t server_count = 0;  // the announced count of its last delay report
  std::vector<S_ServerTime> times;
  char public_ip[16] = {};  // its peer address as its server sees it
  std::uint16_t public_port = 0;
};

// One pair across servers as the messages between its two servers name it,
// seen from the server at hand: `local` is its device, `remote` the device on
// the server `instance`. `pair` is the seek that made the pair, so a message
// about an earlier pair of the same two connections is never taken for one
// about this pair.
struct S_CrossPair {
  std::string instance;
  std::uint64_t epoch = 0;  // received: the sender's engine connection when it sent
  std::uint64_t pair = 0;
  CONNID local = 0;
  CONNID remote = 0;
  // Received: where the message stands in the sender's stream of messages
  // about the pair (every message but a grant, a probe and the end is
  // numbered, from 0, the acceptance first), so that a lost, repeated or
  // foreign one is seen.
  std::uint64_t seq = 0;
};

// One pair another server holds with this one, as its list of them says:
// the pair, its device there (`from`), ours (`to`), and the number of its next
// message about the pair (all before it have been sent).
struct S_HeldPair {
  std::uint64_t pair = 0;
  CONNID from = 0;
  CONNID to = 0;
  std::uint64_t next = 0;
  // The order of a list, and of the range it covers: by pair, then by its device there.
  auto Key() const { return std::make_pair(pair, from); }
};

// What a server says of the pairs it holds with this one, twice a second:
// every pair whose key (pair, device there) lies in [first, last) is listed,
// in key order, or not held there. A long list comes in several parts, each
// covering its own range.
struct S_HeldList {
  std::string instance;
  std::uint64_t epoch = 0;
  std::pair<std::uint64_t, CONNID> first{0, 0};
  std::pair<std::uint64_t, CONNID> last{~std::uint64_t{0}, ~CONNID{0}};
  std::vector<S_HeldPair> pairs;
  bool Covers(std::uint64_t pair, CONNID from) const {
    const auto key = std::make_pair(pair, from);
    return first <= key && key < last;
  }
};

// What a relayed message carries: a stream's bytes (one piece) or whole datagrams.
using RelayedPieces = std::span<const std::span<const std::uint8_t>>;

class ClusterLink {
 public:
  // Seeks for `mac` reach this server while it wants them: from the first
  // configured device carrying the identity until the last has gone.
  virtual void Want(const std::uint8_t* mac) = 0;
  virtual void Unwant(const std::uint8_t* mac) = 0;
  // Asks the server holding the device `asker` names. The service hears
  // OnSeekAccepted or, within a bound, OnSeekUnanswered for (asker.conn, seek).
  virtual void Seek(const S_RemoteDevice& asker, std::uint64_t seek) = 0;
  // To the asker's server: our device `ours` is paired with its device.
  virtual void Accept(const S_CrossPair& pair, const S_RemoteDevice& ours) = 0;
  // To the partner's server: a frame for its device, our device's new
  // addresses or delays, the end of the pair, relay switched on.
  virtual void Forward(const S_CrossPair& pair, const std::uint8_t* data, std::size_t length) = 0;
  virtual void Update(const S_CrossPair& pair, const S_RemoteDevice& ours) = 0;
  virtual void Gone(const S_CrossPair& pair) = 0;
  virtual void Relay(const S_CrossPair& pair) = 0;
  // Relay across servers: bytes (or one datagram) relayed from our device,
  // `offset` being where they start in the pair's stream (bytes on TCP,
  // datagrams on UDP); the partner's device may be sent up to `limit` bytes
  // of ours in all; our device has used up its grant.
  virtual void Relayed(const S_CrossPair& pair, std::uint64_t offset, const std::uint8_t* data,
                       std::size_t length) = 0;
  virtual void Grant(const S_CrossPair& pair, std::uint64_t limit) = 0;
  virtual void Probe(const S_CrossPair& pair) = 0;
  // The pair is held here from now on (its messages are numbered and it is
  // listed to its partner's server), and no more after Forget; both keep
  // their place among the pair's messages.
  virtual void Hold(const S_CrossPair& pair) = 0;
  virtual void Forget(const S_CrossPair& pair) = 0;

  // The round trip to server `instance` as measured, in ms (0: not known yet).
  virtual std::int64_t RoundTripMs(const std::string& instance) const = 0;
  // A relay window past the base one takes room from a budget all pairs of
  // the server share: asks for `more` bytes of it and gets what is left, at
  // most that; gives `less` back.
  virtual std::uint64_t TakeWindowRoom(std::uint64_t more) = 0;
  virtual void GiveWindowRoom(std::uint64_t less) = 0;

  // The queue toward the engine is past its budget: a device that adds to it
  // is not read (TCP), or what it relays is dropped (UDP), until it drains.
  virtual bool OverBudget() const = 0;
  // Messages the calling thread has queued so far: a receive learns whether it added any.
  virtual std::uint64_t QueuedByThisThread() const = 0;

 protected:
  ~ClusterLink() = default;
};
