#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "orvex_bench/fleet.h"

namespace bench {
namespace {

// Each device starts at a different source address than the last; the
// counter is process-wide so repeated runs do not start on the same ports.
std::uint32_t g_next_source = 0;

class TcpFleet final : public Fleet {
 public:
  explicit TcpFleet(const FleetOptions& o) : o_(o) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    scratch_.resize(64 * 1024);
  }
  ~TcpFleet() override {
    CloseAll();
    if (epoll_ >= 0) close(epoll_);
  }

  const char* Name() const override { return "tcp"; }
  bool Lossy() const override { return false; }
  std::size_t Size() const override { return devs_.size(); }

  std::size_t Add() override {
    devs_.emplace_back();
    return devs_.size() - 1;
  }

  bool Connect(std::size_t dev) override {
    Dev& d = devs_[dev];
    if (d.fd >= 0) return true;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // The port is chosen at connect, per destination: a source address then
    // serves as many devices as the port range allows for each server port.
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof(on));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = SpreadAddress(g_next_source++ % o_.source_addresses);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      close(fd);
      return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = o_.server;
    to.sin_port = htons(o_.port);
    int r = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    if (r != 0 && errno != EINPROGRESS) {
      close(fd);
      return false;
    }
    d.fd = fd;
    d.ready = false;
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.u64 = dev;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    ++open_;
    return true;
  }

  bool IsReady(std::size_t dev) const override { return devs_[dev].fd >= 0 && devs_[dev].ready; }

  bool Send(std::size_t dev, const std::uint8_t* p, std::size_t n) override {
    Dev& d = devs_[dev];
    if (d.fd < 0) return false;
    // Requests are small; a full socket buffer here means the service stopped reading.
    while (n > 0) {
      ssize_t w = send(d.fd, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  void Close(std::size_t dev) override {
    Dev& d = devs_[dev];
    if (d.fd < 0) return;
    close(d.fd);
    d.fd = -1;
    d.ready = false;
    Bytes().swap(d.rx);
    --open_;
  }

  void CloseAll() override {
    for (std::size_t i = 0; i < devs_.size(); ++i) Close(i);
  }

  void Poll(int timeout_ms, Handler& h) override {
    epoll_event events[256];
    int n = epoll_wait(epoll_, events, 256, timeout_ms);
    for (int i = 0; i < n; ++i) {
      std::size_t dev = events[i].data.u64;
      Dev& d = devs_[dev];
      if (d.fd < 0) continue;
      if (!d.ready) {
        int err = 0;
        socklen_t len = sizeof(err);
        getsockopt(d.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 || (events[i].events & (EPOLLERR | EPOLLHUP))) {
          Lose(dev, h);
          continue;
        }
        if (!(events[i].events & EPOLLOUT)) continue;
        d.ready = true;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = dev;
        epoll_ctl(epoll_, EPOLL_CTL_MOD, d.fd, &ev);
        h.OnReady(dev);
        continue;
      }
      if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) Read(dev, h);
    }
  }

 private:
  struct Dev {
    int fd = -1;
    bool ready = false;
    Bytes rx;  // bytes of a frame not yet complete
  };

  void Lose(std::size_t dev, Handler& h) {
    Close(dev);
    ++lost_count;
    h.OnLost(dev);
  }

  void Read(std::size_t dev, Handler& h) {
    Dev& d = devs_[dev];
    ssize_t r = recv(d.fd, scratch_.data(), scratch_.size(), MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
      Lose(dev, h);
      return;
    }
    if (r < 0) return;
    // Handlers may add devices (the vector moves) or close this one: index, never a reference.
    Bytes rx;
    rx.swap(d.rx);
    rx.insert(rx.end(), scratch_.data(), scratch_.data() + r);
    std::size_t off = 0;
    // Frames: "XTVO", length L (bits 8..10 in byte 6's top bits), L + 8 bytes in all.
    while (rx.size() - off >= 7) {
      const std::uint8_t* p = rx.data() + off;
      if (std::memcmp(p, "XTVO", 4) != 0) {
        ++off;
        ++garbage_bytes;
        continue;
      }
      std::size_t size = (p[4] | (static_cast<std::size_t>(p[6] >> 5) << 8)) + 8;
      if (rx.size() - off < size) break;
      h.OnFrame(dev, p, size);
      if (devs_[dev].fd < 0) return;  // the handler closed it
      off += size;
    }
    rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(off));
    devs_[dev].rx.swap(rx);
  }

  FleetOptions o_;
  int epoll_ = -1;
  std::vector<Dev> devs_;
  std::size_t open_ = 0;
  Bytes scratch_;
};

}  // namespace

std::unique_ptr<Fleet> MakeTcpFleet(const FleetOptions& o) { return std::make_unique<TcpFleet>(o); }

}  // namespace bench
