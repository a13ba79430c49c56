// What the UDP listener uses of a server: the recorded connection table of
// the test support behind the UDP server's interface. Thread-safe, so a test
// may deliver datagrams from several threads.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "net/udp_server.h"
#include "support/fake_connections.h"

namespace udptest {

using testsupport::Bytes;

class FakeUdpServer : public IUdpServer, public testsupport::FakeConnections {
 public:
  bool Start(const char*, USHORT) override { return false; }
  bool Stop() override { return false; }
  bool Wait(std::uint32_t) override { return true; }
  void BeginSendBurst() override {}
  void EndSendBurst() override {}
  bool Send(CONNID id, const BYTE* data, int length, int offset) override {
    if (data == nullptr || length < 1 || length > 1432) {
      errno = EINVAL;
      return false;
    }
    return RecordSend(id, data + offset, length);
  }
  bool Disconnect(CONNID id, bool) override { return RecordDisconnect(id); }
  bool IsConnected(CONNID id) override { return Live(id); }
  bool SetConnectionExtra(CONNID id, void* e) override { return SetExtra(id, e); }
  bool GetConnectionExtra(CONNID id, void** e) override { return GetExtra(id, *e); }
  bool GetRemoteAddress(CONNID id, char* address, int& length, USHORT& port) override {
    std::string text;
    if (!GetPeer(id, text, port)) return false;
    if (length < static_cast<int>(text.size()) + 1) return false;
    std::memcpy(address, text.c_str(), text.size() + 1);
    length = static_cast<int>(text.size()) + 1;
    return true;
  }
  std::uint32_t GetConnectionCount() override { return Count(); }
  std::int64_t OldestTurnMs() override { return 0; }
  bool HasStarted() override { return true; }
  EnServiceState GetState() override { return SS_STARTED; }
  EnSocketError GetLastError() override { return SE_OK; }
  const char* GetLastErrorDesc() override { return ""; }
  void SetDetectAttempts(std::uint32_t) override {}
  void SetDetectInterval(std::uint32_t) override {}
  void SetMarkSilence(bool) override {}
  void SetMaxConnectionCount(std::uint32_t) override {}
  void SetReuseAddressPolicy(std::uint32_t) override {}
  void SetSendPolicy(std::uint32_t) override {}
  void SetWorkerThreadCount(std::uint32_t) override {}
  void SetMaxDatagramSize(std::uint32_t) override {}
  std::uint32_t GetDetectAttempts() override { return 0; }
  std::uint32_t GetDetectInterval() override { return 0; }
  bool IsMarkSilence() override { return false; }
  std::uint32_t GetMaxConnectionCount() override { return 10000; }
  std::uint32_t GetReuseAddressPolicy() override { return 0; }
  std::uint32_t GetSendPolicy() override { return 0; }
  std::uint32_t GetWorkerThreadCount() override { return 0; }
  std::uint32_t GetMaxDatagramSize() override { return 1432; }
};

}  // namespace udptest
