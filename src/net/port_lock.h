// PortLock: one server per protocol and port in a network namespace. A server
// that binds several SO_REUSEPORT sockets to its port would otherwise share it
// silently with a second server of the same user started on the same port.
#pragma once

#include <cstdint>

namespace net {

// The lock is an abstract unix socket named after the protocol and port: the
// kernel allows one socket per name in a network namespace and frees the name
// when the socket closes, so a process that dies never leaves it held.
class PortLock {
 public:
  PortLock() = default;
  ~PortLock() { Release(); }
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;

  // False with errno EADDRINUSE when another socket holds the name (in this
  // process or any other of the namespace), or with the error of the socket
  // call. Taking it again while held releases the old one first.
  bool Acquire(const char* protocol, std::uint16_t port);
  void Release();
  // Runs `bind` (returns the port it bound, 0 when it failed) under the
  // lock. A named port is locked before the bind, so a second server never
  // joins the port's group, not even for a moment; port 0 is locked after,
  // on the port the kernel picked. False when the lock or the bind failed.
  template <class Bind>
  bool BindUnder(const char* protocol, std::uint16_t port, Bind&& bind) {
    if (port != 0 && !Acquire(protocol, port)) return false;
    const std::uint16_t bound = bind();
    if (bound != 0 && (port != 0 || Acquire(protocol, bound))) return true;
    Release();
    return false;
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace net
