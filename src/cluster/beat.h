// What a server says on the engine once a second to every other: that it is
// alive, on which engine connection, and, for the servers it heard lately,
// the time their last beat said and how long ago it heard it, so that each
// of them measures its round trip to this one (its own clock only: the time
// it sent, back from us, less the time we held it). Pure functions, no engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cluster {

struct S_Echo {
  std::string instance;      // the server heard
  std::int64_t sent_ms = 0;  // what its last beat said of its clock
  std::uint32_t held_ms = 0;  // how long ago we heard it
};

struct S_Beat {
  std::uint64_t epoch = 0;
  std::int64_t sent_ms = 0;  // the sender's monotonic clock
  std::vector<S_Echo> echoes;
};

// The echoes a beat carries at most.
inline constexpr std::size_t kMostEchoes = 32;

std::vector<std::uint8_t> EncodeBeat(const S_Beat& beat);
// Nullopt for anything but a whole beat with instance names and at most kMostEchoes echoes.
std::optional<S_Beat> DecodeBeat(const std::uint8_t* data, std::size_t length);

}  // namespace cluster
