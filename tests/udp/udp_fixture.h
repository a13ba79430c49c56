// The UDP listener on a fake UDP server with a clock the test moves, and the
// devices' connections as ids. The directory lists two servers (N = 2).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "fake_udp_server.h"
#include "support/device_fixture.h"
#include "udp/udp_listener.h"

namespace udptest {

using testsupport::kMacX;
using testsupport::kMacY;
using testsupport::kMacZero;
using testsupport::Mac;
using UdpEnvironment = testsupport::TwoServerEnvironment;

class UdpService : public testsupport::DeviceFixture<::testing::Test> {
 protected:
  static constexpr std::int64_t kStart = 1'700'000'000;

  UdpService() : server_([this] { return now_.load(); }), listener_(lock_, nullptr, [this] { return now_.load(); }) {}
  ~UdpService() override {
    for (const auto& [id, t] : listener_.SnapshotConnectTimes()) Close(id);
    pthread_mutex_destroy(&lock_);
  }

  void Connect(CONNID id) override {
    server_.Open(id);
    ASSERT_EQ(listener_.OnAccept(&server_, id, 0), HR_OK);
  }
  void Deliver(CONNID id, const Bytes& datagram) override {
    server_.Arrive(id);
    ASSERT_EQ(listener_.OnReceive(&server_, id, datagram.data(), static_cast<int>(datagram.size())), HR_OK);
  }
  // OnClose, then the connection leaves the server's table.
  void Close(CONNID id) {
    listener_.OnClose(&server_, id, SO_OP_CLOSE, 0);
    server_.Remove(id);
  }
  S_DevicePair* Record(CONNID id) override {
    void* extra = nullptr;
    return server_.GetConnectionExtra(id, &extra) ? static_cast<S_DevicePair*>(extra) : nullptr;
  }
  testsupport::FakeConnections& connections() override { return server_; }

  std::atomic<std::int64_t> now_{kStart};
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  FakeUdpServer server_;
  CUdpListenerImpl listener_;
};

}  // namespace udptest
