// ConnectionIds: how both servers name a connection. A table has `capacity`
// slots; the id of a slot's connection is slot + 1 + generation x capacity,
// and a slot's generation moves on each time it is given back, so an id
// outlives its connection without ever naming the next one of the slot. A
// table may keep fewer generations than an id can count (the UDP table keeps
// 8 bits); ids past them name nothing. 0 names nothing.
#pragma once

#include <cstdint>

#include "utils/connection_id.h"

namespace net {

class ConnectionIds {
 public:
  static constexpr std::uint64_t kAnyGeneration = 0;  // no bound but the id's width

  ConnectionIds() = default;
  ConnectionIds(std::uint32_t capacity, std::uint64_t generations) : capacity_(capacity), generations_(generations) {}

  std::uint32_t capacity() const { return capacity_; }
  CONNID Make(std::uint32_t slot, std::uint64_t generation) const {
    return generation * capacity_ + slot + 1;
  }
  // Whether `id` could name a connection of this table; SlotOf and
  // GenerationOf answer only for those.
  bool Valid(CONNID id) const {
    if (id == 0 || capacity_ == 0) return false;
    return generations_ == kAnyGeneration || GenerationOf(id) < generations_;
  }
  std::uint32_t SlotOf(CONNID id) const { return static_cast<std::uint32_t>((id - 1) % capacity_); }
  std::uint64_t GenerationOf(CONNID id) const { return (id - 1) / capacity_; }

 private:
  std::uint32_t capacity_ = 0;
  std::uint64_t generations_ = kAnyGeneration;
};

}  // namespace net
