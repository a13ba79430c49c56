// A device as the service sees it, over TCP or UDP on loopback: raw bytes in,
// raw bytes out, every wait bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;
Bytes ToBytes(const std::string& text);

class TcpDeviceClient {
 public:
  TcpDeviceClient() = default;
  ~TcpDeviceClient();
  TcpDeviceClient(TcpDeviceClient&& other) noexcept;
  TcpDeviceClient& operator=(TcpDeviceClient&& other) noexcept;
  TcpDeviceClient(const TcpDeviceClient&) = delete;
  TcpDeviceClient& operator=(const TcpDeviceClient&) = delete;

  bool Connect(std::uint16_t port, const char* host = "127.0.0.1",
               std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Writes all bytes (blocking). False when the connection broke.
  bool Send(const Bytes& bytes);
  bool Send(const std::string& text) { return Send(ToBytes(text)); }
  // Reads exactly n bytes; false on time-out or end of stream (what came is in out).
  bool ReadExact(std::size_t n, Bytes& out, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads one server frame: "XTVO", header, payload, "XRVO". False on time-out or bad mark.
  bool ReadFrame(Bytes& frame, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when nothing arrives within `wait` (the connection stays open).
  bool ExpectSilence(std::chrono::milliseconds wait = std::chrono::milliseconds(200));
  // True once the service closed the connection (end of stream or reset) within `timeout`.
  bool WaitClosedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void Close();

 private:
  int fd_ = -1;
};

class UdpDeviceClient {
 public:
  UdpDeviceClient() = default;
  ~UdpDeviceClient();
  UdpDeviceClient(const UdpDeviceClient&) = delete;
  UdpDeviceClient& operator=(const UdpDeviceClient&) = delete;

  // Opens a socket on an ephemeral loopback port aimed at 127.0.0.1:port.
  bool Open(std::uint16_t port, const char* host = "127.0.0.1");
  bool Send(const Bytes& datagram);
  bool Send(const std::string& text) { return Send(ToBytes(text)); }
  // One datagram, or false after `timeout`.
  bool Receive(Bytes& datagram, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::uint16_t local_port() const { return local_port_; }
  int fd() const { return fd_; }
  void Close();

 private:
  int fd_ = -1;
  std::uint16_t local_port_ = 0;
};

// The 16-byte datagram that ends a UDP connection.
Bytes UdpCloseNotify();

// True once the service's UDP side at 127.0.0.1:port answers the zero-length
// probe (then the probe's connection is closed again), false after `timeout`.
// The UDP server starts after TCP: a test that reached TCP may still be early.
bool WaitUdpServing(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace testsupport
