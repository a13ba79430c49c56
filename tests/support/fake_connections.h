// Device connections for a fake transport under the device service: ids a
// test opens and removes, each with a record pointer and a peer address;
// sends and disconnects are recorded. Thread-safe, so a test may deliver from
// several threads. The fake UDP server and the fake port are this table
// behind their own interface.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "protocol/device_record.h"
#include "support/device_frames.h"

namespace testsupport {

class FakeConnections {
 public:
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
      if (auto st = ParseStatusFrame(b)) out.push_back(*st);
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

 protected:
  // As the servers do: a closing or unknown connection fails with EBADSLT.
  bool RecordSend(CONNID id, const std::uint8_t* data, int length) {
    std::lock_guard<std::mutex> g(mu_);
    if (!IsLive(id)) return false;
    sent_.emplace_back(id, Bytes(data, data + length));
    return true;
  }
  bool RecordDisconnect(CONNID id) {
    std::lock_guard<std::mutex> g(mu_);
    disconnects_.push_back(id);
    if (!IsLive(id)) return false;
    closing_.insert(id);
    return true;
  }
  bool Live(CONNID id) {
    std::lock_guard<std::mutex> g(mu_);
    return IsLive(id);
  }
  bool GetExtra(CONNID id, void*& extra) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = records_.find(id);
    if (it == records_.end()) return false;
    extra = it->second;
    return true;
  }
  bool SetExtra(CONNID id, void* extra) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = records_.find(id);
    if (it == records_.end()) return false;
    it->second = extra;
    return true;
  }
  bool GetPeer(CONNID id, std::string& ip, std::uint16_t& port) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = peers_.find(id);
    if (it == peers_.end()) return false;
    ip = it->second.first;
    port = it->second.second;
    return true;
  }
  std::uint32_t Count() {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<std::uint32_t>(records_.size());
  }

 private:
  // mu_ held.
  bool IsLive(CONNID id) {
    if (records_.count(id) == 0 || closing_.count(id) != 0) {
      errno = EBADSLT;
      return false;
    }
    return true;
  }

  std::mutex mu_;
  std::map<CONNID, void*> records_;
  std::map<CONNID, std::pair<std::string, std::uint16_t>> peers_;
  std::set<CONNID> closing_;
  std::vector<std::pair<CONNID, Bytes>> sent_;
  std::vector<CONNID> disconnects_;
};

}  // namespace testsupport
