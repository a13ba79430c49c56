/*
 * Drives scripted device conversations over TCP and UDP against a server port and reports whether
 * each answer was the expected one. The overloads at the top hide the transport, so the same
 * templates run for both clients. Each step blocks until its answer arrives or five seconds pass,
 * and the first failure ends the run. The clients are members of the caller's object, so their
 * connections outlast the call.
 */
#include "traffic.h"

#include <chrono>

#include "support/device_frames.h"

namespace promtest {
namespace {

using namespace std::chrono_literals;
using testsupport::Bytes;
using testsupport::TcpDeviceClient;
using testsupport::UdpDeviceClient;

constexpr int kDisconnected = 0, kConnect = 1, kRelay = 2;
// The service's answer to "ipping:".
constexpr std::size_t kPingAnswerSize = 11;

// The two transports' clients under one set of names.
bool Open(TcpDeviceClient& d, std::uint16_t port) { return d.Connect(port); }
bool Open(UdpDeviceClient& d, std::uint16_t port) { return d.Open(port); }
bool Next(TcpDeviceClient& d, Bytes& frame) { return d.ReadFrame(frame, 5s); }
bool Next(UdpDeviceClient& d, Bytes& frame) { return d.Receive(frame, 5s); }
// TCP is a byte stream without message boundaries, so the expected length must be given; over UDP
// one datagram is the whole payload and the length is ignored.
bool Relayed(TcpDeviceClient& d, std::size_t n, Bytes& out) { return d.ReadExact(n, out, 5s); }
bool Relayed(UdpDeviceClient& d, std::size_t, Bytes& out) { return d.Receive(out, 5s); }

template <class Client>
int Status(Client& d) {
  Bytes frame;
  // A missing or unreadable frame becomes -1, which equals none of the three statuses above.
  return Next(d, frame) ? testsupport::ParseStatusFrame(frame).value_or(-1) : -1;
}

template <class Client>
bool Pings(Client& d, std::uint16_t port) {
  Bytes answer;
  return Open(d, port) && d.Send(testsupport::IpPingTag()) && Next(d, answer) && answer.size() == kPingAnswerSize;
}

template <class Client>
bool Echo(Client& from, Client& to) {
  const Bytes payload(100, 0x5A);
  Bytes got;
  return from.Send(payload) && Relayed(to, payload.size(), got) && got == payload;
}

// Identities of this test only, one series per transport.
template <class Client>
bool PairAndRelay(Client (&d)[2], std::uint16_t port, std::uint8_t series) {
  const testsupport::Mac a = {0x02, 0xC7, series, 0, 0, 1}, b = {0x02, 0xC7, series, 0, 0, 2};
  if (!Open(d[0], port) || !Open(d[1], port)) return false;
  if (!d[0].Send(testsupport::ConfigFrame(a, b)) || Status(d[0]) != kDisconnected) return false;
  // The second configuration completes the pair, so both devices must hear of it, the first one
  // unasked.
  if (!d[1].Send(testsupport::ConfigFrame(b, a)) || Status(d[1]) != kConnect || Status(d[0]) != kConnect) return false;
  if (!d[0].Send(testsupport::BridgeTag()) || Status(d[0]) != kRelay || Status(d[1]) != kRelay) return false;
  return Echo(d[0], d[1]) && Echo(d[1], d[0]);
}

}  // namespace

bool Traffic::Drive(std::uint16_t port) {
  return Pings(tcp_pinger_, port) && Pings(udp_pinger_, port) && PairAndRelay(tcp_, port, 1) &&
         PairAndRelay(udp_, port, 2);
}

}  // namespace promtest
