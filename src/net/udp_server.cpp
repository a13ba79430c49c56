// The UDP server's lifecycle and state: Start, Stop, Wait (udp_server_impl.h).
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "net/udp_server_impl.h"

namespace net::udp {

// The lower clamp covers 0 or 1 cores, where the halving gives 0: 4 workers on 8 cores get 4
// readers, 4 workers on 1 core get 1.
std::uint32_t ReadersFor(std::uint32_t workers, std::uint32_t cores) {
  return std::clamp(std::min(workers, cores / 2), 1u, kMostReaders);
}

CUdpServer::~CUdpServer() {
  if (GetState() == SS_STARTED) Stop();
  state_.JoinStopThread();
}

// The state lock is held throughout except around OnPrepareListen, so the listener's code runs
// without it; SS_STARTING is already set by then. From Bind on, every failure goes through
// StartFailed, which closes the run and releases the port lock.
bool CUdpServer::Start(const char* address, USHORT port) {
  std::unique_lock<std::mutex> lock;
  if (!state_.BeginStart(lock)) return false;
  EnSocketError err = CheckSettings();
  if (err != SE_OK) return state_.Fail(err);
  state_.SetLocked(SS_STARTING);
  if (!Bind(address, port, err)) return StartFailed(err);
  lock.unlock();
  EnHandleResult prepared = listener_->OnPrepareListen(this, core_.first_socket());
  lock.lock();
  if (prepared == HR_ERROR) return StartFailed(SE_SOCKET_PREPARE);
  core_.ShareBufferSizes();
  if (!core_.Prepare(max_connections_, max_datagram_)) return StartFailed(SE_EPOLL_CREATE);
  // The comparison keeps the unsigned subtraction from wrapping: 8 workers with 3 readers leave 5
  // task threads, 1 worker with 1 reader still gets 1.
  const std::uint32_t tasks = worker_count_ > core_.readers() ? worker_count_ - core_.readers() : 1;
  if (!core_.StartThreads(tasks)) return StartFailed(SE_WORKER_THREAD_CREATE);
  return state_.StartedLocked();
}

EnSocketError CUdpServer::CheckSettings() const {
  EnSocketError err = CheckCommonSettings();
  if (err == SE_OK && (max_datagram_ < 1 || max_datagram_ > 65536)) err = SE_INVALID_PARAM;
  // An interval of 0 passes; 1 to 999 is refused.
  if (err == SE_OK && detect_interval_ != 0 && detect_interval_ < 1000) err = SE_INVALID_PARAM;
  return err;
}

bool CUdpServer::Bind(const char* address, USHORT port, EnSocketError& err) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (address == nullptr || inet_pton(AF_INET, address, &addr.sin_addr) != 1) {
    err = SE_INVALID_PARAM;
    return false;
  }
  // Set ahead, so a failure that leaves err alone is reported as a bind error; OpenSockets gets
  // err by reference and can replace it.
  err = SE_SOCKET_BIND;
  // hardware_concurrency may return 0, which ReadersFor turns into one reader.
  const std::uint32_t cores = cores_ != 0 ? cores_ : std::thread::hardware_concurrency();
  return port_lock_.BindUnder("udp", port, [&]() -> std::uint16_t {
    if (!core_.OpenSockets(addr, ReadersFor(worker_count_, cores), reuse_policy_, err)) return 0;
    return core_.BoundPort();
  });
}

bool CUdpServer::StartFailed(EnSocketError err) {
  // The cleanup below may change errno, so the failure's own value is kept and put back before
  // Fail.
  int saved = errno;
  core_.CloseRun();
  port_lock_.Release();
  state_.SetLocked(SS_STOPPED);
  errno = saved;
  return state_.Fail(err);
}

bool CUdpServer::GetRemoteAddress(CONNID id, char* address, int& length, USHORT& port) {
  sockaddr_in remote;
  if (!core_.table().RemoteOf(id, remote)) return false;
  return FormatRemoteAddress(remote, address, length, port);
}

// The stop itself is UdpCore::FinishStop (udp_close.cpp); the port is free once it ends.
bool CUdpServer::Stop() {
  return state_.Stop(core_.OnOwnThread(), [this] {
    core_.FinishStop();
    port_lock_.Release();
    state_.Stopped();
  });
}

}  // namespace net::udp

IUdpServer* HP_Create_UdpServer(IUdpServerListener* listener) { return new net::udp::CUdpServer(listener); }
void HP_Destroy_UdpServer(IUdpServer* server) { delete server; }
