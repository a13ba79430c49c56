// The UDP server's start and stop. Datagrams are not read yet: connection
// emulation per remote address comes next.
#include "net/udp_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "net/server_common.h"

namespace {

class CUdpServer final : public IUdpServer {
 public:
  explicit CUdpServer(IUdpServerListener* listener) : listener_(listener) {}
  ~CUdpServer() override {
    if (HasStarted()) Stop();
  }

  bool Start(const char* address, USHORT port) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (state_ != SS_STOPPED) return Fail(SE_ILLEGAL_STATE);
    EnSocketError err = net::CheckCommonSettings(workers_, max_connections_, reuse_policy_, send_policy_);
    if (err == SE_OK && (max_datagram_ < 1 || max_datagram_ > 65536)) err = SE_INVALID_PARAM;
    if (err == SE_OK && detect_interval_ != 0 && detect_interval_ < 1000) err = SE_INVALID_PARAM;
    if (err != SE_OK) return Fail(err);
    state_ = SS_STARTING;
    fd_ = net::OpenBoundSocket(SOCK_DGRAM, address, port, reuse_policy_, err);
    if (fd_ < 0) {
      state_ = SS_STOPPED;
      return Fail(err);
    }
    lock.unlock();
    if (listener_->OnPrepareListen(this, fd_) == HR_ERROR) {
      lock.lock();
      close(fd_);
      fd_ = -1;
      state_ = SS_STOPPED;
      return Fail(SE_SOCKET_PREPARE);
    }
    lock.lock();
    state_ = SS_STARTED;
    last_error_ = SE_OK;
    return true;
  }

  bool Stop() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (state_ != SS_STARTED) return Fail(SE_ILLEGAL_STATE);
      state_ = SS_STOPPING;
      close(fd_);
      fd_ = -1;
    }
    listener_->OnShutdown(this);
    std::lock_guard<std::mutex> lock(mu_);
    state_ = SS_STOPPED;
    stopped_cv_.notify_all();
    return true;
  }

  bool Wait(std::uint32_t milliseconds) override {
    std::unique_lock<std::mutex> lock(mu_);
    auto stopped = [this] { return state_ == SS_STOPPED; };
    if (milliseconds == INFINITE_WAIT) {
      stopped_cv_.wait(lock, stopped);
      return true;
    }
    return stopped_cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), stopped);
  }

  bool Send(CONNID, const BYTE*, int, int) override { return NoConnection(); }
  bool Disconnect(CONNID, bool) override { return NoConnection(); }
  bool IsConnected(CONNID) override { return false; }
  bool SetConnectionExtra(CONNID, void*) override { return NoConnection(); }
  bool GetConnectionExtra(CONNID, void**) override { return NoConnection(); }
  bool GetRemoteAddress(CONNID, char*, int&, USHORT&) override { return NoConnection(); }
  std::uint32_t GetConnectionCount() override { return 0; }

  bool HasStarted() override {
    std::lock_guard<std::mutex> lock(mu_);
    return state_ == SS_STARTED || state_ == SS_STARTING;
  }
  EnServiceState GetState() override {
    std::lock_guard<std::mutex> lock(mu_);
    return state_;
  }
  EnSocketError GetLastError() override { return last_error_; }
  const char* GetLastErrorDesc() override { return SocketErrorDesc(last_error_); }

  void SetDetectAttempts(std::uint32_t v) override { detect_attempts_ = v; }
  void SetDetectInterval(std::uint32_t v) override { detect_interval_ = v; }
  void SetMarkSilence(bool v) override { mark_silence_ = v; }
  void SetMaxConnectionCount(std::uint32_t v) override { max_connections_ = v; }
  void SetReuseAddressPolicy(std::uint32_t v) override { reuse_policy_ = v; }
  void SetSendPolicy(std::uint32_t v) override { send_policy_ = v; }
  void SetWorkerThreadCount(std::uint32_t v) override { workers_ = v; }
  void SetMaxDatagramSize(std::uint32_t v) override { max_datagram_ = v; }

  std::uint32_t GetDetectAttempts() override { return detect_attempts_; }
  std::uint32_t GetDetectInterval() override { return detect_interval_; }
  bool IsMarkSilence() override { return mark_silence_; }
  std::uint32_t GetMaxConnectionCount() override { return max_connections_; }
  std::uint32_t GetReuseAddressPolicy() override { return reuse_policy_; }
  std::uint32_t GetSendPolicy() override { return send_policy_; }
  std::uint32_t GetWorkerThreadCount() override { return workers_; }
  std::uint32_t GetMaxDatagramSize() override { return max_datagram_; }

 private:
  bool Fail(EnSocketError err) {
    last_error_ = err;
    return false;
  }
  bool NoConnection() {
    errno = EBADSLT;
    return false;
  }

  IUdpServerListener* listener_;
  std::mutex mu_;
  std::condition_variable stopped_cv_;
  EnServiceState state_ = SS_STOPPED;
  EnSocketError last_error_ = SE_OK;
  int fd_ = -1;
  std::uint32_t detect_attempts_ = 3;
  std::uint32_t detect_interval_ = 60000;
  bool mark_silence_ = true;
  std::uint32_t max_connections_ = 10000;
  std::uint32_t reuse_policy_ = 0;
  std::uint32_t send_policy_ = 0;
  std::uint32_t workers_ = 4;
  std::uint32_t max_datagram_ = 1432;
};

}  // namespace

IUdpServer* HP_Create_UdpServer(IUdpServerListener* listener) { return new CUdpServer(listener); }
void HP_Destroy_UdpServer(IUdpServer* server) { delete server; }
