// The dump's text, piece by piece, without raising a signal.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "crash/crash.h"

namespace {

// Feeds fixed symbol strings and times to the crash formatters and compares the resulting text
// exactly. Each formatter fills the caller's buffer and returns the length without the terminator;
// strings are built from that count, so a wrong count shows up as a mismatch.
std::string Frame(int index, const char* symbol) {
  char out[4096];
  const std::size_t n = crash_format_frame(index, symbol, out, sizeof(out));
  return std::string(out, n);
}

TEST(CrashReport, FrameLines) {
  struct Case {
    const char* symbol;
    std::string expected;
  };
  // The status is 0 for a demangled name, -2 for a name the demangler rejects, including an empty
  // one, and -4 when the text lacks the expected shape. In the first case "m", "PKh" and "i"
  // become unsigned long, unsigned char const* and int.
  const std::vector<Case> cases = {
      {"./orvex_server(_ZN13CListenerImpl9OnReceiveEP10ITcpServermPKhi+0x1a) [0x55d1]",
       "[Bt3] status(0), ./orvex_server: CListenerImpl::OnReceive(ITcpServer*, unsigned long, unsigned char const*, "
       "int) + 0x1a [0x55d1]\n"},
      // A C name is no mangled name: the demangler says so and the raw name stays.
      {"/lib/libc.so.6(__libc_start_main+0x85) [0x7f05]",
       "[Bt3] status(-2), /lib/libc.so.6: __libc_start_main + 0x85 [0x7f05]\n"},
      {"/lib/libc.so.6(+0x3c050) [0x7f50]", "[Bt3] status(-2), /lib/libc.so.6:  + 0x3c050 [0x7f50]\n"},
      // Without the module(name+offset) shape the text is kept whole.
      {"[0x7f0000001234]", "[Bt3] status(-4), [0x7f0000001234]\n"},
      {"mod(name) [0x1]", "[Bt3] status(-4), mod(name) [0x1]\n"},
      {"a+b(c) [0x1]", "[Bt3] status(-4), a+b(c) [0x1]\n"},
      {"mod(name+0x1", "[Bt3] status(-4), mod(name+0x1\n"},
      {"", "[Bt3] status(-4), \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Frame(3, c.symbol), c.expected) << c.symbol;
}

TEST(CrashReport, WholeReportAndCutToTheBuffer) {
  char* symbols[] = {const_cast<char*>("m(+0x1) [0x2]"), const_cast<char*>("[0x3]")};
  char out[1024];
  const std::size_t n = crash_format_report(11, "Segmentation fault", symbols, 2, out, sizeof(out));
  // test_process.cpp expects the same heading from a real dump, so its wording, spelling and "\r"
  // must change in both places.
  EXPECT_EQ(std::string(out, n),
            "Usage: \n"
            "1: find fuction address(functionaddress)\n"
            "\texample: \"nm -C orvex_server | grep SendDeviceNotify\"\n"
            "2: get coding line(functionaddress + offset)\n"
            "\texample:\"addr2line -e orvex_server 00000000000b4f48\"\r\n\n"
            "Stack Trace: \n"
            "Signal (11), Segmentation fault\n"
            "[Bt0] status(-2), m:  + 0x1 [0x2]\n"
            "[Bt1] status(-4), [0x3]\n"
            "\n");
  // A buffer too small is filled and terminated, never overrun.
  char small[40];
  std::memset(small, 'X', sizeof(small));
  // Only 30 of the 40 bytes are offered: 29 characters plus the terminator at index 29, leaving
  // the 'X' at index 30 untouched.
  const std::size_t cut = crash_format_report(11, "Segmentation fault", symbols, 2, small, 30);
  EXPECT_EQ(cut, 29u);
  EXPECT_EQ(small[29], '\0');
  EXPECT_EQ(small[30], 'X');
}

TEST(CrashReport, StampHasMillisecondsOfTheSecond) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 14;
  t.tm_hour = 14;
  t.tm_min = 5;
  // Lets mktime decide on daylight saving, so the local time survives the round trip.
  t.tm_isdst = -1;
  timeval tv{};
  tv.tv_sec = std::mktime(&t);
  // 42999 microseconds are cut to 42 milliseconds and padded to "042"; rounding would give 043.
  tv.tv_usec = 42999;
  char out[32];
  const std::size_t n = crash_format_stamp(tv, out, sizeof(out));
  EXPECT_EQ(std::string(out, n), "20261214_140500_042");
}

}  // namespace
