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

#include "fake_port.h"
#include "service/device_service.h"
#include "service/service_lock.h"
#include "support/device_fixture.h"
#include "support/support.h"

namespace servicetest {

using testsupport::kMacX;
using testsupport::kMacY;
using testsupport::kMacZero;
using testsupport::Mac;
using ServiceEnvironment = testsupport::TwoServerEnvironment;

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

class ServiceTest : public testsupport::DeviceFixture<::testing::TestWithParam<Transport>> {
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

  void Connect(CONNID id) override {
    port_.Open(id);
    {
      std::lock_guard<std::mutex> g(open_mu_);
      open_.insert(id);
    }
    service_.OnAccept(port_, id, ++accepts_);
  }
  void Deliver(CONNID id, const Bytes& bytes) override {
    service_.OnReceive(port_, id, bytes.data(), static_cast<int>(bytes.size()));
  }
  // The close handler, then the connection leaves the transport.
  void Close(CONNID id) {
    service_.OnClose(port_, id);
    port_.Remove(id);
    std::lock_guard<std::mutex> g(open_mu_);
    open_.erase(id);
  }
  S_DevicePair* Record(CONNID id) override {
    S_DevicePair* record = nullptr;
    return port_.GetRecord(id, record) ? record : nullptr;
  }
  testsupport::FakeConnections& connections() override { return port_; }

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
