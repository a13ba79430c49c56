// Opening the pairs the relay figures compare: two sockets joined directly,
// through the bench's own minimal relay, or bridged through the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvex_bench/common.h"
#include "orvex_bench/floor_relay.h"
#include "orvex_bench/scenarios.h"
#include "support/device_client.h"

namespace bench {

Clock::time_point After(double seconds);

// The ways a relay figure is taken. kLocal, only beside an across service
// pair, is a service pair with both devices on the first server.
// kFloorN, only in a spread set, is the minimal relay on several threads.
enum class Way { kDirect = 0, kFloor = 1, kService = 2, kLocal = 3, kFloorN = 4 };
const char* WayName(Way w);

bool TcpDirectPair(int& x, int& y);
bool UdpDirectPair(int& x, int& y);
// x and y connected through `relay` (started); the relay has learnt both.
bool TcpFloorPair(const TcpFloorRelay& relay, int& x, int& y);
bool UdpFloorPair(const UdpFloorRelay& relay, int& x, int& y);
// The pair with index i configured and bridged through the service; `local`:
// both devices on the first server, with identities of their own.
bool TcpBridgedPair(const Settings& s, std::uint32_t i, testsupport::TcpDeviceClient& x,
                    testsupport::TcpDeviceClient& y, bool local = false);
bool UdpBridgedPair(const Settings& s, std::uint32_t i, testsupport::UdpDeviceClient& x,
                    testsupport::UdpDeviceClient& y, bool local = false);

// Frames until a status frame with `status`: false after 5 s (TCP) or `wait` (UDP).
bool TcpExpect(testsupport::TcpDeviceClient& c, int status);
bool UdpExpect(testsupport::UdpDeviceClient& c, int status, std::chrono::milliseconds wait);

// The two sockets of a pair; a stream goes from -> to.
struct Flow {
  int from, to;
};

// `count` pairs of each way, opened together; closing (also on destruction)
// closes every socket, stops the minimal relays and tells the service the
// UDP devices are gone, so a run leaves nothing behind.
class PairSet {
 public:
  PairSet() = default;
  ~PairSet() { Close(); }
  PairSet(const PairSet&) = delete;
  PairSet& operator=(const PairSet&) = delete;

  // "" when every pair opened, else what failed. Service pairs take the
  // identity indexes first_index, first_index + 1, ...; `with_local` adds
  // a kLocal pair of each index.
  std::string Open(const Settings& s, bool tcp, std::size_t count, std::uint32_t first_index,
                   bool with_local = false);
  // UDP, `count` pairs of each way, all through one minimal relay of one
  // thread (kFloor) and one of `threads` threads (kFloorN).
  std::string OpenSpread(const Settings& s, std::size_t count, std::uint32_t first_index, int threads);
  void Close();
  const std::vector<Flow>& Pairs(Way w) const { return pairs_[static_cast<int>(w)]; }
  double FloorCpuSeconds(Way w = Way::kFloor) const;        // all minimal relay threads of the way together
  std::uint64_t FloorDatagrams(Way w = Way::kFloor) const;  // datagrams the way's minimal UDP relays forwarded
  BatchCounts FloorBatches(Way w) const;                     // their recvmmsg and sendmmsg calls
  std::vector<std::uint16_t> FloorPorts(Way w = Way::kFloor) const;

 private:
  std::string OpenOne(const Settings& s, bool tcp, std::uint32_t index, bool with_local);
  bool OpenDirect(bool tcp);
  bool OpenFloor(bool tcp, int udp_buffer);
  bool OpenTcpService(const Settings& s, std::uint32_t index, Way w);
  bool OpenUdpService(const Settings& s, std::uint32_t index, Way w);

  std::vector<Flow> pairs_[5];
  std::vector<int> own_fds_;
  std::vector<std::unique_ptr<TcpFloorRelay>> tcp_floors_;
  std::vector<std::unique_ptr<UdpFloorRelay>> udp_floors_;
  std::unique_ptr<UdpFloorRelay> udp_floor_n_;  // kFloorN's
  std::vector<std::unique_ptr<testsupport::TcpDeviceClient>> tcp_clients_;
  std::vector<std::unique_ptr<testsupport::UdpDeviceClient>> udp_clients_;
};

}  // namespace bench
