/*
 * Hands over gathered messages and keeps a few of their buffers for reuse, under one mutex.
 */
#include "cluster/relay_batches.h"

#include "cluster/codec.h"

namespace cluster {

RelayBatches::Bytes RelayBatches::Take(const std::shared_ptr<Batch>& batch) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = open_.find(batch->from);
  // A newer batch from the same sender may be open by now and must stay so.
  if (it != open_.end() && it->second == batch) open_.erase(it);
  return std::move(batch->message);
}

void RelayBatches::CloseAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Batches that callers still hold live on through their shared pointers and can still be taken.
  open_.clear();
}

void RelayBatches::Recycle(Bytes message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (spares_.size() < kSpares && message.capacity() >= kMostBytes) spares_.push_back(std::move(message));
}

// Takes no lock itself, so the caller must hold mutex_, which guards spares_.
RelayBatches::Bytes RelayBatches::Spare() {
  Bytes message;
  if (!spares_.empty()) {
    message = std::move(spares_.back());
    spares_.pop_back();
    message.clear();
  }
  message.reserve(kMostBytes + 512);  // the head (names are short) and a last piece's length too
  return message;
}

void RelayBatches::Append(Bytes& message, const std::uint8_t* data, std::size_t length, bool datagram) {
  if (datagram) {
    AppendDatagram(message, data, length);
  } else {
    message.insert(message.end(), data, data + length);
  }
}

}  // namespace cluster
