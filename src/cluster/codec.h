// The messages servers of a cluster send each other about their devices, as
// bytes: pure functions, no engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "service/cluster_link.h"

namespace cluster {

enum class Kind : std::uint8_t {
  kSeek = 1,    // seek, device: the asker
  kAccept = 2,  // seek, to: the asker, device: ours, now its partner
  kFrame = 3,   // to, from, bytes for the device `to`
  kUpdate = 4,  // to, device: the partner's new addresses and delays
  kGone = 5,    // to, from: the pair has ended
  kRelay = 6,   // to, from: the asker `from` switched relay on for the pair
  kGrant = 7,   // to, from, seek: `to` may relay that many more bytes to `from`
  kRelayed = 8, // to, from, bytes relayed from `from`, counted against the grant
};

struct S_Message {
  Kind kind = Kind::kGone;
  std::string instance;  // the sending server
  std::uint64_t seek = 0;  // kGrant: the bytes granted
  CONNID to = 0;
  CONNID from = 0;
  S_RemoteDevice device;            // kSeek, kAccept, kUpdate
  std::vector<std::uint8_t> bytes;  // kFrame, kRelayed: what Encode sends
  // kFrame, kRelayed as Decode found them: a view into its input, not a copy.
  std::span<const std::uint8_t> payload;
};

std::vector<std::uint8_t> Encode(const S_Message& message);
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
// Nullopt for anything that is not a whole message of a known kind. The
// payload points into `data`.
std::optional<S_Message> Decode(const std::uint8_t* data, std::size_t length);

// "0A1B2C3D4E5F": an identity as a subject token.
std::string IdentityToken(const std::uint8_t* mac);

}  // namespace cluster
