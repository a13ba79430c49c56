// A connection's queue of bytes waiting for its socket. Senders append under
// the connection's lock; the one writer takes the whole queue out, writes it
// without the lock and puts back what the kernel did not take, in front of
// whatever was appended meanwhile, so bytes keep the order of the calls.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "net/socket_types.h"

namespace net {

class SendQueue {
 public:
  std::size_t size() const { return bytes_.size() - pos_; }
  bool empty() const { return size() == 0; }
  const BYTE* data() const { return bytes_.data() + pos_; }  // the first unsent byte
  std::size_t capacity() const { return bytes_.capacity(); }

  void Append(const BYTE* p, std::size_t n) { bytes_.insert(bytes_.end(), p, p + n); }
  // Before every queued byte: what a write made outside the queue left.
  void PushFront(const BYTE* p, std::size_t n) {
    bytes_.insert(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), p, p + n);
  }

  // Every queued byte, for a write made without the lock; this queue is left empty.
  SendQueue TakeAll() {
    SendQueue batch;
    batch.bytes_.swap(bytes_);
    batch.pos_ = std::exchange(pos_, 0);
    return batch;
  }

  // What a write of `batch` left after `written` bytes goes back in front of
  // what was appended meanwhile.
  void PutBack(SendQueue&& batch, std::size_t written) {
    batch.pos_ += written;
    if (bytes_.empty()) {
      bytes_.swap(batch.bytes_);
      pos_ = batch.pos_;
      return;
    }
    auto& b = batch.bytes_;
    b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(batch.pos_));
    b.insert(b.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), bytes_.end());
    bytes_.swap(b);
    pos_ = 0;
  }

  // After a flush: a drained queue keeps at most `keep` bytes of capacity, so
  // idle connections stay small; a queue mostly written moves its unsent tail
  // to the front, so the buffer does not creep.
  void Settle(std::size_t keep) {
    if (empty()) {
      Clear();
      if (bytes_.capacity() > keep) bytes_.shrink_to_fit();
    } else if (pos_ > bytes_.size() / 2) {
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(pos_));
      pos_ = 0;
    }
  }

  void Clear() {
    bytes_.clear();
    pos_ = 0;
  }
  void Release() {  // clear, and give the memory back
    Clear();
    bytes_.shrink_to_fit();
  }

 private:
  std::vector<BYTE> bytes_;
  std::size_t pos_ = 0;  // bytes_[0, pos_) are written
};

}  // namespace net
