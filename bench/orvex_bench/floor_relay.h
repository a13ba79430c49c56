// The bench's own minimal relays on loopback: the least work a relay of one
// pair can do on this machine, one thread each, as the floor the service's
// relay figures are held against.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace bench {

// Datagrams per receive and send system call: how full a relay's batches are.
struct BatchCounts {
  std::uint64_t receive_calls = 0, received = 0, send_calls = 0, sent = 0;
  BatchCounts& operator+=(const BatchCounts& o) {
    receive_calls += o.receive_calls;
    received += o.received;
    send_calls += o.send_calls;
    sent += o.sent;
    return *this;
  }
};
struct SyscallBatches {
  std::atomic<std::uint64_t> receive_calls{0}, received{0}, send_calls{0}, sent{0};
  BatchCounts Read() const { return {receive_calls.load(), received.load(), send_calls.load(), sent.load()}; }
};

// UDP: `threads` sockets of one SO_REUSEPORT group on one port, a thread
// each (recvmmsg / sendmmsg batches, each thread sending on its own socket),
// built as the service's readers are. Peers are paired in the order they
// become known (the first two distinct sources, then the next two, ...), and
// every later datagram of one goes to its partner. The datagram that makes a
// peer known is not forwarded. One thread is the floor of a one-thread relay.
class UdpFloorRelay {
 public:
  UdpFloorRelay();
  ~UdpFloorRelay();
  UdpFloorRelay(const UdpFloorRelay&) = delete;
  UdpFloorRelay& operator=(const UdpFloorRelay&) = delete;

  // Binds 127.0.0.1 on an ephemeral port with this SO_RCVBUF per socket and starts the threads.
  bool Start(int receive_buffer, int threads = 1);
  void Stop();   // bounded: the threads notice within 200 ms
  std::uint16_t port() const { return port_; }
  int threads() const;
  int peers() const;
  std::uint64_t relayed() const;
  BatchCounts batches() const;  // its recvmmsg and sendmmsg calls and datagrams so far
  double CpuSeconds() const;  // the relay threads' own CPU time so far

 private:
  struct Reader;
  struct PeerTable;
  void Run(Reader& r);

  std::uint16_t port_ = 0;
  std::vector<std::unique_ptr<Reader>> readers_;
  std::unique_ptr<PeerTable> peers_;
  std::atomic<bool> stop_{false};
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
