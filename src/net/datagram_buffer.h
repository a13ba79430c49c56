// Datagram buffers: Buf (one datagram), BufFifo (a queue of them that never
// allocates) and BufPool (where they are kept between uses).
#pragma once

#include <cstddef>
#include <mutex>
#include <new>

#include "net/socket_types.h"

namespace net {

// A datagram; the payload follows the header in the same allocation.
struct Buf {
  Buf* next = nullptr;
  int len = 0;
  BYTE* data() { return reinterpret_cast<BYTE*>(this + 1); }
};

// FIFO threaded through the buffers themselves, held by its tail (whose next
// is the head): one pointer per queue, and queueing never allocates. A null
// tail is an empty queue, so zero bytes are one.
struct BufFifo {
  Buf* tail;
  bool empty() const { return tail == nullptr; }
  void push_back(Buf* b) {
    if (tail == nullptr) {
      b->next = b;
    } else {
      b->next = tail->next;
      tail->next = b;
    }
    tail = b;
  }
  void push_front(Buf* b) {
    if (tail == nullptr) {
      b->next = b;
      tail = b;
    } else {
      b->next = tail->next;
      tail->next = b;
    }
  }
  Buf* pop() {
    if (tail == nullptr) return nullptr;
    Buf* head = tail->next;
    if (head == tail) {
      tail = nullptr;
    } else {
      tail->next = head->next;
    }
    head->next = nullptr;
    return head;
  }
  // Hands the whole chain over, head first and null-terminated, and leaves the queue empty.
  Buf* take_all() {
    if (tail == nullptr) return nullptr;
    Buf* head = tail->next;
    tail->next = nullptr;
    tail = nullptr;
    return head;
  }
};

// Buffers of `capacity` payload bytes, kept for reuse and freed only with the
// pool (or when the capacity changes); any thread may get and put.
class BufPool {
 public:
  explicit BufPool(std::size_t capacity) : capacity_(capacity) {}
  ~BufPool() { FreeAll(); }
  BufPool(const BufPool&) = delete;
  BufPool& operator=(const BufPool&) = delete;

  // Buffers of another size are useless: drop them (called while nothing is in use).
  void SetCapacity(std::size_t capacity) {
    std::lock_guard<std::mutex> lock(mu_);
    if (capacity == capacity_) return;
    FreeLocked();
    capacity_ = capacity;
  }

  Buf* Get() {
    std::size_t capacity;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (free_ != nullptr) {
        Buf* b = free_;
        free_ = b->next;
        b->next = nullptr;
        return b;
      }
      capacity = capacity_;
    }
    return new (::operator new(sizeof(Buf) + capacity)) Buf();  // only while warming up
  }

  void Put(Buf* b) {
    std::lock_guard<std::mutex> lock(mu_);
    b->next = free_;
    free_ = b;
  }

  // A null-terminated chain.
  void PutChain(Buf* b) {
    if (b == nullptr) return;
    Buf* last = b;
    while (last->next != nullptr) last = last->next;
    std::lock_guard<std::mutex> lock(mu_);
    last->next = free_;
    free_ = b;
  }

  void FreeAll() {
    std::lock_guard<std::mutex> lock(mu_);
    FreeLocked();
  }

 private:
  void FreeLocked() {
    while (free_ != nullptr) {
      Buf* next = free_->next;
      ::operator delete(free_);
      free_ = next;
    }
  }

  std::mutex mu_;
  Buf* free_ = nullptr;
  std::size_t capacity_;
};

}  // namespace net
