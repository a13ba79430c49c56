#include "net/tcp_connection_table.h"

#include <cstdlib>

namespace net {

bool TcpConnectionTable::Prepare(std::uint32_t capacity, const TcpContext& ctx) {
  if (slots_ != nullptr && ids_.capacity() == capacity) {
    Reuse();
    return true;
  }
  FreeAll();
  // calloc: the pages of a large table are only touched as slots get used,
  // and all-zero bytes are a null atomic pointer.
  void* mem = std::calloc(capacity, sizeof(std::atomic<TcpConnection*>));
  if (mem == nullptr) return false;
  slots_ = static_cast<std::atomic<TcpConnection*>*>(mem);
  ids_ = ConnectionIds(capacity, ConnectionIds::kAnyGeneration);
  ctx_ = &ctx;
  next_unused_ = 0;
  free_slots_.clear();
  return true;
}

// Restart: every connection is free again. Slots are handed out in order,
// so all below next_unused_ hold a connection object.
void TcpConnectionTable::Reuse() {
  std::lock_guard<std::mutex> lock(mu_);
  next_unused_ = 0;
  for (std::uint32_t i = 0; i < ids_.capacity(); ++i)
    if (slots_[i].load() != nullptr) next_unused_ = i + 1;
  free_slots_.clear();
  for (std::uint32_t i = next_unused_; i-- > 0;) free_slots_.push_back(i);
}

void TcpConnectionTable::FreeAll() {
  if (slots_ == nullptr) return;
  for (std::uint32_t i = 0; i < ids_.capacity(); ++i) delete slots_[i].load();
  std::free(slots_);
  slots_ = nullptr;
  ids_ = ConnectionIds();
}

TcpConnection* TcpConnectionTable::Take() {
  std::uint32_t slot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!free_slots_.empty()) {
      slot = free_slots_.back();
      free_slots_.pop_back();
    } else if (next_unused_ < ids_.capacity()) {
      slot = next_unused_++;
    } else {
      return nullptr;
    }
  }
  TcpConnection* c = slots_[slot].load(std::memory_order_relaxed);
  if (c == nullptr) {
    c = new TcpConnection(slot, *ctx_);
    slots_[slot].store(c, std::memory_order_release);
  }
  count_.fetch_add(1, std::memory_order_acq_rel);
  return c;
}

void TcpConnectionTable::Release(TcpConnection* c) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    free_slots_.push_back(c->slot());
  }
  if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::lock_guard<std::mutex> lock(count_mu_);
    count_cv_.notify_all();
  }
}

void TcpConnectionTable::WaitUntilEmpty() {
  std::unique_lock<std::mutex> lock(count_mu_);
  count_cv_.wait(lock, [this] { return count_.load() == 0; });
}

}  // namespace net
