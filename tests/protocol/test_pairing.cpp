// Pairing search, relay switch and server choice on plain records.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "protocol/pairing.h"

namespace {

// All six bytes of an address get the same value, so one number names a device. Two records match
// when the own and wanted values of one are those of the other, crossed.
void SetMacs(S_DevicePair& r, std::uint8_t own, std::uint8_t wanted) {
  std::memset(r.config.m_mac, own, 6);
  std::memset(r.config.m_pair_mac, wanted, 6);
}

struct Table {
  // A map keeps its elements in place when others are added, so the references that Add returns
  // stay valid for the whole test.
  std::map<CONNID, S_DevicePair> records;
  S_DevicePair& Add(CONNID id, std::uint8_t own, std::uint8_t wanted, std::int64_t clock, bool configured = true) {
    S_DevicePair& r = records[id];
    SetMacs(r, own, wanted);
    r.m_connid = id;
    r.m_accept_clock = clock;
    r.m_configured = configured ? 1 : 0;
    return r;
  }
  S_DevicePair* Lookup(CONNID id) {
    // Uses find because operator[] would create an empty record for an unknown id; the search gets
    // a null pointer instead.
    auto it = records.find(id);
    return it == records.end() ? nullptr : &it->second;
  }
  // The order of the ids is passed on as the test gives it, not sorted here. The last callback
  // runs for each match and only counts.
  S_DevicePair* Search(S_DevicePair& device, const std::vector<CONNID>& newest_first, int* matches = nullptr) {
    return SearchPair(
        device, newest_first, [this](CONNID id) { return Lookup(id); },
        [&](S_DevicePair&) {
          if (matches) ++*matches;
        });
  }
};

TEST(SearchPair, NewestConfiguredMatchWinsAndEveryMatchIsUnpaired) {
  Table t;
  S_DevicePair& x = t.Add(1, 0xAA, 0xBB, 100);
  S_DevicePair& y_old = t.Add(2, 0xBB, 0xAA, 200);
  S_DevicePair& y_new = t.Add(3, 0xBB, 0xAA, 300);
  S_DevicePair& other = t.Add(4, 0xCC, 0xAA, 400);  // wants X, but X does not want it
  // Set so that the test can see the search clear both flags on a match that does not win.
  y_old.m_paired = y_old.m_relay = 1;
  int matches = 0;
  // The device's own id is in the list as well. It does not match itself, because its own address
  // is not the one it wants.
  EXPECT_EQ(t.Search(x, {4, 3, 2, 1}, &matches), &y_new);
  EXPECT_EQ(matches, 2);
  EXPECT_EQ(y_old.m_paired + y_old.m_relay, 0);
  EXPECT_EQ(other.m_paired, 0);
}

TEST(SearchPair, TiesGoToTheFirstMetAndZeroClocksOrUnconfiguredNeverWin) {
  Table t;
  S_DevicePair& x = t.Add(1, 0xAA, 0xBB, 100);
  t.Add(2, 0xBB, 0xAA, 50);
  t.Add(3, 0xBB, 0xAA, 50);
  // Both clocks are 50, so only the order of the list decides: swapping the two ids in the next
  // search swaps the winner.
  EXPECT_EQ(t.Search(x, {3, 2, 1}), t.Lookup(3));
  EXPECT_EQ(t.Search(x, {2, 3, 1}), t.Lookup(2));

  Table u;
  S_DevicePair& d = u.Add(1, 0xAA, 0xBB, 100);
  u.Add(2, 0xBB, 0xAA, 0);
  // Its clock of 500 is the highest, so only the missing configuration keeps it from winning.
  S_DevicePair& unconfigured = u.Add(3, 0xBB, 0xAA, 500, false);
  unconfigured.m_paired = 1;
  EXPECT_EQ(u.Search(d, {3, 2, 1}), nullptr);
  EXPECT_EQ(unconfigured.m_paired, 0) << "a match loses its pairing even when it cannot win";
  EXPECT_EQ(u.Search(d, {}), nullptr);
}

TEST(LinkPairAndRelay, LinkThenSwitchRelayOnlyForAnIntactPair) {
  Table t;
  S_DevicePair& a = t.Add(1, 0xAA, 0xBB, 1);
  S_DevicePair& b = t.Add(2, 0xBB, 0xAA, 2);
  // With false the two records get each other's id but are not marked as paired, which is not
  // enough for relaying.
  LinkPair(a, b, false);
  EXPECT_EQ(a.m_pair_connid, 2u);
  EXPECT_EQ(b.m_pair_connid, 1u);
  EXPECT_FALSE(SwitchRelayOn(&a, 1, &b, 2)) << "linked but not paired";
  LinkPair(a, b, true);
  // b's own id is 2, so the call with 3 stands for a record that has been taken over by another
  // connection.
  EXPECT_FALSE(SwitchRelayOn(&a, 1, &b, 3)) << "record no longer belongs to the id";
  EXPECT_FALSE(SwitchRelayOn(&a, 1, nullptr, 2));
  // None of the refused calls may have switched on even one side.
  EXPECT_EQ(a.m_relay + b.m_relay, 0);
  EXPECT_TRUE(SwitchRelayOn(&a, 1, &b, 2));
  EXPECT_EQ(a.m_relay + b.m_relay, 2);
}

// A text shorter than the field is padded with zeros.
S_ServerTime Entry(const char* ip, std::uint32_t delay) {
  S_ServerTime e{};
  e.delay_ms = delay;
  std::strncpy(e.m_ip, ip, sizeof(e.m_ip));
  return e;
}

// The counts are given apart from the lists because ChooseServer also looks at them. The address
// and total are checked only when a server is expected.
struct Choice {
  const char* name;
  std::vector<S_ServerTime> reporter;
  std::vector<S_ServerTime> partner;
  std::uint16_t reporter_count;
  std::uint16_t partner_count;
  bool chosen;
  const char* ip;
  std::uint32_t total;
};

TEST(ChooseServer, Table) {
  constexpr std::uint32_t kMax = 0xFFFFFFFFu;
  // The delays of both sides are added for each server they share. In the first case S1 costs 30 +
  // 5 = 35 and S2 10 + 40 = 50, so S1 wins. Sums are 32-bit and wrap: 0xFFFFFFFF + 10 becomes 9,
  // which beats 100 + 100.
  const std::vector<Choice> cases = {
      {"smallest sum", {Entry("S1", 30), Entry("S2", 10)}, {Entry("S1", 5), Entry("S2", 40)}, 2, 2, true, "S1", 35},
      {"tie: reporter's order", {Entry("S1", 10), Entry("S2", 20)}, {Entry("S1", 20), Entry("S2", 10)}, 2, 2, true, "S1", 30},
      {"tie, other order", {Entry("S2", 20), Entry("S1", 10)}, {Entry("S1", 20), Entry("S2", 10)}, 2, 2, true, "S2", 30},
      {"partner has not reported", {Entry("a", 10), Entry("b", 20), Entry("c", 30)}, {}, 3, 0, false, "", 0},
      {"three servers", {Entry("a", 30), Entry("b", 5), Entry("c", 40)}, {Entry("a", 10), Entry("b", 20), Entry("c", 30)}, 3, 3, true, "b", 25},
      {"only reporter lists one", {Entry("x", 1), Entry("S1", 10)}, {Entry("S1", 10), Entry("y", 1)}, 2, 2, true, "S1", 20},
      {"no common server", {Entry("x", 1)}, {Entry("y", 1)}, 1, 1, false, "", 0},
      {"nothing reported", {}, {}, 0, 0, false, "", 0},
      {"sum wraps", {Entry("S1", kMax), Entry("S2", 100)}, {Entry("S1", 10), Entry("S2", 100)}, 2, 2, true, "S1", 9},
      {"partner's max means unreported", {Entry("S1", 1)}, {Entry("S1", kMax)}, 1, 1, false, "", 0},
      {"counts differ though overlapping", {Entry("S1", 1)}, {Entry("S1", 1), Entry("S2", 1)}, 1, 2, false, "", 0},
  };
  for (const auto& c : cases) {
    S_DevicePair r{}, p{};
    r.iptime.m_server_times = c.reporter;
    r.iptime.m_server_count = c.reporter_count;
    p.iptime.m_server_times = c.partner;
    p.iptime.m_server_count = c.partner_count;
    S_ServerTime best{};
    // Compared with ASSERT because the checks below read best, which has a meaning only when a
    // server was chosen.
    ASSERT_EQ(ChooseServer(r, p, best), c.chosen) << c.name;
    if (c.chosen) {
      EXPECT_STREQ(best.m_ip, c.ip) << c.name;
      EXPECT_EQ(best.delay_ms, c.total) << c.name;
    }
  }
}

TEST(ChooseServer, AddressesCompareUpToTheFirstNulWithinSixteenBytes) {
  S_DevicePair r{}, p{};
  S_ServerTime a{}, b{};
  std::memcpy(a.m_ip, "1234567890123456", 16);  // no NUL at all
  std::memcpy(b.m_ip, "1234567890123456", 16);
  a.delay_ms = 1;
  b.delay_ms = 2;
  S_ServerTime c = Entry("10.0.0.1", 3);
  S_ServerTime d = Entry("10.0.0.1", 4);
  d.m_ip[12] = 'z';  // after the NUL: ignored
  r.iptime.m_server_times = {a, c};
  p.iptime.m_server_times = {b, d};
  r.iptime.m_server_count = p.iptime.m_server_count = 2;
  S_ServerTime best{};
  ASSERT_TRUE(ChooseServer(r, p, best));
  // The addresses without a NUL match and cost 1 + 2 = 3, against 3 + 4 = 7 for the other pair.
  EXPECT_EQ(best.delay_ms, 3u);
  // Compared as 16 raw bytes, since a string comparison would read past the end of a field without
  // a NUL.
  EXPECT_EQ(std::memcmp(best.m_ip, a.m_ip, 16), 0);
}

}  // namespace
