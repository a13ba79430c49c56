// The UDP server's lifecycle and state: Start, Stop, Wait. The class and a
// map of its other files are in udp_server_impl.h.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "net/udp_server_impl.h"

namespace net::udp {

CUdpServer::~CUdpServer() {
  if (GetState() == SS_STARTED) Stop();
  state_.JoinStopThread();
  FreeTable();
}

bool CUdpServer::Start(const char* address, USHORT port) {
  std::unique_lock<std::mutex> lock;
  if (!state_.BeginStart(lock)) return false;
  EnSocketError err = CheckSettings();
  if (err != SE_OK) return state_.Fail(err);
  state_.SetLocked(SS_STARTING);
  fd_ = net::OpenBoundSocket(SOCK_DGRAM, address, port, reuse_policy_, err);
  if (fd_ < 0) return StartFailed(err);
  lock.unlock();
  EnHandleResult prepared = listener_->OnPrepareListen(this, fd_);
  lock.lock();
  if (prepared == HR_ERROR) return StartFailed(SE_SOCKET_PREPARE);
  if (!BlockForReading()) return StartFailed(SE_SOCKET_PREPARE);
  if (!OpenEventDescriptors()) return StartFailed(SE_EPOLL_CREATE);
  if (!PrepareTable()) return StartFailed(SE_INVALID_PARAM);
  pool_.SetCapacity(max_datagram_);
  run_max_datagram_.store(max_datagram_, std::memory_order_relaxed);
  socket_open_.store(true, std::memory_order_release);
  if (!StartWorkers()) return StartFailed(SE_WORKER_THREAD_CREATE);
  return state_.StartedLocked();
}

EnSocketError CUdpServer::CheckSettings() const {
  EnSocketError err = net::CheckCommonSettings(workers_, max_connections_, reuse_policy_, send_policy_);
  if (err == SE_OK && (max_datagram_ < 1 || max_datagram_ > 65536)) err = SE_INVALID_PARAM;
  if (err == SE_OK && detect_interval_ != 0 && detect_interval_ < 1000) err = SE_INVALID_PARAM;
  return err;
}

bool CUdpServer::OpenEventDescriptors() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  task_fd_ = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
  quit_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // The socket once more: waiting for it to be writable is this descriptor's only event.
  out_fd_ = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (epoll_fd_ < 0 || task_fd_ < 0 || quit_fd_ < 0 || out_fd_ < 0) return false;
  // Level-triggered: the task count wakes one worker per task; quit is never
  // consumed, so every worker sees it.
  return Register(task_fd_, EPOLLIN, kTaskTag) && Register(quit_fd_, EPOLLIN, kQuitTag) &&
         Register(out_fd_, EPOLLONESHOT, kWritableTag);
}

// The reader blocks in its reads (no wake-up through epoll per batch); every
// send passes MSG_DONTWAIT, so a full socket still never blocks a sender.
bool CUdpServer::BlockForReading() {
  const int flags = fcntl(fd_, F_GETFL);
  return flags >= 0 && fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

bool CUdpServer::StartFailed(EnSocketError err) {
  int saved = errno;
  socket_open_.store(false);
  CloseFd(epoll_fd_);
  CloseFd(task_fd_);
  CloseFd(quit_fd_);
  CloseFd(out_fd_);
  CloseFd(fd_);
  state_.SetLocked(SS_STOPPED);
  errno = saved;
  return state_.Fail(err);
}

// The stop itself is FinishStop (udp_close.cpp).
bool CUdpServer::Stop() {
  const bool own_worker = t_udp_worker != nullptr && t_udp_worker->owner == this;
  return state_.Stop(own_worker, [this] { FinishStop(); });
}

}  // namespace net::udp

IUdpServer* HP_Create_UdpServer(IUdpServerListener* listener) { return new net::udp::CUdpServer(listener); }
void HP_Destroy_UdpServer(IUdpServer* server) { delete server; }
