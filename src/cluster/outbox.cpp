/*
 * Queues messages and tasks in one deque and hands them to the worker in order, keeping count of
 * their weight. Slots go by running numbers, so the entries in keyed_ and open_ stay right while
 * the front is popped: with first_ at 12, number 13 is slots_[1]. An item that Take hands out must
 * come back through Done weighing the same, since it counts against the budget until then.
 */
#include "cluster/outbox.h"

#include "cluster/codec.h"

namespace cluster {
namespace {
thread_local std::uint64_t t_queued = 0;
}  // namespace

Outbox::Outbox(S_Budget budget, std::function<void()> on_drained)
    : budget_(budget), on_drained_(std::move(on_drained)) {}

std::uint64_t Outbox::QueuedByThisThread() { return t_queued; }

std::size_t Outbox::QueuedBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

void Outbox::Post(Task task, const std::string& key) {
  S_Item item;
  item.task = std::move(task);
  Send(std::move(item), key, false);
}

void Outbox::Send(S_Item message, const std::string& key, bool ordered) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++t_queued;
  // Closes the gathering messages, so that relayed bytes queued after this one begin a new slot
  // behind it and cannot join one ahead of it.
  if (ordered) open_.clear();
  const auto it = key.empty() ? keyed_.end() : keyed_.find(key);
  if (it == keyed_.end()) return Push(S_Slot{std::move(message), key, {}}, lock);
  S_Item& waiting = slots_[it->second - first_].item;
  // The replacement keeps the old place in the queue, so only the difference in size is counted
  // and nobody needs waking.
  Count(static_cast<std::ptrdiff_t>(Size(message)) - static_cast<std::ptrdiff_t>(Size(waiting)));
  waiting = std::move(message);
}

void Outbox::Push(S_Slot slot, std::unique_lock<std::mutex>& lock) {
  if (!slot.key.empty()) keyed_[slot.key] = first_ + slots_.size();
  Count(static_cast<std::ptrdiff_t>(Size(slot.item)));
  slots_.push_back(std::move(slot));
  lock.unlock();
  wake_.notify_one();
}

Outbox::S_Slot* Outbox::OpenGathering(const S_Owner& owner, std::string_view to, std::size_t more) {
  ++t_queued;
  const auto it = open_.find(GatherKey(owner));
  if (it == open_.end()) return nullptr;
  S_Slot& slot = slots_[it->second - first_];
  // The key leaves out the pair, so a device now in another pair still finds its old message here.
  // Closing that message leaves it queued, and the caller begins a new one.
  if (slot.item.owner.pair != owner.pair || slot.gathering != to ||
      slot.item.bytes.size() + more > kMostGathered) {
    open_.erase(it);
    return nullptr;
  }
  return &slot;
}

void Outbox::Append(S_Slot& slot, const std::uint8_t* data, std::size_t length, bool datagram) {
  const std::size_t before = slot.item.bytes.size();
  AppendPiece(slot.item.bytes, data, length, datagram);
  Count(static_cast<std::ptrdiff_t>(slot.item.bytes.size() - before));
}

void Outbox::AppendPiece(Bytes& bytes, const std::uint8_t* data, std::size_t length, bool datagram) {
  if (datagram) return AppendDatagram(bytes, data, length);
  bytes.insert(bytes.end(), data, data + length);
}

void Outbox::Count(std::ptrdiff_t bytes) {
  bytes_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(bytes_) + bytes);
  if (bytes_ > budget_.high) over_.store(true, std::memory_order_relaxed);
}

bool Outbox::Take(S_Item& item, Clock::time_point until) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (slots_.empty() && Clock::now() < until) wake_.wait_until(lock, until);
  if (slots_.empty() || Clock::now() >= until) return false;
  S_Slot& front = slots_.front();
  if (!front.key.empty()) keyed_.erase(front.key);
  if (!front.gathering.empty()) {
    const auto it = open_.find(GatherKey(front.item.owner));
    // A later message of the same device may be the open one by now. Only an entry for this slot
    // goes, as its number is about to fall below first_.
    if (it != open_.end() && it->second == first_) open_.erase(it);
  }
  item = std::move(front.item);
  slots_.pop_front();
  ++first_;
  return true;
}

void Outbox::Done(S_Item item) {
  bool drained = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Count(-static_cast<std::ptrdiff_t>(Size(item)));
    if (over_.load(std::memory_order_relaxed) && bytes_ < budget_.low) {
      over_.store(false, std::memory_order_relaxed);
      drained = true;
    }
    if (spares_.size() < kSpares && item.bytes.capacity() >= kMostGathered) spares_.push_back(std::move(item.bytes));
  }
  // Called without mutex_, which is not recursive, so the callback may queue more.
  if (drained && on_drained_) on_drained_();
}

Outbox::Bytes Outbox::Spare() {
  Bytes bytes;
  if (!spares_.empty()) {
    bytes = std::move(spares_.back());
    spares_.pop_back();
    bytes.clear();
  }
  bytes.reserve(kMostGathered + 512);  // the head (names are short) and a last piece's length too
  return bytes;
}

}  // namespace cluster
