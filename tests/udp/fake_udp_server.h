// What the UDP listener uses of a server: the recorded connection table of
// the test support behind the UDP server's interface, and each connection's
// time of last activity on the test's clock, kept as the server keeps it:
// from the open, and from every datagram that arrives. Thread-safe, so a test
// may deliver datagrams from several threads.
#pragma once

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "net/udp_server.h"
#include "support/fake_connections.h"

namespace udptest {

using testsupport::Bytes;

class FakeUdpServer : public IUdpServer, public testsupport::FakeConnections {
 public:
  using Clock = std::function<std::int64_t()>;  // whole seconds
  explicit FakeUdpServer(Clock now = [] { return std::int64_t{0}; }) : now_(std::move(now)) {}

  // A connection opens active now.
  void Open(CONNID id, const std::string& ip = "127.0.0.1", std::uint16_t port = 0) {
    FakeConnections::Open(id, ip, port);
    Arrive(id);
  }
  // A datagram of `id` arrives: the server stamps it before delivering it.
  void Arrive(CONNID id) {
    std::lock_guard<std::mutex> g(times_mu_);
    active_[id] = now_();
  }
  bool GetSilentSeconds(CONNID id, std::uint32_t& seconds) override {
    if (!Live(id)) return false;
    std::lock_guard<std::mutex> g(times_mu_);
    auto it = active_.find(id);
    if (it == active_.end()) return false;
    seconds = static_cast<std::uint32_t>(std::max<std::int64_t>(0, now_() - it->second));
    return true;
  }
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

 private:
  Clock now_;
  std::mutex times_mu_;
  std::map<CONNID, std::int64_t> active_;
};

}  // namespace udptest
