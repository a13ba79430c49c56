// The messages servers of a cluster send each other about their devices, as
// bytes: pure functions, no engine. Everything a message carries came from
// another process on the engine: Decode takes only what is whole and well
// formed, and says nothing about whether the sender may say it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/cluster_link.h"

namespace cluster {

enum class Kind : std::uint8_t {
  kSeek = 1,     // pair: the seek; device: the asker
  kAccept = 2,   // pair: the seek; to: the asker; device: ours, now its partner
  kFrame = 3,    // bytes: a frame for the device `to`
  kUpdate = 4,   // device: the partner's new addresses and delays
  kGone = 5,     // the pair has ended
  kRelay = 6,    // `from` switched relay on for the pair
  kGrant = 7,    // offset: `to` may relay up to this many bytes in all to `from`
  kRelayed = 8,  // offset: where the bytes start in the pair's stream; bytes relayed from `from`
  kProbe = 9,    // `from` has used up its grant and asks for it again
  kHeld = 10,    // held: the pairs the sender holds with the receiver in a range of keys
};

struct S_Message {
  Kind kind = Kind::kGone;
  std::uint64_t epoch = 0;  // the sender's engine connection (stamped when it leaves)
  std::uint64_t seq = 0;    // its number among the messages about the pair (stamped when it leaves)
  std::string instance;     // the sending server, "<name>.<16 hex digits>"
  std::uint64_t pair = 0;
  CONNID to = 0;
  CONNID from = 0;
  std::uint64_t offset = 0;
  S_RemoteDevice device;            // kSeek, kAccept, kUpdate
  std::vector<std::uint8_t> bytes;  // kFrame, kRelayed: what Encode sends
  // kFrame, kRelayed as Decode found them: a view into its input, not a copy.
  std::span<const std::uint8_t> payload;
  // kHeld: the range of keys it covers and the pairs in it, in key order.
  std::pair<std::uint64_t, CONNID> first{0, 0};
  std::pair<std::uint64_t, CONNID> last{0, 0};
  std::vector<S_HeldPair> held;
};

// A frame for a device is one envelope; relayed bytes are at most a message
// the engine takes (its default limit is 1 MiB).
inline constexpr std::size_t kMostFrameBytes = 2055;
inline constexpr std::size_t kMostRelayedBytes = 1000 * 1000;
// Most delay entries a message may carry: a list packet holds at most 39 servers.
inline constexpr std::size_t kMostTimes = 39;
// Most pairs one kHeld message lists (32 bytes each): a longer list is sent in parts.
inline constexpr std::size_t kMostHeld = 30000;

std::vector<std::uint8_t> Encode(const S_Message& message);
// Sets the epoch, or the number among its pair's messages, of an encoded
// message (the worker does, as it sends).
void StampEpoch(std::vector<std::uint8_t>& encoded, std::uint64_t epoch);
void StampSeq(std::vector<std::uint8_t>& encoded, std::uint64_t seq);
// A UDP pair's kRelayed bytes are its datagrams, each after its length (two
// bytes, little-endian; a UDP payload is always shorter), so several travel
// whole in one message.
void AppendDatagram(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t length);
// Calls `each(data, length)` for every datagram in order; false (after
// those before it) at a length running past the end.
template <class Each>
bool ForEachDatagram(const std::uint8_t* p, std::size_t length, Each&& each) {
  while (length > 0) {
    if (length < 2) return false;
    const std::size_t n = p[0] | static_cast<std::size_t>(p[1]) << 8;
    if (n > length - 2) return false;
    each(p + 2, n);
    p += 2 + n;
    length -= 2 + n;
  }
  return true;
}
// Nullopt for anything that is not a whole, well-formed message of a known
// kind: a sender that is no instance name, an id no server gives, a payload
// or list past its bound, an address that is not one. The payload points into `data`.
std::optional<S_Message> Decode(const std::uint8_t* data, std::size_t length);

// "0A1B2C3D4E5F": an identity as a subject token.
std::string IdentityToken(const std::uint8_t* mac);
// An instance as servers name themselves on the engine: a server name (see IsClusterName), a dot
// and 16 lower-case hex digits (49 bytes at most). Only such text ever goes
// into a subject or a log line.
bool IsInstance(std::string_view instance);

}  // namespace cluster
