// A device service on a fake transport, for either transport's dialect, and
// the devices' connections as ids. The directory lists two servers (N = 2).
#pragma once

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "directory/directory.h"
#include "fake_port.h"
#include "log/log.h"
#include "service/device_service.h"
#include "service/service_lock.h"
#include "support/device_frames.h"
#include "support/support.h"

namespace servicetest {

using testsupport::Mac;

inline const Mac kMacX{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
inline const Mac kMacY{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
inline const Mac kMacZero{0, 0, 0, 0, 0, 0};

class ServiceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    log_set_enabled(false);
    m_server_list.m_servers = {{"Alpha", "203.0.113.1"}, {"Beta", "203.0.113.2"}};
    ASSERT_TRUE(OnInitialServerConfigPack());
    ASSERT_EQ(m_server_list_pack.m_count, 2);
  }
};

// The log file of this test process, set up once (the log can be set up only
// once per process) in a directory that lives as long as the process.
inline const std::string& ServiceLogPath() {
  static const std::string path = [] {
    static testsupport::TempDir dir;
    initial_log(dir.path() + "/logs", 1 << 20);
    return dir.file("logs/orvex_server.log");
  }();
  return path;
}

// How a transport uses the service: its dialect, and whether a configuring
// device's older connections are cleared (UDP) or left (TCP).
struct Transport {
  const char* name;
  const S_ServiceDialect* dialect;
  bool clears_older;
};
inline const Transport kTcp{"tcp", &kTcpDialect, false};
inline const Transport kUdp{"udp", &kUdpDialect, true};

class ServiceTest : public ::testing::TestWithParam<Transport> {
 protected:
  ServiceTest() : ServiceTest(GetParam()) {}
  explicit ServiceTest(const Transport& transport)
      : transport_(transport), service_(lock_, *transport.dialect) {
    if (transport.clears_older) {
      port_.before_pairing = [this](S_DevicePair* record, CONNID) { service_.ClearOlderConnections(port_, record); };
    }
  }
  ~ServiceTest() override {
    const std::set<CONNID> open = open_;
    for (CONNID id : open) Close(id);
    pthread_mutex_destroy(&lock_);
  }

  void Connect(CONNID id) {
    port_.Open(id);
    {
      std::lock_guard<std::mutex> g(open_mu_);
      open_.insert(id);
    }
    service_.OnAccept(port_, id, ++accepts_);
  }
  void Deliver(CONNID id, const Bytes& bytes) {
    service_.OnReceive(port_, id, bytes.data(), static_cast<int>(bytes.size()));
  }
  // The close handler, then the connection leaves the transport.
  void Close(CONNID id) {
    service_.OnClose(port_, id);
    port_.Remove(id);
    std::lock_guard<std::mutex> g(open_mu_);
    open_.erase(id);
  }
  S_DevicePair* Record(CONNID id) {
    S_DevicePair* record = nullptr;
    return port_.GetRecord(id, record) ? record : nullptr;
  }
  // Connects `id` if needed and configures it as `mac` wanting `pair_mac`.
  void Configure(CONNID id, const Mac& mac, const Mac& pair_mac, bool need_reconfig = false,
                 const std::string& kind = "") {
    if (Record(id) == nullptr) Connect(id);
    Deliver(id, testsupport::ConfigFrame(mac, pair_mac, need_reconfig, kind));
  }
  // X on `x`, Y on `y`, paired; what was sent is forgotten.
  void Pair(CONNID x, CONNID y) {
    Configure(x, kMacX, kMacY);
    Configure(y, kMacY, kMacX);
    ASSERT_TRUE(IsPairDevice(Record(x), Record(y)));
    port_.ClearRecorded();
  }

  Transport transport_;
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  FakePort port_;
  DeviceService service_;
  std::atomic<std::uint64_t> accepts_{0};
  std::mutex open_mu_;
  std::set<CONNID> open_;
};

// What only the UDP side does: the clearing of older connections and the
// connection id that comes again.
class UdpService : public ServiceTest {
 protected:
  UdpService() : ServiceTest(kUdp) {}
};

// Tests of what both transports do alike run once per transport.
#define SERVICE_TEST_BOTH_TRANSPORTS(fixture)                                                      \
  INSTANTIATE_TEST_SUITE_P(Transports, fixture, ::testing::Values(kTcp, kUdp),                      \
                           [](const ::testing::TestParamInfo<Transport>& info) { return std::string(info.param.name); })

}  // namespace servicetest
