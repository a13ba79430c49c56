// The TCP server's workers around one epoll instance. One worker at a time
// waits in epoll_wait and handles the first event it gets itself; the rest
// of a batch goes to idle workers. An event that comes while the waiting
// worker is busy waits a moment for it instead of waking another worker: in
// a relay the answer to what a worker just sent usually comes back to the
// same thread, which saves a wake-up and a hop between processors per
// message. Sockets are registered one-shot, so an event hands a connection
// to exactly one worker.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "net/epoll_set.h"
#include "net/socket_types.h"
#include "net/tcp_context.h"
#include "net/turn_watch.h"
#include "net/worker_threads.h"

namespace net {

class TcpWorkerTurn;

// What the workers' events stand for, told to the server.
class TcpEventSink {
 public:
  virtual void OnWake() = 0;          // the wake-up descriptor: queued closes
  virtual void OnListenReady() = 0;   // the listening socket
  virtual void OnConnectionEvent(CONNID id, std::uint32_t events, TcpWorkerTurn& turn) = 0;

 protected:
  ~TcpEventSink() = default;
};

class TcpWorkerPool {
 public:
  static constexpr std::uint64_t kListenTag = ~0ull;
  static constexpr std::uint64_t kWakeTag = ~0ull - 1;

  ~TcpWorkerPool() { CloseDescriptors(); }

  // The epoll instance and the wake-up descriptor; false when they cannot be made.
  bool Open();
  // `count` workers, each taking up to `events_per_wait` events per wait and
  // reading into a buffer of `buffer_len` bytes.
  bool Start(std::uint32_t count, std::uint32_t events_per_wait, std::size_t buffer_len, const TcpContext& ctx,
             TcpEventSink& sink);
  // Every worker ends its current event and is joined.
  void Stop();
  void CloseDescriptors();
  bool Quitting() const { return quit_.load(std::memory_order_acquire); }

  bool Add(int fd, std::uint32_t events, std::uint64_t tag) { return epoll_.Add(fd, events, tag); }
  void Modify(int fd, std::uint32_t events, std::uint64_t tag) { epoll_.Modify(fd, events, tag); }
  void Remove(int fd) { epoll_.Remove(fd); }
  // A worker runs OnWake; the wake-up stays until it is taken (TakeWake).
  void Wake();
  void TakeWake();
  // A turn that keeps a worker a while: an idle worker takes over the waiting.
  void LendPoller();
  std::int64_t OldestTurnMs() const { return turns_.OldestMs(); }

 private:
  using Lock = std::unique_lock<std::mutex>;

  void WorkerLoop(std::uint32_t events_per_wait, std::size_t buffer_len, const TcpContext& ctx, TcpEventSink& sink);
  int NextEventLocked(Lock& pool, std::vector<epoll_event>& events, epoll_event& ev);
  int PollLocked(Lock& pool, std::vector<epoll_event>& events);
  void IdleWaitLocked(Lock& pool);
  void Dispatch(const epoll_event& ev, TcpWorkerTurn& turn, TcpEventSink& sink);
  void WakeAllWorkers();

  EpollSet epoll_;
  int wake_fd_ = -1;
  std::atomic<bool> quit_{false};
  WorkerThreads workers_;
  TurnWatch turns_;  // how long each thread has been in its current turn

  // Who waits in epoll_wait, and events handed on.
  std::mutex pool_mu_;
  std::condition_variable pool_cv_;
  bool poller_active_ = false;
  bool standby_ = false;
  int idle_ = 0;
  std::vector<epoll_event> handoff_;
};

// The server whose worker this thread is.
extern constinit thread_local const void* t_worker_of;

}  // namespace net
