// Everything on its way to the engine, in the order the device services
// asked for it: their messages and the cluster worker's own tasks, one FIFO
// taken by the worker. Bounded in bytes: past the high mark the services stop
// adding what can wait (OverBudget), and once it is below the low mark again
// they hear it (the drained callback). Two more things keep it small: a
// message given a key replaces the one of that key still waiting (a repeated
// pair-address frame or delay report), and a device's relayed reads join its
// message still waiting, so a streaming pair sends a few large messages while
// a lone read leaves at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/device_record.h"

namespace cluster {

class Outbox {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  // Whose message it is: its transport, and the device here whose pair it
  // is about (0: none), which is told, the pair ending, if it cannot be sent.
  struct S_Owner {
    unsigned transport = 0;
    CONNID device = 0;
    std::uint64_t pair = 0;
  };
  struct S_Item {
    Task task;  // set: a task for the worker; empty: a message
    std::string subject;
    std::string reply;
    Bytes bytes;
    S_Owner owner;
    // Numbered among its pair's messages as it leaves (codec's StampSeq).
    bool sequenced = false;
  };
  struct S_Budget {
    std::size_t high;
    std::size_t low;
  };
  // A message gathered from relayed reads takes no more pieces past this.
  static constexpr std::size_t kMostGathered = 256 * 1024;

  Outbox(S_Budget budget, std::function<void()> on_drained);

  // A task; with a key, it takes the place of the waiting task of that key.
  void Post(Task task, const std::string& key = {});
  // Queues a message. With a key, it takes the place of the waiting message
  // of that key instead, if there is one. `ordered`: nothing gathered before
  // it may pass it (everything but grants and probes, which no byte depends on).
  void Send(S_Item message, const std::string& key = {}, bool ordered = true);
  // A piece relayed by `owner.device` to its partner on server `to`: a
  // datagram framed whole, or a stream's bytes (at most kMostGathered). It
  // joins the device's waiting message for that pair, or begins one: begin()
  // gives its subject and head.
  template <class Begin>
  void Gather(const S_Owner& owner, std::string_view to, const std::uint8_t* data, std::size_t length, bool datagram,
              Begin&& begin) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (S_Slot* open = OpenGathering(owner, to, length + 2)) return Append(*open, data, length, datagram);
    S_Slot slot{S_Item{}, {}, std::string(to)};
    slot.item.owner = owner;
    slot.item.sequenced = true;
    slot.item.bytes = Spare();
    auto [subject, head] = begin();
    slot.item.subject = std::move(subject);
    slot.item.bytes.insert(slot.item.bytes.end(), head.begin(), head.end());
    AppendPiece(slot.item.bytes, data, length, datagram);
    open_[GatherKey(owner)] = first_ + slots_.size();
    Push(std::move(slot), lock);
  }

  bool OverBudget() const { return over_.load(std::memory_order_relaxed); }
  std::size_t QueuedBytes();
  // Messages the calling thread has queued since it began.
  static std::uint64_t QueuedByThisThread();

  // The worker's side: the next item, or false once `until` has come.
  bool Take(S_Item& item, Clock::time_point until);
  // The item has been handled: its bytes leave the budget, its storage is kept for reuse.
  void Done(S_Item item);

 private:
  struct S_Slot {
    S_Item item;
    std::string key;
    std::string gathering;  // the server a gathering message goes to; empty for any other item
  };
  static constexpr std::size_t kSpares = 4;

  static std::uint64_t GatherKey(const S_Owner& owner) {
    return owner.device << 1 | (owner.transport & 1);
  }
  // What an item weighs: its bytes, or a task's share.
  static std::size_t Size(const S_Item& item) { return item.bytes.size() + item.subject.size() + (item.task ? 256 : 0); }
  // The waiting message `owner` gathers into, if it still takes `more` bytes; mutex_ held.
  S_Slot* OpenGathering(const S_Owner& owner, std::string_view to, std::size_t more);
  void Append(S_Slot& slot, const std::uint8_t* data, std::size_t length, bool datagram);
  static void AppendPiece(Bytes& bytes, const std::uint8_t* data, std::size_t length, bool datagram);
  // Queues the slot and wakes the worker, releasing the caller's lock first.
  void Push(S_Slot slot, std::unique_lock<std::mutex>& lock);
  void Count(std::ptrdiff_t bytes);
  // Empty storage with room for a full gathered message; mutex_ held.
  Bytes Spare();

  const S_Budget budget_;
  const std::function<void()> on_drained_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // Under mutex_: the items, the sequence number of the first, the waiting
  // message of each key and of each gathering device, the bytes waiting.
  std::deque<S_Slot> slots_;
  std::uint64_t first_ = 0;
  std::unordered_map<std::string, std::uint64_t> keyed_;
  std::unordered_map<std::uint64_t, std::uint64_t> open_;
  std::size_t bytes_ = 0;
  std::vector<Bytes> spares_;
  std::atomic<bool> over_{false};
};

}  // namespace cluster
