// Relayed bytes waiting for the cluster's worker, gathered per sending
// device. While the worker is busy, a device's next read joins the message
// it already has waiting instead of becoming a message of its own, so a
// streaming pair sends a few large messages and a lone read (a round trip)
// leaves as it came, with no wait added. Each piece is copied once, straight
// into the encoded message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "service/cluster_link.h"

namespace cluster {

class RelayBatches {
 public:
  using Bytes = std::vector<std::uint8_t>;
  // A message being gathered; its owner (the task posted for it) takes it.
  struct Batch {
    CONNID from = 0;
    Bytes message;
  };
  // Past this a message takes no more pieces (the engine's own limit is 1 MB).
  static constexpr std::size_t kMostBytes = 256 * 1024;

  // Adds a piece (whole datagrams framed, a stream's bytes as they are) to
  // the open message of `from`. Null when it joined one; else the new message,
  // begun with head(), for which the caller posts a task.
  template <class Head>
  std::shared_ptr<Batch> Add(CONNID from, const std::uint8_t* data, std::size_t length, bool datagram, Head&& head) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = open_.find(from);
    if (it != open_.end() && it->second->message.size() + length + 2 <= kMostBytes) {
      Append(it->second->message, data, length, datagram);
      return nullptr;
    }
    auto batch = std::make_shared<Batch>(Batch{from, Spare()});
    const Bytes begun = head();
    batch->message.insert(batch->message.end(), begun.begin(), begun.end());
    Append(batch->message, data, length, datagram);
    open_[from] = batch;
    return batch;
  }
  // The message, which takes no more pieces from now on.
  Bytes Take(const std::shared_ptr<Batch>& batch);
  // No open message takes more pieces: whatever is posted next stays behind
  // everything gathered so far.
  void CloseAll();
  // A sent message's storage, kept (a few) for the next: a stream then
  // reuses the same buffers, never growing or faulting in fresh ones.
  void Recycle(Bytes message);

 private:
  static constexpr std::size_t kSpares = 4;
  static void Append(Bytes& message, const std::uint8_t* data, std::size_t length, bool datagram);
  // Empty storage with room for a full message; mutex_ held.
  Bytes Spare();

  std::mutex mutex_;
  std::unordered_map<CONNID, std::shared_ptr<Batch>> open_;  // under mutex_
  std::vector<Bytes> spares_;                                 // under mutex_
};

}  // namespace cluster
