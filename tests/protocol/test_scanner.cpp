// The command scanner, checked case by case and against a literal
// byte-shifting model (reference_scanner.h) on random streams split anywhere.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "log/log.h"
#include "protocol/cipher.h"
#include "protocol/scanner.h"
#include "reference_scanner.h"
#include "support/device_frames.h"
#include "support/support.h"

namespace {

using testsupport::Bytes;
using testsupport::Mac;
using Commands = std::vector<E_DeviceCommand>;

const Mac kMacX = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
const Mac kMacY = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};

// A record with a handler that obeys the callback contract and notes each command.
struct Device {
  explicit Device(std::uint16_t n = 5) : record(NewDevicePair(n), &FreeDevicePair) {}
  std::unique_ptr<S_DevicePair, void (*)(S_DevicePair*)> record;
  Commands raised;
  void Feed(const Bytes& bytes) { Feed(bytes.data(), bytes.size()); }
  void Feed(const std::uint8_t* data, std::size_t n) {
    S_DevicePair* r = record.get();
    PaserCommands(r, data, static_cast<int>(n), [this, r](E_DeviceCommand c) {
      ResetScannerWindows(r);
      raised.push_back(c);
    });
  }
  void FeedByteByByte(const Bytes& bytes) {
    for (auto b : bytes) Feed(&b, 1);
  }
};

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes RandomBytes(std::size_t n, std::mt19937& gen) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

std::vector<testsupport::DelayEntry> Entries(int n) {
  std::vector<testsupport::DelayEntry> e;
  for (int i = 0; i < n; ++i) e.push_back({static_cast<std::uint32_t>(10 * i + 7), "203.0.113." + std::to_string(i + 1)});
  return e;
}

TEST(Scanner, EachFrameKindIsRecognised) {
  struct Case {
    const char* name;
    Bytes bytes;
    E_DeviceCommand command;
  };
  const Case cases[] = {
      {"config", testsupport::ConfigFrame(kMacX, kMacY, true, "RWVO"), cmdConfig},
      {"lanipp", testsupport::LanippFrame("192.168.1.20", 5000), cmdLocalIPPort},
      {"iptime", testsupport::IpTimeFrame(Entries(5)), cmdIpTime},
      {"iplist", testsupport::IpListTag(), cmdIpList},
      {"ipping", testsupport::IpPingTag(), cmdIpPing},
      {"ipport", testsupport::IpPortTag(), cmdIPPort},
      {"bridge", testsupport::BridgeTag(), cmdRelay},
  };
  for (const auto& c : cases) {
    Device d(5);
    d.Feed(c.bytes);
    EXPECT_EQ(d.raised, Commands{c.command}) << c.name;
    EXPECT_EQ(d.record->m_config_fill + d.record->m_lanipp_fill + d.record->m_tag_fill + d.record->m_iptime_fill, 0u)
        << c.name;
  }
}

TEST(Scanner, ConfigAndLanippCopiesAreTheDecipheredFrames) {
  Device d;
  d.Feed(testsupport::Concat({testsupport::ConfigFrame(kMacX, kMacY, true, "RWVO"),
                              testsupport::LanippFrame("192.168.1.20", 5000)}));
  EXPECT_EQ(d.raised, (Commands{cmdConfig, cmdLocalIPPort}));
  const S_DevicePair& r = *d.record;
  EXPECT_EQ(std::memcmp(r.config.m_tag, "config:", 7), 0);
  EXPECT_EQ(ToMacString(r.config.m_mac, 6), "0A:1B:2C:3D:4E:5F");
  EXPECT_EQ(ToMacString(r.config.m_pair_mac, 6), "10:20:30:40:50:60");
  EXPECT_EQ(r.config.m_need_reconfig, 1);
  EXPECT_EQ(std::memcmp(r.config.m_device_kind, "RWVO", 4), 0);
  EXPECT_STREQ(r.lanipp.m_local_ip, "192.168.1.20");
  EXPECT_EQ(static_cast<int>(r.lanipp.m_local_port), 5000);  // a copy: the field is packed
}

TEST(Scanner, LengthZeroOrLessDoesNothing) {
  Device d;
  Bytes tag = testsupport::IpPingTag();
  PaserCommands(d.record.get(), tag.data(), 0, [&](E_DeviceCommand c) { d.raised.push_back(c); });
  PaserCommands(d.record.get(), tag.data(), -7, [&](E_DeviceCommand c) { d.raised.push_back(c); });
  PaserCommands(d.record.get(), nullptr, 7, [&](E_DeviceCommand c) { d.raised.push_back(c); });
  EXPECT_TRUE(d.raised.empty());
  EXPECT_EQ(d.record->m_tag_fill, 0u);
}

// Every frame kind, and a stream of several, delivered in two pieces split at
// every offset and one byte per call: same commands and same record.
TEST(Scanner, EverySplitEqualsWhole) {
  const Bytes streams[] = {
      testsupport::ConfigFrame(kMacX, kMacY),
      testsupport::LanippFrame("10.1.2.3", 4242),
      testsupport::IpTimeFrame(Entries(5)),
      testsupport::Concat({Text("junk"), testsupport::IpPingTag(), testsupport::ConfigFrame(kMacY, kMacX),
                           testsupport::IpTimeFrame(Entries(5)), testsupport::IpPortTag()}),
  };
  for (const auto& stream : streams) {
    Device whole;
    whole.Feed(stream);
    ASSERT_FALSE(whole.raised.empty());
    for (std::size_t split = 0; split <= stream.size(); ++split) {
      Device d;
      d.Feed(stream.data(), split);
      d.Feed(stream.data() + split, stream.size() - split);
      EXPECT_EQ(d.raised, whole.raised) << "split at " << split;
      EXPECT_EQ(std::memcmp(&d.record->config, &whole.record->config, 30), 0);
      EXPECT_EQ(std::memcmp(&d.record->lanipp, &whole.record->lanipp, 31), 0);
      EXPECT_EQ(d.record->iptime.m_server_times.size(), whole.record->iptime.m_server_times.size());
    }
    Device bytewise;
    bytewise.FeedByteByByte(stream);
    EXPECT_EQ(bytewise.raised, whole.raised);
    EXPECT_EQ(std::memcmp(&bytewise.record->config, &whole.record->config, 30), 0);
  }
}

TEST(Scanner, GarbageBeforeAFrameAndRecognitionOnItsLastByte) {
  std::mt19937 gen(42);
  const Bytes frames[] = {testsupport::ConfigFrame(kMacX, kMacY), testsupport::LanippFrame("1.2.3.4", 1),
                          testsupport::IpTimeFrame(Entries(5)), testsupport::IpListTag()};
  for (const auto& frame : frames) {
    for (std::size_t garbage : {1u, 6u, 7u, 29u, 30u, 31u, 64u, 500u}) {
      Device d;
      Bytes stream = testsupport::Concat({RandomBytes(garbage, gen), frame});
      d.Feed(stream.data(), stream.size() - 1);
      EXPECT_TRUE(d.raised.empty()) << garbage;
      d.Feed(stream.data() + stream.size() - 1, 1);
      EXPECT_EQ(d.raised.size(), 1u) << garbage;
    }
  }
}

TEST(Scanner, TwoBareTagsBackToBack) {
  Device d;
  d.Feed(testsupport::Concat({testsupport::IpPingTag(), testsupport::IpListTag()}));
  EXPECT_EQ(d.raised, (Commands{cmdIpPing, cmdIpList}));
  Device same;
  same.Feed(testsupport::Concat({testsupport::IpPortTag(), testsupport::IpPortTag(), testsupport::BridgeTag()}));
  EXPECT_EQ(same.raised, (Commands{cmdIPPort, cmdIPPort, cmdRelay}));
}

TEST(Scanner, LongerFramesTagsAreNotBareTags) {
  Device d;
  d.Feed(Text("config:lanipp:iptime:ipPING:iplist"));
  EXPECT_TRUE(d.raised.empty());
  d.Feed(Text("xxipport:yy"));  // seven bytes equal to "ipport:" anywhere
  EXPECT_EQ(d.raised, Commands{cmdIPPort});
}

// A genuine "config:" frame whose enciphered bytes contain "ipport:" (chosen
// through the cipher): the tag raises cmdIPPort mid-frame, the handler resets
// every window, so the config frame itself is never seen whole.
TEST(Scanner, TagEmbeddedInALongerFrame) {
  const std::uint32_t key = deployment::FrameKey();
  Bytes f(30, 0);
  std::memcpy(f.data(), "config:", 7);
  // Ciphertext of bytes 7..26 chosen, with "ipport:" at 11..17.
  const char* chosen = "\x01\x02\x03\x04ipport:\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d";
  std::memcpy(f.data() + 7, chosen, 20);
  orvex_decrypt(f.data() + 7, 20, key);  // the plain bytes that encipher to them
  f[27] = 0x33;
  const std::uint16_t crc = crc16(f.data(), 28);
  f[28] = static_cast<std::uint8_t>(crc);
  f[29] = static_cast<std::uint8_t>(crc >> 8);
  orvex_encrypt(f.data() + 7, 23, key);
  ASSERT_EQ(std::memcmp(f.data() + 11, "ipport:", 7), 0);
  Device d;
  d.Feed(f);
  EXPECT_EQ(d.raised, Commands{cmdIPPort});
  // The same plain frame enciphered normally but without the tag is recognised.
  reference::Scanner m(5);
  m.Feed(f.data(), f.size());
  EXPECT_EQ(m.raised, d.raised);
}

TEST(Scanner, AlteredLastByteIsDroppedAndPreviousCopyKept) {
  struct Case {
    const char* name;
    Bytes good, second;
    std::size_t size;
  };
  const Case cases[] = {
      {"config", testsupport::ConfigFrame(kMacX, kMacY), testsupport::ConfigFrame(kMacY, kMacX), 30},
      {"lanipp", testsupport::LanippFrame("10.0.0.1", 1), testsupport::LanippFrame("10.0.0.2", 2), 31},
  };
  for (const auto& c : cases) {
    for (std::size_t at : {c.size - 1, c.size - 2, std::size_t{7}, std::size_t{12}}) {
      Device d;
      d.Feed(c.good);
      ASSERT_EQ(d.raised.size(), 1u);
      S_DevicePair before = *d.record;
      Bytes bad = c.second;
      bad[at] ^= 0x01;
      d.Feed(bad);
      EXPECT_EQ(d.raised.size(), 1u) << c.name << " altered at " << at;
      EXPECT_EQ(std::memcmp(&d.record->config, &before.config, 30), 0) << c.name;
      EXPECT_EQ(std::memcmp(&d.record->lanipp, &before.lanipp, 31), 0) << c.name;
      // The genuine frame still goes through afterwards.
      d.Feed(c.second);
      EXPECT_EQ(d.raised.size(), 2u) << c.name;
    }
  }
}

// A genuine "config:" frame that begins inside the bytes 7..28 a
// failed "config:" match deciphered is not recognised; one that begins at 29
// or later is.
TEST(Scanner, FailedMatchDeciphersTheWindowInPlace) {
  const Bytes genuine = testsupport::ConfigFrame(kMacX, kMacY);
  for (std::size_t start = 7; start <= 31; ++start) {
    Bytes stream = Text("config:");
    for (std::size_t i = 7; i < start; ++i) stream.push_back(static_cast<std::uint8_t>(0x40 + i));
    stream.insert(stream.end(), genuine.begin(), genuine.end());
    Device d;
    d.Feed(stream);
    reference::Scanner m(5);
    m.Feed(stream.data(), stream.size());
    EXPECT_EQ(d.raised, m.raised) << start;
    if (start <= 28) {
      EXPECT_TRUE(d.raised.empty()) << "frame starting at " << start;
    } else {
      EXPECT_EQ(d.raised, Commands{cmdConfig}) << "frame starting at " << start;
    }
    // The same frame without the false start is recognised.
    Device clean;
    clean.Feed(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(start), stream.end()));
    EXPECT_EQ(clean.raised, Commands{cmdConfig});
  }
}

TEST(Scanner, IpTimeWithNoServers) {
  Device d(0);
  Bytes f = testsupport::IpTimeFrame({});
  ASSERT_EQ(f.size(), 11u);
  d.Feed(f);
  EXPECT_EQ(d.raised, Commands{cmdIpTime});
  EXPECT_EQ(d.record->iptime.m_server_count, 0);
  EXPECT_TRUE(d.record->iptime.m_server_times.empty());
  EXPECT_EQ(std::memcmp(d.record->iptime.m_tag, "iptime:", 7), 0);
}

TEST(Scanner, IpTimeWithNEntriesInFrameOrder) {
  for (std::uint16_t n : {1, 5, 39}) {
    Device d(n);
    auto entries = Entries(n);
    entries[0].ip = "0123456789abcdef";  // a full 16-byte text, no NUL
    d.Feed(testsupport::IpTimeFrame(entries));
    ASSERT_EQ(d.raised, Commands{cmdIpTime}) << n;
    const S_IpTime& t = d.record->iptime;
    EXPECT_EQ(t.m_server_count, n);
    ASSERT_EQ(t.m_server_times.size(), n);
    for (std::uint16_t i = 0; i < n; ++i) {
      EXPECT_EQ(t.m_server_times[i].delay_ms, entries[i].delay_ms);
      EXPECT_EQ(std::string(t.m_server_times[i].m_ip, strnlen(t.m_server_times[i].m_ip, 16)), entries[i].ip);
    }
    EXPECT_EQ(d.record->m_iptime_window.size(), 20u * n + 11);
  }
}

TEST(Scanner, IpTimeWithOneEntryAlteredEmptiesTheReport) {
  for (std::size_t at : {9u, 12u, 30u, 50u, 108u, 109u}) {
    Device d(5);
    d.Feed(testsupport::IpTimeFrame(Entries(5)));
    ASSERT_EQ(d.record->iptime.m_server_times.size(), 5u);
    Bytes bad = testsupport::IpTimeFrame(Entries(5));
    bad[at] ^= 0x20;
    d.Feed(bad);
    EXPECT_EQ(d.raised, Commands{cmdIpTime}) << at;
    EXPECT_EQ(d.record->iptime.m_server_count, 0) << at;
    EXPECT_TRUE(d.record->iptime.m_server_times.empty()) << at;
    // Fill count kept, window consumed (all zeros for n = N).
    EXPECT_EQ(d.record->m_iptime_fill, 111u);
    const std::uint8_t* w = d.record->m_iptime_window.view();
    EXPECT_TRUE(std::all_of(w, w + 111, [](std::uint8_t b) { return b == 0; })) << at;
  }
}

// n > N: the n entries and the checksum do not fit in the window; nothing is
// read past it (ASan run), the frame fails its checksum, the window is consumed.
TEST(Scanner, IpTimeAnnouncingMoreEntriesThanFit) {
  for (std::uint16_t n_servers : {0, 1, 5}) {
    for (std::uint32_t announced : {n_servers + 1u, n_servers + 7u, 65535u}) {
      Device d(n_servers);
      Bytes f = testsupport::IpTimeFrameAnnouncing(static_cast<std::uint16_t>(announced), Entries(n_servers));
      d.Feed(f);
      EXPECT_TRUE(d.raised.empty()) << n_servers << " " << announced;
      EXPECT_EQ(d.record->iptime.m_server_count, 0);
      EXPECT_TRUE(d.record->iptime.m_server_times.empty());
      reference::Scanner m(n_servers);
      m.Feed(f.data(), f.size());
      EXPECT_STREQ(reference::Compare(*d.record, m), "");
      // The scanner goes on working.
      d.Feed(testsupport::IpTimeFrame(Entries(n_servers)));
      EXPECT_EQ(d.raised, Commands{cmdIpTime});
    }
  }
}

// n < N: the checksum is read after the n-th entry; the bytes after it stay
// in the window, moved to the front with zeros behind them.
TEST(Scanner, IpTimeAnnouncingFewerEntriesKeepsTheRestInTheWindow) {
  Device d(5);
  Bytes f = testsupport::IpTimeFrameAnnouncing(2, Entries(5));
  d.Feed(f);
  EXPECT_TRUE(d.raised.empty());
  reference::Scanner m(5);
  m.Feed(f.data(), f.size());
  EXPECT_STREQ(reference::Compare(*d.record, m), "");
  EXPECT_EQ(d.record->m_iptime_fill, 111u);
  const std::uint8_t* w = d.record->m_iptime_window.view();
  // 111 - (9 + 40 + 2) = 60 bytes kept, then zeros.
  EXPECT_TRUE(std::all_of(w + 60, w + 111, [](std::uint8_t b) { return b == 0; }));
  EXPECT_FALSE(std::all_of(w, w + 60, [](std::uint8_t b) { return b == 0; }));
}

// Random streams of frames, damaged frames, tags and garbage, cut into random
// pieces: the record matches the literal model after every piece.
TEST(Scanner, MatchesTheLiteralModelOnRandomStreams) {
  std::mt19937 gen(7);
  for (std::uint16_t n_servers : {0, 1, 5, 39}) {
    for (int round = 0; round < 40; ++round) {
      Bytes stream;
      for (int part = 0; part < 30; ++part) {
        Bytes piece;
        switch (gen() % 9) {
          case 0: piece = testsupport::ConfigFrame(kMacX, kMacY, gen() % 2, "RWVO"); break;
          case 1: piece = testsupport::LanippFrame("192.168.0." + std::to_string(gen() % 255), gen() % 65536); break;
          case 2: piece = testsupport::IpTimeFrame(Entries(n_servers)); break;
          case 3: piece = testsupport::IpTimeFrameAnnouncing(static_cast<std::uint16_t>(gen() % (n_servers + 3)), Entries(n_servers)); break;
          case 4: piece = testsupport::IpPingTag(); break;
          case 5: piece = testsupport::BridgeTag(); break;
          case 6: piece = Text(gen() % 2 ? "config:" : "iptime:"); break;
          case 7: piece = RandomBytes(gen() % 40, gen); break;
          default: {
            piece = testsupport::ConfigFrame(kMacY, kMacX);
            piece[gen() % piece.size()] ^= static_cast<std::uint8_t>(1 + gen() % 255);
          }
        }
        // Sometimes cut a piece short so that frames overlap.
        if (gen() % 5 == 0 && !piece.empty()) piece.resize(gen() % piece.size());
        stream.insert(stream.end(), piece.begin(), piece.end());
      }
      Device d(n_servers);
      reference::Scanner m(n_servers);
      std::size_t pos = 0;
      while (pos < stream.size()) {
        std::size_t len = std::min<std::size_t>(stream.size() - pos, gen() % 4 == 0 ? 1 : gen() % 200);
        d.Feed(stream.data() + pos, len);
        m.Feed(stream.data() + pos, len);
        pos += len;
        ASSERT_STREQ(reference::Compare(*d.record, m), "") << "N " << n_servers << " round " << round << " at " << pos;
        ASSERT_EQ(d.raised, m.raised);
      }
    }
  }
}

// A handler that breaks the contract (does not reset the windows) cannot make
// the scanner misbehave: no crash, fill counts stay within capacity.
TEST(Scanner, HandlerThatDoesNotResetStaysWithinBounds) {
  S_DevicePair* r = NewDevicePair(3);
  int calls = 0;
  Bytes stream = testsupport::Concat({testsupport::IpTimeFrame(Entries(3)), testsupport::IpPingTag(),
                                      testsupport::IpPingTag(), testsupport::ConfigFrame(kMacX, kMacY)});
  PaserCommands(r, stream.data(), static_cast<int>(stream.size()),
                [&](E_DeviceCommand) { ++calls; });
  EXPECT_GE(calls, 3);
  EXPECT_LE(r->m_config_fill, 30u);
  EXPECT_LE(r->m_lanipp_fill, 31u);
  EXPECT_LE(r->m_tag_fill, 7u);
  EXPECT_LE(r->m_iptime_fill, r->m_iptime_window.size());
  FreeDevicePair(r);
}

// What the scanner tells its handler besides commands: each failed checksum
// by frame, and every copy of a checked frame into the record bracketed by
// the two copy hooks (where a caller takes the lock partners read under).
TEST(Scanner, HandlerHearsChecksumFailuresAndFrameCopies) {
  struct Recorder final : ScanHandler {
    S_DevicePair* r = nullptr;
    std::string events;
    bool copying = false;
    void OnCommand(E_DeviceCommand c) override {
      EXPECT_FALSE(copying) << "commands run after the copy";
      ResetScannerWindows(r);
      events += "c" + std::to_string(static_cast<int>(c));
    }
    void OnChecksumFailure(E_CheckedFrame f) override { events += "f" + std::to_string(static_cast<int>(f)); }
    void BeforeFrameCopy() override {
      EXPECT_FALSE(copying);
      copying = true;
      events += "[";
    }
    void AfterFrameCopy() override {
      copying = false;
      events += "]";
    }
  } h;
  Device d(2);
  h.r = d.record.get();
  auto broken = [](Bytes frame, std::size_t at) {
    frame[at] ^= 1;
    return frame;
  };
  const Bytes stream = testsupport::Concat({
      broken(testsupport::ConfigFrame(kMacX, kMacY), 29), testsupport::ConfigFrame(kMacX, kMacY),
      broken(testsupport::LanippFrame("10.0.0.1", 1), 30), testsupport::LanippFrame("10.0.0.1", 1),
      broken(testsupport::IpTimeFrame(Entries(2)), 12), testsupport::IpTimeFrame(Entries(2)), testsupport::IpPingTag()});
  ScanCommands(h.r, stream.data(), static_cast<int>(stream.size()), h);
  // A failed "iptime:" report is emptied under the copy hooks too: partners read it.
  EXPECT_EQ(h.events, "f0[]c4f1[]c7[]f2[]c3c2");
  EXPECT_FALSE(h.copying);
}

// The log lines: one per delay entry (text a device sent is escaped) and the
// checksum error of a delay report.
TEST(ScannerLog, DelayEntriesAndChecksumError) {
  testsupport::TempDir dir;
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  initial_log();  // the file may be opened at the first record: stay in `dir` until the end
  const bool was = log_enabled();
  log_set_enabled(true);

  auto entries = Entries(2);
  entries[1].ip = "evil\nline";
  Device tcp(2);
  tcp.Feed(testsupport::Concat({testsupport::ConfigFrame(kMacX, kMacY), testsupport::IpTimeFrame(entries),
                                testsupport::IpPingTag()}));
  Bytes bad = testsupport::IpTimeFrame(entries);
  bad[10] ^= 1;
  tcp.Feed(bad);
  std::string log = testsupport::ReadFile(dir.file("logs/orvex_server.log"));
  EXPECT_EQ(testsupport::CountLines(log, "[0A:1B:2C:3D:4E:5F]->203.0.113.1 : 7 ms"), 1);
  EXPECT_EQ(testsupport::CountLines(log, "[0A:1B:2C:3D:4E:5F]->evil\\x0Aline : 17 ms"), 1);
  EXPECT_EQ(testsupport::CountLines(log, "error:ip time package crc error..."), 1);
  EXPECT_EQ(testsupport::CountLines(log, "\nline"), 0);
  log_set_enabled(was);
  ASSERT_EQ(chdir(old_cwd), 0);
}

}  // namespace
