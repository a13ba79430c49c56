// TaskRing: a FIFO of values in a ring that doubles when full.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace net {

// Once it has grown to its peak, pushing never allocates. pop() needs a
// non-empty ring. Not locked: the owner serialises use.
template <class T>
class TaskRing {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  void push(const T& t) {
    if (count_ == buf_.size()) Grow();
    buf_[(head_ + count_) % buf_.size()] = t;
    ++count_;
  }
  T pop() {
    T t = buf_[head_];
    head_ = (head_ + 1) % buf_.size();
    --count_;
    return t;
  }
  void clear() { head_ = count_ = 0; }

 private:
  void Grow() {
    std::vector<T> bigger(std::max<std::size_t>(16, buf_.size() * 2));
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = buf_[(head_ + i) % buf_.size()];
    buf_.swap(bigger);
    head_ = 0;
  }
  std::vector<T> buf_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace net
