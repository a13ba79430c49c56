// The UDP listener on a fake UDP server with a clock the test moves, and the
// devices' connections as ids. The directory lists two servers (N = 2).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "directory/directory.h"
#include "fake_udp_server.h"
#include "log/log.h"
#include "support/device_frames.h"
#include "udp/udp_listener.h"

namespace udptest {

using testsupport::Mac;

inline const Mac kMacX{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
inline const Mac kMacY{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
inline const Mac kMacZero{0, 0, 0, 0, 0, 0};

class UdpEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    log_set_enabled(false);
    m_server_list.m_servers = {{"Alpha", "203.0.113.1"}, {"Beta", "203.0.113.2"}};
    ASSERT_TRUE(OnInitialServerConfigPack());
    ASSERT_EQ(m_server_list_pack.m_count, 2);
  }
};

class UdpService : public ::testing::Test {
 protected:
  static constexpr std::int64_t kStart = 1'700'000'000;

  UdpService() : listener_(lock_, nullptr, [this] { return now_.load(); }) {}
  ~UdpService() override {
    for (const auto& [id, t] : listener_.SnapshotConnectTimes()) Close(id);
    pthread_mutex_destroy(&lock_);
  }

  void Connect(CONNID id) {
    server_.Open(id);
    ASSERT_EQ(listener_.OnAccept(&server_, id, 0), HR_OK);
  }
  void Deliver(CONNID id, const Bytes& datagram) {
    ASSERT_EQ(listener_.OnReceive(&server_, id, datagram.data(), static_cast<int>(datagram.size())), HR_OK);
  }
  // OnClose, then the connection leaves the server's table.
  void Close(CONNID id) {
    listener_.OnClose(&server_, id, SO_OP_CLOSE, 0);
    server_.Remove(id);
  }
  S_DevicePair* Record(CONNID id) {
    void* extra = nullptr;
    return server_.GetConnectionExtra(id, &extra) ? static_cast<S_DevicePair*>(extra) : nullptr;
  }
  // Connects `id` and configures it as `mac` wanting `pair_mac`.
  void Configure(CONNID id, const Mac& mac, const Mac& pair_mac, bool need_reconfig = false,
                 const std::string& kind = "") {
    if (Record(id) == nullptr) Connect(id);
    Deliver(id, testsupport::ConfigFrame(mac, pair_mac, need_reconfig, kind));
  }
  // X on `x`, Y on `y`, paired; recorded sends cleared.
  void Pair(CONNID x, CONNID y) {
    Configure(x, kMacX, kMacY);
    Configure(y, kMacY, kMacX);
    ASSERT_TRUE(IsPairDevice(Record(x), Record(y)));
    server_.ClearRecorded();
  }

  std::atomic<std::int64_t> now_{kStart};
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  FakeUdpServer server_;
  CUdpListenerImpl listener_;
};

}  // namespace udptest
