// Small helpers shared by the fault tests: devices of both transports with
// their identities, pairing, relay payloads, and UDP readiness and drains.
#pragma once

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "net/udp_server.h"
#include "support/device_client.h"
#include "support/device_frames.h"
#include "support/support.h"

namespace faults {

using namespace std::chrono_literals;
using testsupport::Bytes;
using testsupport::Mac;

constexpr int kDisconnected = 0, kConnect = 1, kRelay = 2;

struct TcpDevice {
  testsupport::TcpDeviceClient link;
  Mac mac{};
  Mac wants{};

  TcpDevice(std::uint16_t port, std::uint8_t own, std::uint8_t partner) {
    mac.fill(own);
    wants.fill(partner);
    EXPECT_TRUE(link.Connect(port));
  }
  bool Configure() { return link.Send(testsupport::ConfigFrame(mac, wants)); }
  // The status of the next frame, or -1 when none (or another kind) arrives.
  int NextStatus(std::chrono::milliseconds timeout = 5s) {
    Bytes frame;
    if (!link.ReadFrame(frame, timeout)) return -1;
    auto status = testsupport::ParseStatusFrame(frame);
    return status ? *status : -1;
  }
};

// X then Y configure and both are told they are paired; then, if asked, X
// switches relay on and both are told.
inline void PairTcp(TcpDevice& x, TcpDevice& y, bool bridge) {
  ASSERT_TRUE(x.Configure());
  ASSERT_EQ(x.NextStatus(), kDisconnected);
  ASSERT_TRUE(y.Configure());
  ASSERT_EQ(y.NextStatus(), kConnect);
  ASSERT_EQ(x.NextStatus(), kConnect);
  if (!bridge) return;
  ASSERT_TRUE(x.link.Send(testsupport::BridgeTag()));
  ASSERT_EQ(x.NextStatus(), kRelay);
  ASSERT_EQ(y.NextStatus(), kRelay);
}

// A stream no command tag can appear in: every byte has its top bit set.
inline Bytes RelayPattern(std::size_t n, std::size_t from = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(0x80 | ((from + i) * 37 + ((from + i) >> 11)));
  return b;
}

inline const Bytes kCloseNotify = testsupport::UdpCloseNotify();

// A UDP device: its socket (its own source port) and its identity.
struct UdpDevice {
  testsupport::UdpDeviceClient link;
  Mac mac{};
  Mac wants{};

  UdpDevice(std::uint16_t port, std::uint8_t own, std::uint8_t partner, const char* host = "127.0.0.1") {
    mac.fill(own);
    wants.fill(partner);
    EXPECT_TRUE(link.Open(port, host));
  }
  bool Configure() { return link.Send(testsupport::ConfigFrame(mac, wants)); }
  int NextStatus(std::chrono::milliseconds timeout = 5s) {
    Bytes datagram;
    if (!link.Receive(datagram, timeout)) return -1;
    auto status = testsupport::ParseStatusFrame(datagram);
    return status ? *status : -1;
  }
  // Sends a datagram and waits for the next one to come back.
  bool Ask(const Bytes& request, Bytes& reply, std::chrono::milliseconds timeout = 5s) {
    return link.Send(request) && link.Receive(reply, timeout);
  }
  void Leave() { link.Send(kCloseNotify); }
};

inline void PairUdp(UdpDevice& x, UdpDevice& y, bool bridge) {
  ASSERT_TRUE(x.Configure());
  ASSERT_EQ(x.NextStatus(), kDisconnected);
  ASSERT_TRUE(y.Configure());
  ASSERT_EQ(y.NextStatus(), kConnect);
  ASSERT_EQ(x.NextStatus(), kConnect);
  if (!bridge) return;
  ASSERT_TRUE(x.link.Send(testsupport::BridgeTag()));
  ASSERT_EQ(x.NextStatus(), kRelay);
  ASSERT_EQ(y.NextStatus(), kRelay);
}

// Reads every datagram waiting on `fd`; true when one was a close
// notification. Refusals (a peer sending to a port already closed gets them)
// are skipped: datagrams may still wait behind one.
inline bool DrainSawCloseNotify(int fd) {
  std::uint8_t in[65536];
  bool seen = false;
  for (int i = 0; i < 4096; ++i) {
    ssize_t n = recv(fd, in, sizeof(in), MSG_DONTWAIT);
    if (n < 0 && errno != ECONNREFUSED) break;
    if (n == static_cast<ssize_t>(kCloseNotify.size()) && std::equal(kCloseNotify.begin(), kCloseNotify.end(), in))
      seen = true;
  }
  return seen;
}

// True once the UDP server answers a probe; the probe's connection is closed again.
inline bool UdpServing(std::uint16_t port) { return testsupport::WaitUdpServing(port); }

}  // namespace faults
