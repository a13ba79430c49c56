// UdpBufCache: one thread's datagram buffers in front of the shared pool, so
// that reading, delivering and relaying a datagram takes no lock: a reader
// gets its read buffers here and puts back what it delivered and sent.
#pragma once

#include <cstddef>

#include "net/datagram_buffer.h"

namespace net::udp {

class UdpBufCache {
 public:
  UdpBufCache() = default;
  ~UdpBufCache() = default;  // the owner gives the buffers back (Release) first
  UdpBufCache(const UdpBufCache&) = delete;
  UdpBufCache& operator=(const UdpBufCache&) = delete;

  Buf* Get(BufPool& pool) {
    if (free_ == nullptr) return pool.Get();
    Buf* b = free_;
    free_ = b->next;
    b->next = nullptr;
    --count_;
    return b;
  }
  // Past kMost the buffers go back to the pool in one chain.
  void Put(BufPool& pool, Buf* b) {
    b->next = free_;
    free_ = b;
    if (++count_ > kMost) Release(pool);
  }
  void Release(BufPool& pool) {
    pool.PutChain(free_);
    free_ = nullptr;
    count_ = 0;
  }

 private:
  static constexpr std::size_t kMost = 512;
  Buf* free_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace net::udp
