/*
 * Checks settings, opens bound sockets, formats peer addresses and guards a server's lifecycle
 * with one mutex. BeginStart leaves that mutex locked for its caller, who completes the start
 * through StartedLocked; Stop moves the state on and runs `finish`, and Stopped closes the cycle
 * by waking the waiters.
 */
#include "net/server_common.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

const char* SocketErrorDesc(EnSocketError code) {
  switch (code) {
    case SE_OK: return "SUCCESS";
    case SE_ILLEGAL_STATE: return "Illegal State";
    case SE_INVALID_PARAM: return "Invalid Parameter";
    case SE_SOCKET_CREATE: return "Create SOCKET Fail";
    case SE_SOCKET_BIND: return "Bind SOCKET Fail";
    case SE_SOCKET_PREPARE: return "Prepare SOCKET Fail";
    case SE_SOCKET_LISTEN: return "Listen SOCKET Fail";
    case SE_EPOLL_CREATE: return "Create Epoll Fail";
    case SE_WORKER_THREAD_CREATE: return "Create Worker Thread Fail";
  }
  return "Unknown Error";
}

namespace net {

EnSocketError CheckCommonSettings(std::uint32_t workers, std::uint32_t max_connections,
                                  std::uint32_t reuse_policy, std::uint32_t send_policy) {
  if (workers < 1 || workers > kMaxWorkerThreads) return SE_INVALID_PARAM;
  if (max_connections < 1 || max_connections > kMaxConnections) return SE_INVALID_PARAM;
  if (reuse_policy > 2 || send_policy > 2) return SE_INVALID_PARAM;
  return SE_OK;
}

int OpenBoundSocket(int type, const char* address, std::uint16_t port, std::uint32_t reuse_policy,
                    EnSocketError& error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Takes a numeric address only; a host name fails here, before a socket exists that would need
  // closing.
  if (address == nullptr || inet_pton(AF_INET, address, &addr.sin_addr) != 1) {
    error = SE_INVALID_PARAM;
    return -1;
  }
  int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = SE_SOCKET_CREATE;
    return -1;
  }
  int on = 1;
  // Both options must be set before bind, which is where the kernel applies them.
  if (reuse_policy >= 1) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (reuse_policy >= 2) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // close may overwrite errno, and the caller needs the reason bind failed.
    int saved = errno;
    close(fd);
    errno = saved;
    error = SE_SOCKET_BIND;
    return -1;
  }
  error = SE_OK;
  return fd;
}

bool FormatRemoteAddress(const sockaddr_in& remote, char* address, int& length, std::uint16_t& port) {
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &remote.sin_addr, text, sizeof(text));
  int needed = static_cast<int>(std::strlen(text)) + 1;
  if (address == nullptr || length < needed) {
    length = needed;
    errno = ENOBUFS;
    return false;
  }
  std::memcpy(address, text, static_cast<std::size_t>(needed));
  length = needed;
  port = ntohs(remote.sin_port);
  return true;
}

bool ServiceState::BeginStart(std::unique_lock<std::mutex>& lock) {
  lock = std::unique_lock<std::mutex>(mu_);
  if (state_ != SS_STOPPED) return Fail(SE_ILLEGAL_STATE);
  // Joining under the lock cannot block on Stopped: SS_STOPPED was seen with the lock held, so the
  // helper has already left it.
  JoinStopThread();
  return true;
}

bool ServiceState::StartedLocked() {
  state_ = SS_STARTED;
  last_error_.store(SE_OK);
  return true;
}

bool ServiceState::Stop(bool from_own_worker, const std::function<void()>& finish) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ != SS_STARTED) return Fail(SE_ILLEGAL_STATE);
    // Changed under the lock, so of two concurrent stops one runs `finish` and the other fails.
    state_ = SS_STOPPING;
    if (from_own_worker) {
      // A worker cannot join itself: the stop finishes on a helper thread.
      if (stop_thread_.joinable()) stop_thread_.detach();
      // Assigning over a joinable std::thread would terminate the process, hence the detach. The
      // new thread gets its own copy of `finish`, which may outlive the caller's.
      stop_thread_ = std::thread(finish);
      return true;
    }
  }
  // Runs with the lock released, because Stopped takes the same non-recursive mutex.
  finish();
  return true;
}

void ServiceState::Stopped() {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = SS_STOPPED;
  stopped_cv_.notify_all();
}

void ServiceState::JoinStopThread() {
  if (stop_thread_.joinable()) stop_thread_.join();
}

bool ServiceState::Wait(std::uint32_t milliseconds) {
  std::unique_lock<std::mutex> lock(mu_);
  auto stopped = [this] { return state_ == SS_STOPPED; };
  if (milliseconds == INFINITE_WAIT) {
    stopped_cv_.wait(lock, stopped);
    return true;
  }
  // Gives the predicate's value at the timeout, so 0 milliseconds just polls whether the server is
  // stopped.
  return stopped_cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), stopped);
}

bool ServiceState::HasStarted() {
  std::lock_guard<std::mutex> lock(mu_);
  return state_ == SS_STARTED || state_ == SS_STARTING;
}

EnServiceState ServiceState::Get() {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

}  // namespace net
