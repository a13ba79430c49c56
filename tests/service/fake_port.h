// A transport for the device service's tests: the recorded connection table
// of the test support behind the device port. Thread-safe, so a test may
// deliver from several threads.
#pragma once

#include <cstring>
#include <functional>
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
};

}  // namespace servicetest
