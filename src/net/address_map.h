// AddressMap: a remote address (an 8-byte key) -> the slot of its record in
// a table the map does not own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace net {

// Linear probing over 4-byte cells: the slot + 1 in the low 23 bits and 9
// bits of the key's hash above it, so a probe seldom reads a record that is
// not the one looked for. The records hold the keys themselves: every call
// that compares or moves cells takes `key_of`, a callable that gives the key
// of a slot (std::uint64_t(std::uint32_t)). Grows at 3/4 load; an erase
// shifts the following cells back instead of leaving tombstones.
class AddressMap {
 public:
  // Slots are below this: a cell keeps slot + 1 in 23 bits.
  static constexpr std::uint32_t kMaxSlots = (1u << 23) - 1;

  AddressMap() = default;
  ~AddressMap() { std::free(cells_); }
  AddressMap(const AddressMap&) = delete;
  AddressMap& operator=(const AddressMap&) = delete;

  void Clear() {
    std::free(cells_);
    cells_ = nullptr;
    mask_ = 0;
    size_ = 0;
  }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cells_ == nullptr ? 0 : mask_ + 1; }

  // The slot holding `key`, or -1.
  template <class KeyOf>
  std::int64_t Find(std::uint64_t key, const KeyOf& key_of) const {
    if (cells_ == nullptr) return -1;
    const std::uint64_t h = Hash(key);
    const std::uint32_t tag = Tag(h);
    for (std::size_t i = Index(h);; i = (i + 1) & mask_) {
      const std::uint32_t cell = cells_[i];
      if (cell == 0) return -1;
      const std::uint32_t slot = (cell & kSlotMask) - 1;
      if ((cell >> kSlotBits) == tag && key_of(slot) == key) return slot;
    }
  }

  // `key` must be absent. False when the map cannot grow.
  template <class KeyOf>
  bool Insert(std::uint64_t key, std::uint32_t slot, const KeyOf& key_of) {
    if ((size_ + 1) * 4 > (mask_ + 1) * 3 && !Grow(key_of)) return false;
    Put(Hash(key), slot);
    ++size_;
    return true;
  }

  // Removes `slot`, which `key` was inserted with; nothing when it is absent.
  template <class KeyOf>
  void Erase(std::uint64_t key, std::uint32_t slot, const KeyOf& key_of) {
    if (cells_ == nullptr) return;
    std::size_t i = Index(Hash(key));
    for (;; i = (i + 1) & mask_) {
      if (cells_[i] == 0) return;
      if ((cells_[i] & kSlotMask) == slot + 1) break;
    }
    // Pull back every following cell that may not sit beyond the hole.
    for (std::size_t j = (i + 1) & mask_; cells_[j] != 0; j = (j + 1) & mask_) {
      const std::size_t home = Index(Hash(key_of((cells_[j] & kSlotMask) - 1)));
      const bool between = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (between) continue;
      cells_[i] = cells_[j];
      i = j;
    }
    cells_[i] = 0;
    --size_;
  }

  // The key's hash; its low bits pick the cell a probe starts at.
  static std::uint64_t Hash(std::uint64_t key) {
    key ^= key >> 29;
    key *= 0xBF58476D1CE4E5B9ull;
    key ^= key >> 32;
    return key;
  }

 private:
  static constexpr int kSlotBits = 23;
  static constexpr std::uint32_t kSlotMask = (1u << kSlotBits) - 1;

  std::size_t Index(std::uint64_t h) const { return static_cast<std::size_t>(h) & mask_; }
  static std::uint32_t Tag(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 55); }

  void Put(std::uint64_t h, std::uint32_t slot) {
    std::size_t i = Index(h);
    while (cells_[i] != 0) i = (i + 1) & mask_;
    cells_[i] = (Tag(h) << kSlotBits) | (slot + 1);
  }

  template <class KeyOf>
  bool Grow(const KeyOf& key_of) {
    const std::size_t capacity = cells_ == nullptr ? 256 : (mask_ + 1) * 2;
    auto* bigger = static_cast<std::uint32_t*>(std::calloc(capacity, sizeof(std::uint32_t)));
    if (bigger == nullptr) return false;
    std::uint32_t* old = cells_;
    const std::size_t old_capacity = old == nullptr ? 0 : mask_ + 1;
    cells_ = bigger;
    mask_ = capacity - 1;
    for (std::size_t i = 0; i < old_capacity; ++i) {
      if (old[i] != 0) Put(Hash(key_of((old[i] & kSlotMask) - 1)), (old[i] & kSlotMask) - 1);
    }
    std::free(old);
    return true;
  }

  std::uint32_t* cells_ = nullptr;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace net
