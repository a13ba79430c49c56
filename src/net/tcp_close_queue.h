// The closes asked of TCP connections that no worker owned at the time:
// whoever asks pushes the id and wakes the pool, a worker takes them all.
#pragma once

#include <mutex>
#include <vector>

#include "net/socket_types.h"

namespace net {

class TcpCloseQueue {
 public:
  void Push(CONNID id) {
    std::lock_guard<std::mutex> lock(mu_);
    ids_.push_back(id);
  }
  std::vector<CONNID> TakeAll() {
    std::vector<CONNID> taken;
    std::lock_guard<std::mutex> lock(mu_);
    taken.swap(ids_);
    return taken;
  }

 private:
  std::mutex mu_;
  std::vector<CONNID> ids_;
};

}  // namespace net
