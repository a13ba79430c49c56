// A transport for the device service's tests: connections are ids the test
// opens and removes; sends and disconnects are recorded. Thread-safe, so a
// test may deliver from several threads.
#pragma once

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "service/device_port.h"
#include "support/device_frames.h"

namespace servicetest {

using testsupport::Bytes;

class FakePort final : public DevicePort {
 public:
  // Called where a transport may clear a configuring device's older connections.
  std::function<void(S_DevicePair*, CONNID)> before_pairing;

  // A live connection with a peer address and no record yet, as at accept.
  void Open(CONNID id, const std::string& ip = "127.0.0.1", std::uint16_t port = 0) {
    std::lock_guard<std::mutex> g(mu_);
    records_[id] = nullptr;
    peers_[id] = {ip, port == 0 ? static_cast<std::uint16_t>(40000 + id % 20000) : port};
  }
  // The connection leaves the transport (after its close was handled).
  void Remove(CONNID id) {
    std::lock_guard<std::mutex> g(mu_);
    records_.erase(id);
    peers_.erase(id);
    closing_.erase(id);
  }
  void ForgetPeer(CONNID id) {
    std::lock_guard<std::mutex> g(mu_);
    peers_.erase(id);
  }

  std::vector<std::pair<CONNID, Bytes>> sent() {
    std::lock_guard<std::mutex> g(mu_);
    return sent_;
  }
  // What one connection was sent, in order.
  std::vector<Bytes> SentTo(CONNID id) {
    std::vector<Bytes> out;
    for (auto& [to, bytes] : sent())
      if (to == id) out.push_back(bytes);
    return out;
  }
  // The statuses of the status frames one connection was sent, in order.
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

  bool Send(CONNID id, const std::uint8_t* data, int length) override {
    std::lock_guard<std::mutex> g(mu_);
    if (!IsLive(id)) return false;
    sent_.emplace_back(id, Bytes(data, data + length));
    return true;
  }
  bool Disconnect(CONNID id) override {
    std::lock_guard<std::mutex> g(mu_);
    disconnects_.push_back(id);
    if (!IsLive(id)) return false;
    closing_.insert(id);
    return true;
  }
  bool IsConnected(CONNID id) override {
    std::lock_guard<std::mutex> g(mu_);
    return IsLive(id);
  }
  bool GetRecord(CONNID id, S_DevicePair*& record) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = records_.find(id);
    if (it == records_.end()) return false;
    record = it->second;
    return true;
  }
  bool SetRecord(CONNID id, S_DevicePair* record) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = records_.find(id);
    if (it == records_.end()) return false;
    it->second = record;
    return true;
  }
  bool GetRemoteAddress(CONNID id, char (&address)[16], std::uint16_t& port) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = peers_.find(id);
    if (it == peers_.end()) return false;
    std::strncpy(address, it->second.first.c_str(), sizeof(address) - 1);
    port = it->second.second;
    return true;
  }
  std::uint32_t ConnectionCount() override {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<std::uint32_t>(records_.size());
  }
  void BeforePairing(S_DevicePair* record, CONNID id) override {
    if (before_pairing) before_pairing(record, id);
  }

 private:
  // mu_ held. Sends to a closing or unknown connection fail as the servers' do.
  bool IsLive(CONNID id) {
    if (records_.count(id) == 0 || closing_.count(id) != 0) {
      errno = EBADSLT;
      return false;
    }
    return true;
  }

  std::mutex mu_;
  std::map<CONNID, S_DevicePair*> records_;
  std::map<CONNID, std::pair<std::string, std::uint16_t>> peers_;
  std::set<CONNID> closing_;
  std::vector<std::pair<CONNID, Bytes>> sent_;
  std::vector<CONNID> disconnects_;
};

}  // namespace servicetest
