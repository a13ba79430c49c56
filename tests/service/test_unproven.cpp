// Connections that have not proven themselves with a valid frame: what they
// are answered over a transport whose source addresses can be forged, and
// when they are closed to make room or for silence.
#include <thread>

#include "service_fixture.h"

namespace servicetest {
namespace {

using Unproven = ServiceTest;
SERVICE_TEST_BOTH_TRANSPORTS(Unproven);

Bytes Repeated(const Bytes& tag, int times) {
  Bytes out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

// A receive packed with one tag is answered once over UDP (as often as asked
// over TCP, whose peers cannot forge their address); a proven device is
// answered every time, up to 32 answers for one datagram.
TEST_P(Unproven, APackedReceiveIsAnsweredOncePerTagOverUdp) {
  Connect(1);
  Deliver(1, testsupport::Concat({Repeated(testsupport::IpListTag(), 50), Repeated(testsupport::IpPingTag(), 50)}));
  const std::size_t expected = transport_.clears_older ? 2 : 100;
  EXPECT_EQ(port_.SentTo(1).size(), expected);
  Connect(2);
  Deliver(2, testsupport::LanippFrame("10.0.0.2", 2));
  port_.ClearRecorded();
  Deliver(2, Repeated(testsupport::IpListTag(), 50));
  // A UDP datagram causes at most 32 answers; TCP bounds the queue instead.
  EXPECT_EQ(port_.SentTo(2).size(), transport_.clears_older ? 32u : 50u);
}

// Answers to unproven sources draw on a budget of bytes per address and per
// /24; a device's start (a list and some pings) is well within it.
TEST_F(UdpService, AnswersToUnprovenSourcesHaveABudgetPerAddressAndPrefix) {
  const std::size_t list = m_server_list_pack.m_bytes.size();
  const auto start = std::chrono::steady_clock::now();
  // What the buckets may have refilled since the start, at `rate` bytes per second.
  auto refill = [&](double rate) {
    return static_cast<std::size_t>(rate * std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()) + 1;
  };
  port_.Open(1, "192.0.2.10");
  service_.OnAccept(port_, 1, 1);
  for (int i = 0; i < 3; ++i) Deliver(1, testsupport::IpPingTag());
  Deliver(1, testsupport::IpListTag());
  EXPECT_EQ(port_.SentTo(1).size(), 4u) << "a device's start";
  for (int i = 0; i < 1000; ++i) Deliver(1, testsupport::IpListTag());
  auto bytes_to = [this](CONNID id) {
    std::size_t n = 0;
    for (const Bytes& b : port_.SentTo(id)) n += b.size();
    return n;
  };
  // The burst, and what the time the test took refilled.
  EXPECT_LE(bytes_to(1), 8192u + refill(4096)) << "the address's burst";
  EXPECT_GE(bytes_to(1), 8192u - list);
  // Other addresses of the same /24 share its budget.
  std::size_t prefix_bytes = bytes_to(1);
  for (CONNID id = 2; id < 40; ++id) {
    port_.Open(id, "192.0.2." + std::to_string(id + 20));
    service_.OnAccept(port_, id, id);
    for (int i = 0; i < 100; ++i) Deliver(id, testsupport::IpListTag());
    prefix_bytes += bytes_to(id);
  }
  EXPECT_LE(prefix_bytes, 32768u + refill(16384)) << "the /24's burst";
  EXPECT_GE(prefix_bytes, 32768u - list);
  // An address elsewhere is answered.
  port_.Open(50, "198.51.100.1");
  service_.OnAccept(port_, 50, 50);
  Deliver(50, testsupport::IpListTag());
  EXPECT_EQ(port_.SentTo(50).size(), 1u);
  for (CONNID id = 1; id < 40; ++id) Close(id);
  Close(50);
}

// With the table nearly full the oldest unproven connections make room;
// devices that proved themselves are never closed, and a connection already
// asked to close is not asked again.
TEST_P(Unproven, TheOldestUnprovenMakeRoom) {
  Configure(1, kMacX, kMacY);  // proven
  for (CONNID id = 2; id <= 10; ++id) Connect(id);
  Configure(11, kMacY, kMacX);  // proven
  port_.ClearRecorded();
  service_.MakeRoom(port_, 11, 11);  // full: one place must be free
  EXPECT_EQ(port_.disconnects(), (std::vector<CONNID>{2}));
  service_.MakeRoom(port_, 11, 11);  // 2 is on its way out
  EXPECT_EQ(port_.disconnects(), (std::vector<CONNID>{2}));
  Close(2);
  service_.MakeRoom(port_, 11, 11);
  EXPECT_EQ(port_.disconnects(), (std::vector<CONNID>{2, 3}));
  // Far over: every unproven one goes but the newest (the one just accepted), no proven one.
  service_.MakeRoom(port_, 200, 11);
  EXPECT_EQ(port_.disconnects(), (std::vector<CONNID>{2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_P(Unproven, SilentUnprovenConnectionsAreClosed) {
  service_.SetUnprovenSilence(std::chrono::milliseconds(0));
  Connect(1);
  Configure(2, kMacX, kMacY);
  Connect(3);
  Deliver(3, testsupport::LanippFrame("10.0.0.3", 3));  // proven by a valid frame
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  port_.ClearRecorded();
  service_.CloseSilentUnproven(port_);
  EXPECT_EQ(port_.disconnects(), (std::vector<CONNID>{1}));
}

}  // namespace
}  // namespace servicetest
