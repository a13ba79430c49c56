/*
 * Simulates many UDP devices over a few sockets by giving each device its own source address. A
 * device is only a number: its remainder by the socket count picks the socket, its quotient the
 * address, and Send stamps that address on the datagram. Poll reverses the sum from the address a
 * reply was sent to, so no per-device state is held. A 16-byte close datagram ends a session from
 * either side: Close sends it, and Drain reports a received one as a loss.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include "orvex_bench/fleet.h"

namespace bench {
namespace {

constexpr std::uint8_t kCloseNotify[16] = {0xBE, 0xB6, 0x1F, 0xEB, 0xDA, 0x52, 0x46, 0xBA,
                                           0x92, 0x33, 0x59, 0xDB, 0xBF, 0xE6, 0xC8, 0xE4};
constexpr int kBatch = 64;
constexpr std::size_t kMaxDatagram = 2048;
// 238 values of x from 16 up, 254 each of y and z from 1 up: 15354808 addresses.
constexpr std::uint32_t kAddressSpace = 238u * 254u * 254u;

// Address indexes are never reused within a process, and each process starts
// somewhere random: a device never lands on a connection an earlier run left.
std::uint32_t NextAddressBase(std::uint32_t count) {
  static std::uint32_t next = [] {
    std::random_device rd;
    // Starting in the lower half leaves room for seven spans of 2^20 before the index wraps past
    // the end.
    return rd() % (kAddressSpace / 2);
  }();
  std::uint32_t base = next;
  next = (next + count) % kAddressSpace;
  return base;
}

// Must stay the inverse of SpreadAddress, or replies reach the wrong device. Bytes x, y, z = 17,
// 2, 3 give 64516 + 254 + 2 = 64772; ~0u marks an address outside the numbering.
std::uint32_t AddressIndex(in_addr a) {
  std::uint32_t h = ntohl(a.s_addr);
  std::uint32_t x = (h >> 16) & 0xff, y = (h >> 8) & 0xff, z = h & 0xff;
  if (x < 16 || y < 1 || z < 1) return ~0u;
  return (x - 16) * 254 * 254 + (y - 1) * 254 + (z - 1);
}

class UdpFleet final : public Fleet {
 public:
  explicit UdpFleet(const FleetOptions& o) : o_(o) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    span_ = 1u << 20;
    base_ = NextAddressBase(span_);
    for (std::uint32_t s = 0; s < o_.udp_sockets; ++s) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      int on = 1;
      // Only the loopback device: the wildcard bind takes no traffic from outside.
      setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3);
      // Makes the kernel attach each datagram's destination address, from which Drain works out
      // the device.
      setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
      int big = 8 << 20;
      // The forced call may exceed the system's limit but needs privilege; the plain one is capped
      // by that limit.
      if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big)) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(INADDR_ANY);
      bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = s;
      epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
      fds_.push_back(fd);
    }
    to_.sin_family = AF_INET;
    to_.sin_addr = o_.server;
    to_.sin_port = htons(o_.port);
    bufs_.resize(kBatch * kMaxDatagram);
  }
  ~UdpFleet() override {
    // Has to run before the sockets close, as the close datagrams go out through them.
    if (!closed_) CloseAll();
    for (int fd : fds_) close(fd);
    if (epoll_ >= 0) close(epoll_);
  }

  const char* Name() const override { return "udp"; }
  bool Lossy() const override { return true; }
  std::size_t Size() const override { return count_; }

  // 2^20 addresses per socket: far more devices than any bounded run adds.
  std::size_t Add() override { return count_++; }
  bool Connect(std::size_t) override { return true; }
  bool IsReady(std::size_t) const override { return true; }

  bool Send(std::size_t dev, const std::uint8_t* p, std::size_t n) override {
    const std::size_t s = dev % fds_.size();
    iovec iov{const_cast<std::uint8_t*>(p), n};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg{};
    msg.msg_name = &to_;
    msg.msg_namelen = sizeof(to_);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    // On sending, ipi_spec_dst sets the source address, so one wildcard socket can speak for many
    // devices.
    info.ipi_spec_dst = SourceOf(dev);
    std::memcpy(CMSG_DATA(c), &info, sizeof(info));
    // A full queue is retried every 50 microseconds, so a blocked send gives up after 5 ms or a
    // little more.
    for (int attempt = 0; attempt < 100; ++attempt) {
      ssize_t w = sendmsg(fds_[s], &msg, MSG_NOSIGNAL);
      if (w == static_cast<ssize_t>(n)) return true;
      if (w < 0 && (errno == EAGAIN || errno == ENOBUFS || errno == EINTR)) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        continue;
      }
      return false;
    }
    return false;
  }

  void Close(std::size_t dev) override { Send(dev, kCloseNotify, sizeof(kCloseNotify)); }

  void CloseAll() override {
    if (count_ == 0) return;
    // Paced: the service's socket buffer may be a few datagrams deep.
    for (int pass = 0; pass < 2; ++pass) {
      // Each device gets the datagram twice, since either copy may be lost on the way.
      for (std::size_t dev = 0; dev < count_; ++dev) {
        Close(dev);
        if (dev % 8 == 7) std::this_thread::sleep_for(std::chrono::microseconds(400));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    closed_ = true;
  }

  void Poll(int timeout_ms, Handler& h) override {
    epoll_event events[64];
    int n = epoll_wait(epoll_, events, 64, timeout_ms);
    for (int i = 0; i < n; ++i) Drain(static_cast<std::size_t>(events[i].data.u64), h);
  }

 private:
  in_addr SourceOf(std::size_t dev) const {
    // With 4 sockets, device 10 uses socket 2 and address base_ + 2; Drain gets back 2 * 4 + 2 =
    // 10.
    std::size_t a = dev / fds_.size();
    return SpreadAddress(static_cast<std::uint32_t>((base_ + a) % kAddressSpace));
  }

  void Drain(std::size_t s, Handler& h) {
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    alignas(cmsghdr) char controls[kBatch][CMSG_SPACE(sizeof(in_pktinfo))];
    // At most 16 * 64 = 1024 datagrams a call, so one busy socket can't hold up the others; epoll
    // is level-triggered here and reports what is left at the next Poll.
    for (int round = 0; round < 16; ++round) {
      for (int i = 0; i < kBatch; ++i) {
        iovs[i] = {bufs_.data() + i * kMaxDatagram, kMaxDatagram};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = controls[i];
        msgs[i].msg_hdr.msg_controllen = sizeof(controls[i]);
      }
      int got = recvmmsg(fds_[s], msgs, kBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) return;
      for (int i = 0; i < got; ++i) {
        in_addr dst{};
        bool found = false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
          if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof(info));
            dst = info.ipi_addr;
            found = true;
          }
        }
        std::uint32_t a = found ? AddressIndex(dst) : ~0u;
        if (a == ~0u) continue;
        // Adding kAddressSpace first keeps the unsigned difference from going below zero when the
        // range has wrapped: base_ 15354800 and a 3 give 11.
        std::size_t rel = (a + kAddressSpace - base_) % kAddressSpace;
        std::size_t dev = rel * fds_.size() + s;
        if (dev >= count_) continue;  // not one of ours
        const std::uint8_t* p = bufs_.data() + i * kMaxDatagram;
        std::size_t len = msgs[i].msg_len;
        if (len == sizeof(kCloseNotify) && std::memcmp(p, kCloseNotify, len) == 0) {
          ++lost_count;
          h.OnLost(dev);
        } else if (len > 0) {
          // p points into bufs_, which the next round overwrites: a handler has to copy what it
          // keeps.
          h.OnFrame(dev, p, len);
        }
      }
      if (got < kBatch) return;
    }
  }

  FleetOptions o_;
  int epoll_ = -1;
  std::vector<int> fds_;
  sockaddr_in to_{};
  std::uint32_t span_ = 0;
  std::uint32_t base_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
  Bytes bufs_;
};

}  // namespace

std::unique_ptr<Fleet> MakeUdpFleet(const FleetOptions& o) { return std::make_unique<UdpFleet>(o); }

}  // namespace bench
