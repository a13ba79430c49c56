// The TCP server's send-queue water marks against a peer that does not read:
// every Send that leaves the queue above the high mark is reported, the fall
// below the low mark once, by the connection's owner, and never for a
// connection that closes while high.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "net/tcp_server.h"
#include "support/device_client.h"
#include "support/support.h"

using namespace std::chrono_literals;
using testsupport::Bytes;
using testsupport::TcpDeviceClient;
using testsupport::WaitUntil;

namespace {

// Once the socket takes nothing more, four queued chunks make exactly 256 KiB, which is not above
// the high mark; a fifth makes 320 KiB and is.
constexpr std::uint32_t kHigh = 256 * 1024;
constexpr std::uint32_t kLow = 64 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
// Ends SendUntilHigh after 4096 chunks if no high is ever reported, so a failure shows up as a
// count and not as an endless loop.
constexpr std::size_t kMostSent = 256u * 1024 * 1024;

class MarkListener : public CTcpServerListener {
 public:
  std::atomic<CONNID> accepted{0};
  std::atomic<CONNID> closed{0};
  std::atomic<int> highs{0};
  std::atomic<int> lows{0};
  // Starts true and is only ever cleared, so one report from another thread stays visible to the
  // end of the test.
  std::atomic<bool> high_on_sender{true};  // every high reported on the thread that sent

  EnHandleResult OnAccept(ITcpServer*, CONNID id, UINT_PTR) override {
    accepted = id;
    return HR_OK;
  }
  EnHandleResult OnSendQueueHigh(ITcpServer*, CONNID) override {
    if (std::this_thread::get_id() != sender) high_on_sender = false;
    ++highs;
    return HR_OK;
  }
  EnHandleResult OnSendQueueLow(ITcpServer*, CONNID) override {
    ++lows;
    return HR_OK;
  }
  EnHandleResult OnClose(ITcpServer*, CONNID id, EnSocketOperation, int) override {
    closed = id;
    return HR_OK;
  }

  // Taken when the fixture is constructed, on the same thread that later runs the test body and
  // calls Send.
  std::thread::id sender = std::this_thread::get_id();
};

class TcpWaterMarks : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = HP_Create_TcpServer(&listener_);
    // Set before Start, because Start is what checks the pair and refuses a bad one.
    server_->SetSendQueueMarks(kHigh, kLow);
    port_ = testsupport::FreePort();
    ASSERT_TRUE(server_->Start("127.0.0.1", port_)) << server_->GetLastErrorDesc();
    ASSERT_TRUE(client_.Connect(port_));
    // Connect can return before the server has run OnAccept, and id_ is valid only once that
    // callback has stored it.
    ASSERT_TRUE(WaitUntil([&] { return listener_.accepted.load() != 0; }, 5s));
    id_ = listener_.accepted;
  }
  void TearDown() override {
    server_->Stop();
    HP_Destroy_TcpServer(server_);
  }

  // Sends until the queue is reported high; the bytes sent.
  std::size_t SendUntilHigh() {
    const Bytes chunk(kChunk, 0x5a);
    std::size_t sent = 0;
    // Stops right after the first report because OnSendQueueHigh runs inside Send on this thread.
    // It expects highs to be 0 on entry; otherwise it sends nothing and returns 0.
    while (listener_.highs == 0 && sent < kMostSent) {
      if (!server_->Send(id_, chunk.data(), static_cast<int>(chunk.size()), 0)) break;
      sent += chunk.size();
    }
    return sent;
  }

  MarkListener listener_;
  ITcpServer* server_ = nullptr;
  std::uint16_t port_ = 0;
  TcpDeviceClient client_;
  CONNID id_ = 0;
};

TEST_F(TcpWaterMarks, EverySendAboveTheHighMarkIsReportedAndTheFallBelowTheLowMarkOnce) {
  EXPECT_FALSE(server_->IsSendQueueHigh(id_));
  const std::size_t sent = SendUntilHigh();
  ASSERT_EQ(listener_.highs, 1) << sent << " bytes sent";
  int pending = 0;
  ASSERT_TRUE(server_->GetPendingDataLength(id_, pending));
  EXPECT_GT(pending, static_cast<int>(kHigh));
  EXPECT_TRUE(server_->IsSendQueueHigh(id_));

  // The client has read nothing so far, so these 1000 bytes join a queue already above the mark.
  const Bytes more(1000, 0x5a);
  ASSERT_TRUE(server_->Send(id_, more.data(), static_cast<int>(more.size()), 0));
  EXPECT_EQ(listener_.highs, 2) << "still above the mark: reported again";
  EXPECT_TRUE(listener_.high_on_sender);
  EXPECT_EQ(listener_.lows, 0);

  Bytes got;
  // Reading every byte sent, the extra 1000 included, means the server's queue has drained past
  // the low mark.
  ASSERT_TRUE(client_.ReadExact(sent + more.size(), got, 20s));
  // The client can have the last bytes before the server has called OnSendQueueLow, hence the
  // wait.
  ASSERT_TRUE(WaitUntil([&] { return listener_.lows.load() == 1; }, 5s));
  EXPECT_FALSE(server_->IsSendQueueHigh(id_));

  // Below the marks, sends and drains report nothing.
  ASSERT_TRUE(server_->Send(id_, more.data(), static_cast<int>(more.size()), 0));
  ASSERT_TRUE(client_.ReadExact(more.size(), got));
  EXPECT_EQ(listener_.highs, 2);
  EXPECT_EQ(listener_.lows, 1);
}

TEST_F(TcpWaterMarks, AConnectionClosedWhileHighIsNeverReportedLow) {
  SendUntilHigh();
  ASSERT_EQ(listener_.highs, 1);
  // The client closes without having read anything, so the queue ends with the connection and
  // never drains through the low mark.
  client_.Close();
  ASSERT_TRUE(WaitUntil([&] { return listener_.closed.load() == id_; }, 10s));
  EXPECT_EQ(listener_.lows, 0);
  EXPECT_FALSE(server_->IsSendQueueHigh(id_)) << "a closed connection's queue is not high";
}

TEST(TcpWaterMarkSettings, ALowMarkNotBelowTheHighMarkIsRefused) {
  CTcpServerListener listener;
  // Tries the boundary and one past it: 262144 equals the high mark and 262145 exceeds it. Each
  // value gets a fresh server, so neither result depends on the other.
  for (std::uint32_t low : {kHigh, kHigh + 1}) {
    ITcpServer* server = HP_Create_TcpServer(&listener);
    server->SetSendQueueMarks(kHigh, low);
    EXPECT_FALSE(server->Start("127.0.0.1", testsupport::FreePort())) << "low " << low;
    EXPECT_EQ(server->GetLastError(), SE_INVALID_PARAM);
    HP_Destroy_TcpServer(server);
  }
}

}  // namespace
