// EpollSet: the epoll instance a server's workers wait on. Each descriptor is
// registered with a 64-bit tag the wait hands back, so the owner tells its
// events apart without a lookup.
#pragma once

#include <sys/epoll.h>

#include <cerrno>
#include <cstdint>

#include "net/server_common.h"

namespace net {

class EpollSet {
 public:
  EpollSet() = default;
  ~EpollSet() { Close(); }
  EpollSet(const EpollSet&) = delete;
  EpollSet& operator=(const EpollSet&) = delete;

  bool Open() {
    Close();
    fd_ = epoll_create1(EPOLL_CLOEXEC);
    return fd_ >= 0;
  }
  void Close() { CloseFd(fd_); }

  bool Add(int fd, std::uint32_t events, std::uint64_t tag) { return Control(EPOLL_CTL_ADD, fd, events, tag); }
  bool Modify(int fd, std::uint32_t events, std::uint64_t tag) { return Control(EPOLL_CTL_MOD, fd, events, tag); }
  void Remove(int fd) { epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr); }
  // Blocks until events come (a signal's interruption waits on); their
  // count, or -1 when the wait failed for good.
  int Wait(epoll_event* events, int max) {
    int n;
    do {
      n = epoll_wait(fd_, events, max, -1);
    } while (n < 0 && errno == EINTR);
    return n;
  }

 private:
  bool Control(int op, int fd, std::uint32_t events, std::uint64_t tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    return epoll_ctl(fd_, op, fd, &ev) == 0;
  }

  int fd_ = -1;
};

}  // namespace net
