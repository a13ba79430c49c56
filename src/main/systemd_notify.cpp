#include "main/systemd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "log/log.h"

namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// systemd sets WATCHDOG_PID when the pings are for another process than this one.
std::int64_t WatchdogUsec() {
  const std::string pid = Environment("WATCHDOG_PID");
  if (!pid.empty() && std::strtoll(pid.c_str(), nullptr, 10) != getpid()) return 0;
  return std::strtoll(Environment("WATCHDOG_USEC").c_str(), nullptr, 10);
}

}  // namespace

SystemdNotify::SystemdNotify() : socket_path_(Environment("NOTIFY_SOCKET")), watchdog_usec_(WatchdogUsec()) {
  // Only a filesystem path or an abstract name is a notify socket.
  if (!socket_path_.empty() && socket_path_[0] != '/' && socket_path_[0] != '@') socket_path_.clear();
}

bool SystemdNotify::Send(const std::string& message) {
  sockaddr_un address{};
  if (socket_path_.empty() || socket_path_.size() >= sizeof(address.sun_path)) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path_.data(), socket_path_.size());
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path_.size());
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool sent = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                           length) == static_cast<ssize_t>(message.size());
  close(fd);
  return sent;
}

void SystemdNotify::Reloading() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  Send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void SystemdNotify::StartWatchdog(std::function<std::int64_t()> oldest_turn_ms) {
  if (!enabled() || watchdog_usec_ <= 0) return;
  // Never joined, like the servers' threads: the process ends with it running.
  std::thread([this, oldest = std::move(oldest_turn_ms)] { Watch(oldest); }).detach();
}

// A stuck thread stops the pings, so that systemd restarts the service; said
// once when it stops them and once when they go on.
void SystemdNotify::Watch(std::function<std::int64_t()> oldest_turn_ms) {
  const auto every = std::chrono::microseconds(watchdog_usec_ / 3);
  bool pinging = true;
  for (;;) {
    const std::int64_t oldest = oldest_turn_ms();
    const bool healthy = oldest < kStuckMs;
    if (healthy) Send("WATCHDOG=1");
    if (healthy != pinging && healthy) {
      ORVEX_LOG("info: no server thread is stuck any more: the watchdog is told again that the service lives");
    } else if (healthy != pinging) {
      ORVEX_LOG("warn: a server thread has been in one turn for %lld ms: the watchdog is no longer told that the "
                "service lives, and systemd restarts it",
                static_cast<long long>(oldest));
    }
    pinging = healthy;
    std::this_thread::sleep_for(every);
  }
}
