// Many simulated devices over one transport, driven from one thread.
//
// TCP: one non-blocking socket per device, source addresses spread over
// 127.16.0.0 upwards (a source address has only ~28 000 ephemeral ports, and
// churn leaves TIME_WAIT behind). UDP: a device is a (source address, port)
// pair, which is all the service tells connections apart by; a few sockets
// bound to the wildcard address on the loopback device send from many
// 127.x.y.z addresses (IP_PKTINFO), so 100 000 devices need a handful of
// descriptors instead of one each.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvex_bench/common.h"

namespace bench {

class Fleet {
 public:
  struct Handler {
    virtual void OnReady(std::size_t dev) = 0;  // TCP connect finished
    virtual void OnFrame(std::size_t dev, const std::uint8_t* frame, std::size_t n) = 0;
    virtual void OnLost(std::size_t dev) = 0;  // refused, reset, closed by the service
    virtual ~Handler() = default;
  };

  virtual ~Fleet() = default;
  virtual const char* Name() const = 0;
  // A new device index; it has no connection yet.
  virtual std::size_t Add() = 0;
  // TCP: begins the connect (OnReady follows); UDP: nothing to do.
  virtual bool Connect(std::size_t dev) = 0;
  virtual bool IsReady(std::size_t dev) const = 0;
  virtual bool Send(std::size_t dev, const std::uint8_t* p, std::size_t n) = 0;
  bool Send(std::size_t dev, const Bytes& b) { return Send(dev, b.data(), b.size()); }
  // TCP: closes the socket; UDP: sends the close notification once.
  virtual void Close(std::size_t dev) = 0;
  // Closes every device this fleet opened. UDP sends each close notification
  // twice, paced: a lost one would leave the connection in the service for a
  // day, and a second one that finds it gone only opens and closes a new one.
  virtual void CloseAll() = 0;
  // Waits at most timeout_ms for events and reports them.
  virtual void Poll(int timeout_ms, Handler& h) = 0;
  // Datagrams may be lost: requests are repeated after a time-out.
  virtual bool Lossy() const = 0;
  virtual std::size_t Size() const = 0;
  std::size_t lost_count = 0;      // OnLost reports
  std::size_t garbage_bytes = 0;   // bytes that were no frame
};

struct FleetOptions {
  in_addr server{};
  std::uint16_t port = 0;
  std::uint32_t source_addresses = 64;  // TCP: source addresses used round robin
  std::uint32_t udp_sockets = 16;       // UDP: sockets the devices share
};

std::unique_ptr<Fleet> MakeTcpFleet(const FleetOptions& o);
std::unique_ptr<Fleet> MakeUdpFleet(const FleetOptions& o);

}  // namespace bench
