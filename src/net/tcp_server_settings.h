// The TCP server's settings as set, beside those every server has
// (ServerSettings): kept until the next Start checks and takes them.
#pragma once

#include <cstdint>

#include "net/server_settings.h"
#include "net/tcp_server.h"

namespace net {

// Setters store their value unchecked and without a lock; getters return what was last set, which
// can differ from what a running server uses, since that works from its own copies.
class TcpServerSettings : public ServerSettings<ITcpServer> {
 public:
  void SetNoDelay(bool v) override { no_delay_ = v; }
  void SetAcceptSocketCount(std::uint32_t v) override { accept_count_ = v; }
  void SetSocketBufferSize(std::uint32_t v) override { buffer_size_ = v; }
  void SetSocketListenQueue(std::uint32_t v) override { listen_queue_ = v; }
  void SetKeepAliveTime(std::uint32_t v) override { keepalive_time_ = v; }
  void SetKeepAliveInterval(std::uint32_t v) override { keepalive_interval_ = v; }
  // Both marks arrive in one call because they only make sense as a pair, low < high; a reversed
  // pair is stored as given.
  void SetSendQueueMarks(std::uint32_t high, std::uint32_t low) override {
    high_mark_ = high;
    low_mark_ = low;
  }

  bool IsNoDelay() override { return no_delay_; }
  std::uint32_t GetAcceptSocketCount() override { return accept_count_; }
  std::uint32_t GetSocketBufferSize() override { return buffer_size_; }
  std::uint32_t GetSocketListenQueue() override { return listen_queue_; }
  std::uint32_t GetKeepAliveTime() override { return keepalive_time_; }
  std::uint32_t GetKeepAliveInterval() override { return keepalive_interval_; }

 protected:
  bool no_delay_ = false;
  std::uint32_t accept_count_ = 300;
  // Also the slice length for OnReceive: at 4096, a read of 10000 bytes is delivered as 4096, 4096
  // and 1808.
  std::uint32_t buffer_size_ = 4096;
  std::uint32_t listen_queue_ = 128;
  // Milliseconds, like the interval below: 60 s and 20 s.
  std::uint32_t keepalive_time_ = 60000;
  std::uint32_t keepalive_interval_ = 20000;
  // The gap keeps the state from flipping around one limit: a queue just past 1 MiB must drain
  // about 768 KiB before it counts as low.
  std::uint32_t high_mark_ = 1024 * 1024;
  std::uint32_t low_mark_ = 256 * 1024;
};

}  // namespace net
