// What the device service's tests share, whichever listener they drive: the
// directory with two servers (N = 2), the devices' identities, and the steps
// that configure and pair devices over a fake transport's connections.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "directory/directory.h"
#include "log/log.h"
#include "protocol/device_record.h"
#include "support/device_frames.h"
#include "support/fake_connections.h"

namespace testsupport {

inline const Mac kMacX{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
inline const Mac kMacY{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
inline const Mac kMacZero{0, 0, 0, 0, 0, 0};

// The directory lists two servers; the log is off.
class TwoServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    log_set_enabled(false);
    m_server_list.m_servers = {{"Alpha", "203.0.113.1"}, {"Beta", "203.0.113.2"}};
    ASSERT_TRUE(OnInitialServerConfigPack());
    ASSERT_EQ(m_server_list_pack.m_count, 2);
  }
};

// A fixture whose devices are connection ids: it says how a connection opens,
// how bytes reach the service and where a connection's record is; the steps
// every test takes with devices are written once here.
template <class Base>
class DeviceFixture : public Base {
 protected:
  virtual void Connect(CONNID id) = 0;
  virtual void Deliver(CONNID id, const Bytes& bytes) = 0;
  virtual S_DevicePair* Record(CONNID id) = 0;
  virtual FakeConnections& connections() = 0;

  // Connects `id` if needed and configures it as `mac` wanting `pair_mac`.
  void Configure(CONNID id, const Mac& mac, const Mac& pair_mac, bool need_reconfig = false,
                 const std::string& kind = "") {
    if (Record(id) == nullptr) Connect(id);
    Deliver(id, ConfigFrame(mac, pair_mac, need_reconfig, kind));
  }
  // X on `x`, Y on `y`, paired; what was sent is forgotten.
  void Pair(CONNID x, CONNID y) {
    Configure(x, kMacX, kMacY);
    Configure(y, kMacY, kMacX);
    ASSERT_TRUE(IsPairDevice(Record(x), Record(y)));
    connections().ClearRecorded();
  }
};

}  // namespace testsupport
