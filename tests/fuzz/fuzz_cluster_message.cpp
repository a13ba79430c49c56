// libFuzzer target for the messages servers of a cluster send each other:
// whatever another client of the engine publishes, Decode either refuses it
// or gives a message whose every field is within its bounds, that encodes
// back to what it was read from, and whose datagrams (for a UDP relay) are
// walked without reading past the payload. The same bytes as a beat: refused,
// or a beat whose echoes name instances, within their bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_check.h"
#include "cluster/beat.h"
#include "cluster/codec.h"

namespace {
void CheckBeat(const std::uint8_t* data, std::size_t size) {
  const auto beat = cluster::DecodeBeat(data, size);
  if (!beat) return;
  Check(beat->echoes.size() <= cluster::kMostEchoes, "echoes within bound");
  for (const cluster::S_Echo& echo : beat->echoes) Check(cluster::IsInstance(echo.instance), "echoes name instances");
  const std::vector<std::uint8_t> again = cluster::EncodeBeat(*beat);
  Check(again.size() == size && std::memcmp(again.data(), data, size) == 0, "a beat encodes back to its bytes");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckBeat(data, size);
  const auto message = cluster::Decode(data, size);
  if (!message) return 0;
  Check(cluster::IsInstance(message->instance), "the sender is an instance name");
  Check(message->to >> 63 == 0 && message->from >> 63 == 0 && message->device.conn >> 63 == 0, "ids of servers");
  Check(message->device.times.size() <= cluster::kMostTimes, "delays within a list's count");
  Check(std::memchr(message->device.public_ip, 0, sizeof(message->device.public_ip)) != nullptr, "address ends");
  Check(message->payload.size() <= cluster::kMostRelayedBytes, "payload within bound");
  Check(message->held.size() <= cluster::kMostHeld, "a list within bound");
  for (std::size_t i = 1; i < message->held.size(); ++i) Check(message->held[i - 1].Key() < message->held[i].Key(), "in order");
  cluster::S_Message copy = *message;
  copy.bytes.assign(message->payload.begin(), message->payload.end());
  const std::vector<std::uint8_t> again = cluster::Encode(copy);
  Check(again.size() == size && std::memcmp(again.data(), data, size) == 0, "encodes back to its bytes");
  std::size_t walked = 0;
  cluster::ForEachDatagram(message->payload.data(), message->payload.size(),
                           [&](const std::uint8_t*, std::size_t n) { walked += n + 2; });
  Check(walked <= message->payload.size(), "datagrams within the payload");
  return 0;
}
