// The bench's own minimal relays on loopback: the least work a relay of one
// pair can do on this machine, one thread each, as the floor the service's
// relay figures are held against.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace bench {

// One UDP socket: the first two distinct source addresses are the peers, and
// every later datagram of one goes to the other (recvmmsg / sendmmsg batches).
// The datagram that makes a peer known is not forwarded.
class UdpFloorRelay {
 public:
  UdpFloorRelay() = default;
  ~UdpFloorRelay() { Stop(); }
  UdpFloorRelay(const UdpFloorRelay&) = delete;
  UdpFloorRelay& operator=(const UdpFloorRelay&) = delete;

  // Binds 127.0.0.1 on an ephemeral port with this SO_RCVBUF and starts the thread.
  bool Start(int receive_buffer);
  void Stop();   // bounded: the thread notices within 200 ms
  std::uint16_t port() const { return port_; }
  int peers() const { return peers_.load(); }
  std::uint64_t relayed() const { return relayed_.load(); }
  double CpuSeconds() const;  // the relay thread's own CPU time so far

 private:
  void Run();

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  pthread_t handle_{};
  std::atomic<bool> stop_{false};
  std::atomic<int> peers_{0};
  std::atomic<std::uint64_t> relayed_{0};
  std::atomic<double> cpu_at_exit_{0};
};

// A TCP listener that accepts two connections and copies bytes both ways
// through a 64 KiB buffer per direction, reading no more from one side while
// the other side's send would block.
class TcpFloorRelay {
 public:
  TcpFloorRelay() = default;
  ~TcpFloorRelay() { Stop(); }
  TcpFloorRelay(const TcpFloorRelay&) = delete;
  TcpFloorRelay& operator=(const TcpFloorRelay&) = delete;

  bool Start();  // listens on 127.0.0.1, ephemeral port, and starts the thread
  void Stop();   // bounded: the thread notices within 100 ms
  std::uint16_t port() const { return port_; }
  std::uint64_t relayed_bytes() const { return relayed_bytes_.load(); }
  double CpuSeconds() const;

 private:
  void Run();

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  pthread_t handle_{};
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> relayed_bytes_{0};
  std::atomic<double> cpu_at_exit_{0};
};

}  // namespace bench
