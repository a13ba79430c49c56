// The TCP server's lifecycle: Start, Stop and the settings the workers run
// with. See tcp_server_impl.h for the design and the other files.
#include "net/tcp_server.h"

#include <fcntl.h>
#include <sys/eventfd.h>

#include <algorithm>

#include "net/tcp_server_impl.h"

namespace net {

CTcpServer::~CTcpServer() {
  if (HasStarted()) Stop();
  state_.JoinStopThread();
  FreeTable();
}

bool CTcpServer::Start(const char* address, USHORT port) {
  Lock lock;
  if (!state_.BeginStart(lock)) return false;
  EnSocketError err = CheckSettings();
  if (err != SE_OK) return state_.Fail(err);
  state_.SetLocked(SS_STARTING);
  err = OpenListener(address, port, lock);
  if (err == SE_OK) err = OpenEpoll();
  if (err == SE_OK && !PrepareTable()) err = SE_INVALID_PARAM;
  if (err != SE_OK) return StartFailed(err);
  quit_.store(false);
  listening_ = true;
  TakeRunSettings();
  if (!StartWorkers()) return StartFailed(SE_WORKER_THREAD_CREATE);
  return state_.StartedLocked();
}

bool CTcpServer::Stop() {
  return state_.Stop(t_worker_of == this, [this] { FinishStop(); });
}

EnSocketError CTcpServer::CheckSettings() const {
  EnSocketError err = CheckCommonSettings(worker_count_, max_connections_, reuse_policy_, send_policy_);
  if (err == SE_OK && (accept_count_ < 1 || buffer_size_ < 1 || buffer_size_ > kMaxBufferSize ||
                       listen_queue_ < 1 || listen_queue_ > 0x7fffffffu || low_mark_ >= high_mark_))
    err = SE_INVALID_PARAM;
  return err;
}

// The epoll instance with the listening socket and the wake-up descriptor in
// it, and the spare descriptor that the accept turn gives up when out of them.
EnSocketError CTcpServer::OpenEpoll() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (epoll_fd_ < 0 || wake_fd_ < 0) return SE_EPOLL_CREATE;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = kListenTag;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev) != 0) return SE_EPOLL_CREATE;
  // Level-triggered and never consumed on quit, so every worker sees the quit.
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) return SE_EPOLL_CREATE;
  return SE_OK;
}

// Settings are copied for the workers: a setter called while running changes nothing.
void CTcpServer::TakeRunSettings() {
  {
    std::lock_guard<std::mutex> lock(pool_mu_);
    poller_active_ = false;
    standby_ = false;
    idle_ = 0;
    handoff_.clear();
  }
  run_buffer_size_ = buffer_size_;
  run_events_ = std::min(accept_count_, kMaxEventsPerWait);
  run_no_delay_ = no_delay_;
  run_keepalive_time_ = keepalive_time_;
  run_keepalive_interval_ = keepalive_interval_;
  run_high_mark_ = high_mark_;
  run_low_mark_ = low_mark_;
}

bool CTcpServer::StartWorkers() {
  try {
    for (std::uint32_t i = 0; i < worker_count_; ++i) workers_.emplace_back([this] { WorkerLoop(); });
  } catch (...) {
    StopWorkers();
    return false;
  }
  return true;
}

void CTcpServer::StopWorkers() {
  quit_.store(true);
  Wake();
  WakeAllWorkers();
  for (auto& t : workers_) t.join();
  workers_.clear();
}

bool CTcpServer::StartFailed(EnSocketError err) {
  int saved = errno;
  CloseDescriptors();
  CloseFd(listen_fd_);
  state_.SetLocked(SS_STOPPED);
  errno = saved;
  return state_.Fail(err);
}

void CTcpServer::CloseDescriptors() {
  CloseFd(epoll_fd_);
  CloseFd(wake_fd_);
  CloseFd(spare_fd_);
}

}  // namespace net

ITcpServer* HP_Create_TcpServer(ITcpServerListener* listener) { return new net::CTcpServer(listener); }
void HP_Destroy_TcpServer(ITcpServer* server) { delete server; }
