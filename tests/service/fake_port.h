// A transport for the device service's tests: the recorded connection table
// of the test support behind the device port. Thread-safe, so a test may
// deliver from several threads.
#pragma once

#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "service/device_port.h"
#include "support/fake_connections.h"

namespace servicetest {

using testsupport::Bytes;

class FakePort final : public DevicePort, public testsupport::FakeConnections {
 public:
  // Called where a transport may clear a configuring device's older connections.
  std::function<void(S_DevicePair*, CONNID)> before_pairing;

  bool Send(CONNID id, const std::uint8_t* data, int length) override { return RecordSend(id, data, length); }
  bool Disconnect(CONNID id) override { return RecordDisconnect(id); }
  bool IsConnected(CONNID id) override { return Live(id); }
  bool GetRecord(CONNID id, S_DevicePair*& record) override {
    void* extra = nullptr;
    if (!GetExtra(id, extra)) return false;
    record = static_cast<S_DevicePair*>(extra);
    return true;
  }
  bool SetRecord(CONNID id, S_DevicePair* record) override { return SetExtra(id, record); }
  bool GetRemoteAddress(CONNID id, char (&address)[16], std::uint16_t& port) override {
    std::string ip;
    if (!GetPeer(id, ip, port)) return false;
    std::strncpy(address, ip.c_str(), sizeof(address) - 1);
    return true;
  }
  std::uint32_t ConnectionCount() override { return Count(); }
  void BeforePairing(S_DevicePair* record, CONNID id) override {
    if (before_pairing) before_pairing(record, id);
  }

  // A stream transport's reading and queue marks: which connections the
  // service holds unread, and which queues a test says are past their high mark.
  void PauseReading(CONNID id, bool pause) override {
    std::lock_guard<std::mutex> lock(flow_mu_);
    if (pause) {
      paused_.insert(id);
    } else {
      paused_.erase(id);
    }
  }
  bool IsSendQueueHigh(CONNID id) override {
    std::lock_guard<std::mutex> lock(flow_mu_);
    return high_.count(id) != 0;
  }
  bool Paused(CONNID id) {
    std::lock_guard<std::mutex> lock(flow_mu_);
    return paused_.count(id) != 0;
  }
  void SetQueueHigh(CONNID id, bool high) {
    std::lock_guard<std::mutex> lock(flow_mu_);
    if (high) {
      high_.insert(id);
    } else {
      high_.erase(id);
    }
  }

 private:
  std::mutex flow_mu_;
  std::set<CONNID> paused_;
  std::set<CONNID> high_;
};

}  // namespace servicetest
