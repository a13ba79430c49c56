// Partners on other servers. Each is a record of its own here, a copy of
// what its server told us, under an id no connection can carry, so that the
// service pairs, tells and exchanges with it as with a local partner: the
// RemotePort reaches it through its server, and a RoutedPort sends each id
// to the port it belongs to. Not thread-safe: the service lock.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/cluster_link.h"
#include "service/device_port.h"

// Connection ids of the socket servers never reach this bit.
inline constexpr CONNID kRemoteIdBit = CONNID{1} << 63;
inline bool IsRemoteId(CONNID id) { return (id & kRemoteIdBit) != 0; }
// A record under such an id is a copy of one another server keeps: that
// server counts it and holds its interest.
inline bool IsCopy(const S_DevicePair& record) { return IsRemoteId(record.m_connid); }

// Relay across servers is flow controlled as the local relay is: a device may
// have sent at most a window of bytes its partner's server has not granted
// back, and that server grants (the whole window past what its device was
// sent, as an offset: a lost grant is healed by the next) once its device's
// queue is below the low mark, in steps of at least kRelayGrantStep. Measured
// on the bare engine (docs/performance.md): across a route a 1 MiB window
// costs a third of what the engine moves, 4 MiB gets most of it back, and a
// larger step only makes the flow more bursty.
inline constexpr std::uint64_t kRelayWindow = 4 * 1024 * 1024;
inline constexpr std::uint64_t kRelayGrantStep = 64 * 1024;
// Across a distance the window is what one pair moves in a round trip to its
// partner's server at kRelayRate (bandwidth x delay, as TCP sizes its own),
// at least kRelayWindow and at most kMostRelayWindow; what a window takes
// past kRelayWindow comes from a budget all pairs of the server share
// (ClusterLink::TakeWindowRoom), so the engine holds at most kRelayWindow per
// direction of a pair plus that budget.
inline constexpr std::uint64_t kRelayRate = 256u << 20;  // bytes per second
inline constexpr std::uint64_t kMostRelayWindow = 32 * 1024 * 1024;
// The window for a round trip of `rtt_ms`.
inline std::uint64_t RelayWindowFor(std::int64_t rtt_ms) {
  const std::uint64_t wanted = rtt_ms <= 0 ? 0 : static_cast<std::uint64_t>(rtt_ms) * (kRelayRate / 1000);
  return wanted < kRelayWindow ? kRelayWindow : wanted > kMostRelayWindow ? kMostRelayWindow : wanted;
}

struct S_RemotePartner {
  S_DevicePair record{};  // m_connid: its id here; m_pair_connid: our device
  S_CrossPair link;       // its server (at that server's connection when paired), the pair, both devices
  char public_ip[16] = {};
  std::uint16_t public_port = 0;
  // Relay from our device to it: what was sent (bytes, and the stream's
  // offset: bytes on TCP, datagrams on UDP), the bytes it may have in all,
  // since when that is used up (0: it is not), and when we last asked or heard.
  std::uint64_t sent_bytes = 0;
  std::uint64_t sent_offset = 0;
  std::uint64_t limit = kRelayWindow;
  std::int64_t starved_ms = 0;
  std::int64_t probed_ms = 0;
  std::int64_t grant_heard_ms = 0;
  // Relay from it to our device: the offset due next, the bytes our device
  // was sent, the limit we last granted and the window we grant (its part
  // past kRelayWindow taken from the server's budget).
  std::uint64_t received_offset = 0;
  std::uint64_t delivered = 0;
  std::uint64_t granted = kRelayWindow;
  std::uint64_t window = kRelayWindow;
  // Its server's messages about the pair: the number due next; whether its
  // server is known to hold the pair (it said something of it, or made it);
  // when it last said so (or the pair was made).
  std::uint64_t next_seq = 0;
  bool confirmed = false;
  std::int64_t listed_ms = 0;

  bool HasCredit() const { return sent_bytes < limit; }
};

class RemotePartners {
 public:
  // A configured record for `device`, paired with nobody yet, for the pair `pair`.
  S_RemotePartner& Add(const S_RemoteDevice& device, std::uint64_t pair);
  S_RemotePartner* Find(CONNID id);
  // The partner goes, and with it its place among the starved.
  void Erase(CONNID id);
  // The ids of the partners held on server `instance`.
  std::vector<CONNID> OnServer(const std::string& instance) const;
  std::vector<CONNID> All() const;
  std::size_t size() const { return partners_.size(); }
  template <class Visit>  // Visit(CONNID, const S_RemotePartner&)
  void ForEach(Visit visit) const {
    for (const auto& [id, partner] : partners_) visit(id, *partner);
  }

  // Partners whose window our devices have used up, in order of id.
  std::set<CONNID>& starved() { return starved_; }

 private:
  std::unordered_map<CONNID, std::unique_ptr<S_RemotePartner>> partners_;
  std::set<CONNID> starved_;
  CONNID next_ = 0;
};

// Copies what a device's server told about it into its record here.
void ApplyRemoteDevice(const S_RemoteDevice& device, S_RemotePartner& partner);
// Our device as its record here has it, for another server; connection
// `device` on `port` (nothing known when it has no record).
S_RemoteDevice DescribeDevice(DevicePort& port, const S_DevicePair& record);
S_RemoteDevice DescribeDevice(DevicePort& port, CONNID device);
