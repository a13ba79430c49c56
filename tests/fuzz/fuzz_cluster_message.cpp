// libFuzzer target for the messages servers of a cluster send each other:
// whatever another client of the engine publishes, Decode either refuses it
// or gives a message whose every field is within its bounds, that encodes
// back to what it was read from, and whose datagrams (for a UDP relay) are
// walked without reading past the payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_check.h"
#include "cluster/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = cluster::Decode(data, size);
  if (!message) return 0;
  Check(cluster::IsInstance(message->instance), "the sender is an instance name");
  Check(message->to >> 63 == 0 && message->from >> 63 == 0 && message->device.conn >> 63 == 0, "ids of servers");
  Check(message->device.times.size() <= cluster::kMostTimes, "delays within a list's count");
  Check(std::memchr(message->device.public_ip, 0, sizeof(message->device.public_ip)) != nullptr, "address ends");
  Check(message->payload.size() <= cluster::kMostRelayedBytes, "payload within bound");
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
