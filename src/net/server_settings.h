// ServerSettings: what every server keeps of the settings IServer names, as
// set, and its state. The next Start checks and takes the settings, so a
// setter called while the server runs changes nothing.
#pragma once

#include <cstdint>

#include "net/server_common.h"

namespace net {

template <class Interface>
class ServerSettings : public Interface {
 public:
  void SetSendPolicy(std::uint32_t v) override { send_policy_ = v; }
  void SetReuseAddressPolicy(std::uint32_t v) override { reuse_policy_ = v; }
  void SetWorkerThreadCount(std::uint32_t v) override { worker_count_ = v; }
  void SetMaxConnectionCount(std::uint32_t v) override { max_connections_ = v; }
  std::uint32_t GetSendPolicy() override { return send_policy_; }
  std::uint32_t GetReuseAddressPolicy() override { return reuse_policy_; }
  std::uint32_t GetWorkerThreadCount() override { return worker_count_; }
  std::uint32_t GetMaxConnectionCount() override { return max_connections_; }

  bool Wait(std::uint32_t milliseconds) override { return state_.Wait(milliseconds); }
  bool HasStarted() override { return state_.HasStarted(); }
  EnServiceState GetState() override { return state_.Get(); }
  EnSocketError GetLastError() override { return state_.LastError(); }
  const char* GetLastErrorDesc() override { return SocketErrorDesc(state_.LastError()); }

 protected:
  EnSocketError CheckCommonSettings() const {
    return net::CheckCommonSettings(worker_count_, max_connections_, reuse_policy_, send_policy_);
  }

  std::uint32_t send_policy_ = 0;
  std::uint32_t reuse_policy_ = 0;
  std::uint32_t worker_count_ = 4;
  std::uint32_t max_connections_ = 10000;
  ServiceState state_;
};

}  // namespace net
