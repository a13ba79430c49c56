// The server-choice rule on plain records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "protocol/server_choice.h"

namespace {

// strncpy zero-fills the rest of m_ip after a short text; a text of sixteen or more characters
// would leave no NUL, so longer addresses are built with memcpy instead.
S_ServerTime Entry(const char* ip, std::uint32_t delay) {
  S_ServerTime e{};
  e.delay_ms = delay;
  std::strncpy(e.m_ip, ip, sizeof(e.m_ip));
  return e;
}

// One row of the table. The counts are given apart from the lists because ChooseServer is handed
// both, and ip and total matter only when chosen is true.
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
  // As the reporter's delay this is an ordinary number: 0xFFFFFFFF + 10 wraps to 9 in 32 bits and
  // beats S2's 100 + 100 = 200. As the partner's delay it rules the server out.
  constexpr std::uint32_t kMax = 0xFFFFFFFFu;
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
    // Fresh zeroed records for each row, filled directly so that the rule runs without the
    // scanner.
    S_DevicePair r{}, p{};
    r.iptime.m_server_times = c.reporter;
    r.iptime.m_server_count = c.reporter_count;
    p.iptime.m_server_times = c.partner;
    p.iptime.m_server_count = c.partner_count;
    S_ServerTime best{};
    ASSERT_EQ(ChooseServer(r, p, best), c.chosen) << c.name;
    // When no server is chosen, the content of best is left unchecked.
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
  EXPECT_EQ(best.delay_ms, 3u);
  // Compared as sixteen raw bytes, since a string comparison would run past the unterminated
  // field.
  EXPECT_EQ(std::memcmp(best.m_ip, a.m_ip, 16), 0);
}

}  // namespace
