// AddressMap against std::unordered_map, with the keys held in a table of
// slots as the UDP server holds them in its connection records.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/address_map.h"

namespace {

// An IPv4 socket address's first 8 bytes, as the server keys its map.
std::uint64_t AddressKey(std::uint32_t ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(ip);
  std::uint64_t key;
  std::memcpy(&key, &a, sizeof(key));
  return key;
}

class AddressMapTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kSlots = 4096;

  auto KeyOf() const {
    return [this](std::uint32_t slot) { return keys_[slot]; };
  }

  // The record takes its key before the map hears of it, as at accept.
  void Insert(std::uint64_t key, std::uint32_t slot) {
    keys_[slot] = key;
    ASSERT_TRUE(map_.Insert(key, slot, KeyOf()));
    model_[key] = slot;
  }

  // The record keeps its key after the erase, until the slot is reused.
  void Erase(std::uint64_t key) {
    map_.Erase(key, model_.at(key), KeyOf());
    model_.erase(key);
  }

  std::int64_t Find(std::uint64_t key) const { return map_.Find(key, KeyOf()); }

  // Every entry of the model is found at its slot, and each probe is found
  // exactly when the model has it.
  void ExpectSameAsModel(const std::vector<std::uint64_t>& probes = {}) {
    EXPECT_EQ(map_.size(), model_.size());
    for (const auto& [key, slot] : model_) EXPECT_EQ(Find(key), slot) << std::hex << key;
    for (std::uint64_t key : probes) {
      const auto it = model_.find(key);
      EXPECT_EQ(Find(key), it == model_.end() ? -1 : std::int64_t{it->second}) << std::hex << key;
    }
  }

  // A key whose probe starts at `cell` of a 256-cell map, from a fixed
  // walk over loopback ports.
  std::uint64_t KeyStartingAt(std::size_t cell) {
    for (;;) {
      const std::uint64_t key = AddressKey(0x7F000001, next_port_++);
      if ((net::AddressMap::Hash(key) & 255) == cell) return key;
    }
  }

  std::vector<std::uint64_t> keys_ = std::vector<std::uint64_t>(kSlots, 0);
  net::AddressMap map_;
  std::unordered_map<std::uint64_t, std::uint32_t> model_;
  std::uint16_t next_port_ = 1;
};

TEST_F(AddressMapTest, RandomOperationsMatchAModel) {
  // Addresses from a small set, so inserts, erases and misses of the same
  // address keep recurring; the map grows to 4096 cells and is cleared twice.
  std::mt19937 gen(20240611);
  std::vector<std::uint64_t> universe;
  for (std::uint32_t i = 0; i < 3000; ++i) universe.push_back(AddressKey(0x7F000000 + i % 7, 20000 + i));
  std::vector<std::uint32_t> free_slots;
  for (std::uint32_t p = kSlots; p-- > 0;) free_slots.push_back(p);
  std::size_t peak_capacity = 0;
  for (int step = 0; step < 30000; ++step) {
    if (step == 12000 || step == 24000) {
      map_.Clear();
      model_.clear();
      free_slots.clear();
      for (std::uint32_t p = kSlots; p-- > 0;) free_slots.push_back(p);
    }
    const std::uint64_t key = universe[gen() % universe.size()];
    const bool present = model_.count(key) != 0;
    const unsigned op = gen() % 100;
    if (op < 55 && !present) {
      const std::uint32_t slot = free_slots.back();
      free_slots.pop_back();
      ASSERT_NO_FATAL_FAILURE(Insert(key, slot));
    } else if (op >= 55 && op < 95 && present) {
      free_slots.push_back(model_.at(key));
      Erase(key);
    }
    const auto it = model_.find(key);
    ASSERT_EQ(Find(key), it == model_.end() ? -1 : std::int64_t{it->second}) << "step " << step;
    peak_capacity = std::max(peak_capacity, map_.capacity());
    if (step % 1000 == 999) ExpectSameAsModel();
  }
  EXPECT_EQ(peak_capacity, 4096u);  // grown from 256 cells four times, twice over
  ExpectSameAsModel(universe);
}

// Cells at the end of the table whose entries wrapped to its start: whichever
// is erased, every other entry stays reachable and the hole is closed.
TEST_F(AddressMapTest, EraseShiftsBackAcrossTheTableEnd) {
  struct Entry {
    std::size_t start;  // the cell its probe starts at
    std::uint64_t key = 0;
  };
  // Inserted in this order they fill cells 254, 255, 0, 1, 2, 3.
  std::vector<Entry> layout = {{254}, {255}, {255}, {0}, {254}, {1}};
  for (Entry& e : layout) e.key = KeyStartingAt(e.start);
  for (std::size_t erased = 0; erased < layout.size(); ++erased) {
    SCOPED_TRACE("erased entry " + std::to_string(erased));
    map_.Clear();
    model_.clear();
    for (std::uint32_t i = 0; i < layout.size(); ++i) ASSERT_NO_FATAL_FAILURE(Insert(layout[i].key, i));
    ASSERT_EQ(map_.capacity(), 256u);
    Erase(layout[erased].key);
    ExpectSameAsModel({layout[erased].key});
    // A second erase walks the shifted cells.
    const std::size_t other = (erased + 2) % layout.size();
    Erase(layout[other].key);
    ExpectSameAsModel({layout[erased].key, layout[other].key});
  }
}

TEST_F(AddressMapTest, EraseOfAnAbsentEntryChangesNothing) {
  map_.Erase(AddressKey(0x7F000001, 1), 0, KeyOf());  // before the map has any cells
  EXPECT_EQ(map_.size(), 0u);
  const std::uint64_t a = KeyStartingAt(10);
  const std::uint64_t b = KeyStartingAt(10);
  Insert(a, 0);
  Insert(b, 1);
  // An address never inserted, and a slot that is not where the address's probe leads.
  map_.Erase(KeyStartingAt(10), 2, KeyOf());
  map_.Erase(KeyStartingAt(200), 0, KeyOf());
  ExpectSameAsModel();
}

}  // namespace
