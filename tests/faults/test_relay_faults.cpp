// A relayed stream whose one end goes away in the middle: the one left behind
// is told, is never left paused, and its bytes are scanned for commands again.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "faults_util.h"

using namespace faults;
using testsupport::ServerProcess;
using testsupport::TcpDeviceClient;
using testsupport::WaitUntil;

namespace {

// Everything that arrives until nothing has come for `quiet` (at most `limit` in all).
Bytes ReadUntilSilence(TcpDeviceClient& c, std::chrono::milliseconds quiet, std::chrono::seconds limit = 20s) {
  Bytes all;
  std::uint8_t buf[65536];
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{c.fd(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    ssize_t n = recv(c.fd(), buf, sizeof(buf), 0);
    if (n <= 0) break;
    all.insert(all.end(), buf, buf + n);
  }
  return all;
}

void Reset(TcpDeviceClient& c) {
  linger lg{1, 0};
  setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  c.Close();
}

class TcpRelayFaults : public ::testing::Test {
 protected:
  ServerProcess server;
  std::uint8_t next_mac = 0x20;
  void SetUp() override { ASSERT_TRUE(server.StartOnFreePorts()); }

  // The device left behind is scanned again: a ping is answered. It comes
  // after the megabytes the sender had written when it was held back, which
  // are scanned first: under a sanitizer on a busy machine that takes a while.
  void ExpectScannedAgain(TcpDevice& d) {
    ASSERT_TRUE(d.link.Send(testsupport::IpPingTag()));
    Bytes frame;
    ASSERT_TRUE(d.link.ReadFrame(frame, 40s));
    EXPECT_EQ(frame.size(), 11u) << "the ping packet";
  }
};

TEST_F(TcpRelayFaults, ReceiverLeavesMidStream) {
  struct Case {
    const char* name;
    bool reset;
    bool reads;  // false: it stopped reading long ago, so the sender is held back
  };
  const Case cases[] = {
      {"reading receiver closes", false, true},
      {"reading receiver resets", true, true},
      {"receiver that stopped reading closes", false, false},
      {"receiver that stopped reading resets", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpDevice x(server.tcp_port(), next_mac, static_cast<std::uint8_t>(next_mac + 1));
    TcpDevice y(server.tcp_port(), static_cast<std::uint8_t>(next_mac + 1), next_mac);
    next_mac += 2;
    PairTcp(x, y, true);

    // X streams until told to stop; the stream holds no command.
    constexpr std::size_t kBlock = 64 * 1024;
    std::atomic<std::size_t> written{0};
    std::atomic<bool> stop_writing{false}, writer_done{false};
    std::thread writer([&] {
      for (std::size_t sent = 0; !stop_writing; sent += kBlock) {
        if (!x.link.Send(RelayPattern(kBlock, sent))) break;
        written += kBlock;
      }
      writer_done = true;
    });
    if (c.reads) {
      Bytes got;
      EXPECT_TRUE(y.link.ReadExact(1u << 20, got, 20s));
      EXPECT_TRUE(got == RelayPattern(1u << 20));
    } else {
      // The service holds X back: its writes stop making progress.
      bool stalled = false;
      std::size_t last = written.load();
      for (int i = 0; i < 60 && !stalled; ++i) {
        std::this_thread::sleep_for(500ms);
        stalled = written.load() == last && last > 0;
        last = written.load();
      }
      EXPECT_TRUE(stalled) << written.load() << " bytes written and still going";
    }
    if (c.reset) Reset(y.link); else y.link.Close();
    stop_writing = true;

    // The sender is told, and what it had written (now scanned, no command in
    // it) is read to the end: nobody leaves it paused.
    EXPECT_EQ(x.NextStatus(30s), kDisconnected);
    bool finished = WaitUntil([&] { return writer_done.load(); }, 60s);
    EXPECT_TRUE(finished) << "the writer is still blocked after " << written.load() << " bytes";
    if (!finished) shutdown(x.link.fd(), SHUT_RDWR);
    writer.join();
    ExpectScannedAgain(x);
    EXPECT_TRUE(server.Running());
  }
}

TEST_F(TcpRelayFaults, SenderLeavesMidStream) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "sender resets" : "sender closes");
    TcpDevice x(server.tcp_port(), next_mac, static_cast<std::uint8_t>(next_mac + 1));
    TcpDevice y(server.tcp_port(), static_cast<std::uint8_t>(next_mac + 1), next_mac);
    next_mac += 2;
    PairTcp(x, y, true);
    const Bytes payload = RelayPattern(256 * 1024);
    ASSERT_TRUE(x.link.Send(payload));
    if (reset) Reset(x.link); else x.link.Close();

    // Y gets the relayed bytes (all of them after an orderly close, a prefix
    // after a reset), then, last, the status frame saying its partner left.
    Bytes got = ReadUntilSilence(y.link, 1000ms);
    ASSERT_GE(got.size(), 12u);
    Bytes status(got.end() - 12, got.end());
    got.resize(got.size() - 12);
    EXPECT_EQ(testsupport::ParseStatusFrame(status), kDisconnected);
    if (reset) {
      ASSERT_LE(got.size(), payload.size());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), payload.begin())) << "relayed bytes are a prefix of what was sent";
    } else {
      EXPECT_TRUE(got == payload) << got.size() << " of " << payload.size() << " bytes relayed";
    }
    ExpectScannedAgain(y);
  }
  EXPECT_TRUE(server.Running());
}

TEST(UdpRelayFaults, OneEndLeavesMidStream) {
  ServerProcess server;
  ASSERT_TRUE(server.StartOnFreePorts());
  ASSERT_TRUE(UdpServing(server.udp_port()));
  std::uint8_t next_mac = 0x60;
  for (bool receiver_leaves : {true, false}) {
    SCOPED_TRACE(receiver_leaves ? "receiver leaves" : "sender leaves");
    UdpDevice x(server.udp_port(), next_mac, static_cast<std::uint8_t>(next_mac + 1));
    UdpDevice y(server.udp_port(), static_cast<std::uint8_t>(next_mac + 1), next_mac);
    next_mac += 2;
    PairUdp(x, y, true);
    // One datagram at a time first: each arrives whole.
    std::vector<Bytes> sent;
    for (int i = 0; i < 20; ++i) {
      sent.push_back(RelayPattern(1 + (i * 211) % 1432, static_cast<std::size_t>(i) << 12));
      ASSERT_TRUE(x.link.Send(sent.back()));
      Bytes got;
      ASSERT_TRUE(y.link.Receive(got));
      ASSERT_EQ(got, sent.back());
    }
    // Then a burst, and one end leaves in the middle of it.
    std::thread burst([&] {
      for (int i = 0; i < 200; ++i) x.link.Send(RelayPattern(1200, static_cast<std::size_t>(i) << 12));
    });
    std::this_thread::sleep_for(2ms);
    UdpDevice& leaver = receiver_leaves ? y : x;
    UdpDevice& stays = receiver_leaves ? x : y;
    leaver.Leave();
    burst.join();
    // The one left is told (after whatever relayed datagrams were under way)
    // and its datagrams are scanned again.
    int status = -1;
    Bytes got;
    for (int i = 0; i < 400 && status == -1 && stays.link.Receive(got, 5s); ++i) {
      if (auto s = testsupport::ParseStatusFrame(got)) status = *s;
      else EXPECT_EQ(got.size(), 1200u) << "only relayed datagrams before the status";
    }
    EXPECT_EQ(status, kDisconnected);
    Bytes reply;
    for (int i = 0; i < 400 && stays.link.Receive(reply, 300ms);) ++i;  // late relays, if any
    ASSERT_TRUE(stays.Ask(testsupport::IpPingTag(), reply));
    EXPECT_EQ(reply.size(), 11u) << "the ping packet";
    stays.Leave();
  }
  EXPECT_TRUE(server.Running());
}

}  // namespace
