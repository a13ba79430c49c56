// What the UDP listener uses of a server, recorded: extra data, peer
// addresses, sends and disconnects. Thread-safe, so a test may deliver
// datagrams from several threads.
#pragma once

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "net/udp_server.h"
#include "support/device_frames.h"

namespace udptest {

using testsupport::Bytes;

class FakeUdpServer : public IUdpServer {
 public:
  // A live connection with a peer address; no record yet (as at accept).
  void Open(CONNID id, const std::string& ip = "127.0.0.1", USHORT port = 0) {
    std::lock_guard<std::mutex> g(mu_);
    extra_[id] = nullptr;
    peer_[id] = {ip, port == 0 ? static_cast<USHORT>(40000 + id % 20000) : port};
  }
  // The connection leaves the table (what happens after OnClose returned).
  void Remove(CONNID id) {
    std::lock_guard<std::mutex> g(mu_);
    extra_.erase(id);
    peer_.erase(id);
    closing_.erase(id);
  }
  std::vector<std::pair<CONNID, Bytes>> sent() {
    std::lock_guard<std::mutex> g(mu_);
    return sent_;
  }
  // The datagrams one connection received, in order.
  std::vector<Bytes> SentTo(CONNID id) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Bytes> out;
    for (auto& [to, bytes] : sent_)
      if (to == id) out.push_back(bytes);
    return out;
  }
  // The statuses of the status frames one connection received, in order.
  std::vector<int> StatusesTo(CONNID id) {
    std::vector<int> out;
    for (const Bytes& b : SentTo(id))
      if (auto st = testsupport::ParseStatusFrame(b)) out.push_back(*st);
    return out;
  }
  std::vector<CONNID> disconnects() {
    std::lock_guard<std::mutex> g(mu_);
    return disconnects_;
  }
  void ClearRecorded() {
    std::lock_guard<std::mutex> g(mu_);
    sent_.clear();
    disconnects_.clear();
  }

  bool Start(const char*, USHORT) override { return false; }
  bool Stop() override { return false; }
  bool Wait(std::uint32_t) override { return true; }
  void BeginSendBurst() override {}
  void EndSendBurst() override {}
  bool Send(CONNID id, const BYTE* data, int length, int offset) override {
    std::lock_guard<std::mutex> g(mu_);
    if (data == nullptr || length < 1 || length > 1432) {
      errno = EINVAL;
      return false;
    }
    if (!extra_.count(id) || closing_.count(id)) {
      errno = EBADSLT;
      return false;
    }
    sent_.emplace_back(id, Bytes(data + offset, data + offset + length));
    return true;
  }
  bool Disconnect(CONNID id, bool) override {
    std::lock_guard<std::mutex> g(mu_);
    disconnects_.push_back(id);
    if (!extra_.count(id) || closing_.count(id)) {
      errno = EBADSLT;
      return false;
    }
    closing_.insert(id);
    return true;
  }
  bool IsConnected(CONNID id) override {
    std::lock_guard<std::mutex> g(mu_);
    return extra_.count(id) != 0 && !closing_.count(id);
  }
  bool SetConnectionExtra(CONNID id, void* e) override {
    std::lock_guard<std::mutex> g(mu_);
    if (!extra_.count(id)) return false;
    extra_[id] = e;
    return true;
  }
  bool GetConnectionExtra(CONNID id, void** e) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = extra_.find(id);
    if (it == extra_.end()) return false;
    *e = it->second;
    return true;
  }
  bool GetRemoteAddress(CONNID id, char* address, int& length, USHORT& port) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = peer_.find(id);
    if (it == peer_.end()) return false;
    const std::string& text = it->second.first;
    if (length < static_cast<int>(text.size()) + 1) return false;
    std::memcpy(address, text.c_str(), text.size() + 1);
    length = static_cast<int>(text.size()) + 1;
    port = it->second.second;
    return true;
  }
  std::uint32_t GetConnectionCount() override {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<std::uint32_t>(extra_.size());
  }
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
  std::mutex mu_;
  std::map<CONNID, void*> extra_;
  std::map<CONNID, std::pair<std::string, USHORT>> peer_;
  std::set<CONNID> closing_;
  std::vector<std::pair<CONNID, Bytes>> sent_;
  std::vector<CONNID> disconnects_;
};

}  // namespace udptest
