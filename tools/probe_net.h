// The network pieces of orvex_probe that the device client leaves out: name
// resolution, a connection attempt bounded in time that says why it failed,
// and a UDP device socket for any address (the device client's is loopback only).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace probe {

using Bytes = std::vector<std::uint8_t>;
using Millis = std::chrono::milliseconds;

// HOST[:PORT] resolved to a dotted IPv4 address. False with a message that
// says what is wrong and what to give instead.
struct Target {
  std::string host;     // as given
  std::string address;  // dotted IPv4
  std::uint16_t tcp_port = 3336;
  std::uint16_t udp_port = 3336;
  std::string Shown(bool udp) const { return host + ":" + std::to_string(udp ? udp_port : tcp_port); }
};
bool ParseTarget(const std::string& text, Target& target, std::string& error);
bool ResolveTarget(Target& target, std::string& error);

// One TCP connection attempt, closed again at once. Empty when it was
// accepted; otherwise what happened and what to check.
std::string CheckTcpReachable(const Target& target, Millis timeout);

enum class Wait { kOk, kTimeout, kClosed, kRefused, kError };

// A device's UDP socket aimed at one address; the local address is chosen by
// the kernel, so it works towards remote hosts too.
class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  bool Open(const std::string& address, std::uint16_t port, std::string& error);
  bool Send(const Bytes& datagram);
  // One datagram. kRefused: the port answered "unreachable" (nothing listens).
  Wait Receive(Bytes& datagram, Millis timeout);
  // Tells the service the connection is over, so it frees it at once instead
  // of keeping it until its idle sweep.
  void SendCloseNotification();
  void Close();

 private:
  int fd_ = -1;
};

// Milliseconds since `start`, with a fraction.
double ElapsedMs(std::chrono::steady_clock::time_point start);

}  // namespace probe
