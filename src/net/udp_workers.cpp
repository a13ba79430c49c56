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
  const bool opened = epoll_.Open();
  task_fd_ = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
  quit_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // The socket once more: waiting for it to be writable is this descriptor's only event.
  out_fd_ = fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (!opened || task_fd_ < 0 || quit_fd_ < 0 || out_fd_ < 0) return false;
  // Level-triggered: the task count wakes one worker per task; quit is never
  // consumed, so every worker sees it.
  return epoll_.Add(task_fd_, EPOLLIN, kTaskTag) && epoll_.Add(quit_fd_, EPOLLIN, kQuitTag) &&
         epoll_.Add(out_fd_, EPOLLONESHOT, kWritableTag);
}

void UdpWorkers::Close() {
  epoll_.Close();
  CloseFd(task_fd_);
  CloseFd(quit_fd_);
  CloseFd(out_fd_);
}

bool UdpWorkers::Start(std::uint32_t count, const std::function<void()>& loop) {
  return threads_.Start(count, loop);
}

void UdpWorkers::Quit() {
  std::uint64_t one = 1;
  if (quit_fd_ >= 0) (void)!write(quit_fd_, &one, sizeof(one));
}

void UdpWorkers::Join() {
  threads_.Join();
}

bool UdpWorkers::Wait(Event* out, int max, int& count) {
  epoll_event events[kEventsPerWait];
  const int n = epoll_.Wait(events, std::min(max, kEventsPerWait));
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
    // Reports at once if writable again already.
    epoll_.Modify(out_fd_, EPOLLOUT | EPOLLONESHOT, kWritableTag);
  }
}

void UdpWorkers::TakeWaiters(std::vector<Task>& into) {
  std::lock_guard<std::mutex> lock(waiters_mu_);
  into.swap(waiters_);
  out_armed_ = false;  // one-shot: disarmed by the event
}

void UdpWorkers::StopWaiting() {
  std::lock_guard<std::mutex> lock(waiters_mu_);
  epoll_.Remove(out_fd_);
}

void UdpWorkers::Clear() {
  tasks_.Clear();
  std::lock_guard<std::mutex> lock(waiters_mu_);
  waiters_.clear();
  out_armed_ = false;
}

}  // namespace net::udp
