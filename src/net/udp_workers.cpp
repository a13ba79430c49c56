#include "net/udp_workers.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net/server_common.h"

namespace net::udp {

namespace {

constexpr std::uint64_t kTaskTag = 2;
constexpr std::uint64_t kQuitTag = 3;
constexpr std::uint64_t kWritableTag = 4;
constexpr int kEventsPerWait = 16;

}  // namespace

bool UdpWorkers::Open(int socket) {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  task_fd_ = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
  quit_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // The socket once more: waiting for it to be writable is this descriptor's only event.
  out_fd_ = fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (epoll_fd_ < 0 || task_fd_ < 0 || quit_fd_ < 0 || out_fd_ < 0) return false;
  // Level-triggered: the task count wakes one worker per task; quit is never
  // consumed, so every worker sees it.
  return Register(task_fd_, EPOLLIN, kTaskTag) && Register(quit_fd_, EPOLLIN, kQuitTag) &&
         Register(out_fd_, EPOLLONESHOT, kWritableTag);
}

bool UdpWorkers::Register(int fd, std::uint32_t events, std::uint64_t tag) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tag;
  return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void UdpWorkers::Close() {
  CloseFd(epoll_fd_);
  CloseFd(task_fd_);
  CloseFd(quit_fd_);
  CloseFd(out_fd_);
}

bool UdpWorkers::Start(std::uint32_t count, const std::function<void()>& loop) {
  try {
    for (std::uint32_t i = 0; i < count; ++i) threads_.emplace_back(loop);
  } catch (...) {
    return false;
  }
  return true;
}

void UdpWorkers::Quit() {
  std::uint64_t one = 1;
  if (quit_fd_ >= 0) (void)!write(quit_fd_, &one, sizeof(one));
}

void UdpWorkers::Join() {
  for (auto& t : threads_) t.join();
  threads_.clear();
}

bool UdpWorkers::Wait(Event* out, int max, int& count) {
  epoll_event events[kEventsPerWait];
  int n;
  do {
    n = epoll_wait(epoll_fd_, events, std::min(max, kEventsPerWait), -1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  for (int i = 0; i < n; ++i) {
    switch (events[i].data.u64) {
      case kTaskTag: out[i] = Event::kTask; break;
      case kWritableTag: out[i] = Event::kWritable; break;
      case kQuitTag: out[i] = Event::kQuit; break;
      default: out[i] = Event::kNone;
    }
  }
  count = n;
  return true;
}

bool UdpWorkers::TakeTask(Task& t) {
  std::uint64_t v;
  if (read(task_fd_, &v, sizeof(v)) != sizeof(v)) return false;
  return tasks_.TryPop(t);  // every successful read is matched by a queued task
}

void UdpWorkers::Schedule(const Task& t) {
  tasks_.Push(t);
  std::uint64_t one = 1;
  (void)!write(task_fd_, &one, sizeof(one));
}

void UdpWorkers::AddWaiter(const Task& t, bool open) {
  std::lock_guard<std::mutex> lock(waiters_mu_);
  waiters_.push_back(t);
  if (!out_armed_ && open) {
    out_armed_ = true;
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLONESHOT;  // reports at once if writable again already
    ev.data.u64 = kWritableTag;
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, out_fd_, &ev);
  }
}

void UdpWorkers::TakeWaiters(std::vector<Task>& into) {
  std::lock_guard<std::mutex> lock(waiters_mu_);
  into.swap(waiters_);
  out_armed_ = false;  // one-shot: disarmed by the event
}

void UdpWorkers::StopWaiting() {
  std::lock_guard<std::mutex> lock(waiters_mu_);
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, out_fd_, nullptr);
}

void UdpWorkers::Clear() {
  tasks_.Clear();
  std::lock_guard<std::mutex> lock(waiters_mu_);
  waiters_.clear();
  out_armed_ = false;
}

}  // namespace net::udp
