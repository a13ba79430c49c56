// Pieces both servers share: setting checks, the listening socket, the
// service state with Wait and the stop thread, and small helpers.
#pragma once

#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "net/socket_types.h"

namespace net {

constexpr std::uint32_t kMaxWorkerThreads = 512;
constexpr std::uint32_t kMaxConnections = 5'000'000;

// Settings every server checks at Start; SE_OK or SE_INVALID_PARAM.
EnSocketError CheckCommonSettings(std::uint32_t workers, std::uint32_t max_connections,
                                  std::uint32_t reuse_policy, std::uint32_t send_policy);

// A non-blocking, close-on-exec IPv4 socket of `type` bound to address:port
// with the reuse policy applied (1: SO_REUSEADDR, 2: also SO_REUSEPORT).
// Returns the socket, or -1 with `error` set to what failed.
int OpenBoundSocket(int type, const char* address, std::uint16_t port, std::uint32_t reuse_policy,
                    EnSocketError& error);

// What an operation on an id that names no open connection answers.
inline bool NoConnection() {
  errno = EBADSLT;
  return false;
}

// Closes fd if open and marks it closed.
inline void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// GetRemoteAddress's answer for `remote`: the dotted address into `address`
// (length in: its size; out: the text's size with NUL) and the host-order
// port. False with ENOBUFS, and the size needed in length, when it does not fit.
bool FormatRemoteAddress(const sockaddr_in& remote, char* address, int& length, std::uint16_t& port);

// A server's state as Start, Stop, Wait and GetLastError see it, and the
// helper thread a stop called on one of the server's own workers runs on.
// The server joins that thread (JoinStopThread) before it is destroyed.
class ServiceState {
 public:
  // Start's first step: locks the state, which the caller then holds while
  // it starts (HasStarted waits meanwhile). False, with SE_ILLEGAL_STATE,
  // unless the server is stopped.
  bool BeginStart(std::unique_lock<std::mutex>& lock);
  // The state lock held by the caller.
  void SetLocked(EnServiceState state) { state_ = state; }
  bool StartedLocked();  // SS_STARTED, no error; true

  // Stop: SS_STARTED becomes SS_STOPPING and `finish` runs, on the calling
  // thread or, when the caller is one of the server's own workers (which
  // finish joins), on the helper thread. False (SE_ILLEGAL_STATE) otherwise.
  bool Stop(bool from_own_worker, const std::function<void()>& finish);
  void Stopped();  // the end of finish: SS_STOPPED, and Wait returns
  void JoinStopThread();

  bool Wait(std::uint32_t milliseconds);
  bool HasStarted();  // starting or started
  EnServiceState Get();

  bool Fail(EnSocketError error) {  // records the error; false
    last_error_.store(error);
    return false;
  }
  EnSocketError LastError() const { return last_error_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable stopped_cv_;
  EnServiceState state_ = SS_STOPPED;
  std::atomic<EnSocketError> last_error_{SE_OK};
  std::thread stop_thread_;
};

}  // namespace net
