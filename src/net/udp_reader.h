// UdpReader: one of the UDP server's reader threads with its socket. Every
// reader's socket is bound to the server's port with SO_REUSEPORT; the kernel
// hashes a remote address to one socket of the group, so one reader reads all
// of a connection's datagrams, in order. The reader keeps its batch buffers,
// a cache of datagram buffers and the address map of the connections it
// accepted: only it inserts, so its lookups need no lock against other
// readers, and the map's lock (uncontended but for a close on another thread)
// is taken once per batch.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <thread>

#include "net/address_map.h"
#include "net/small_mutex.h"
#include "net/socket_types.h"
#include "net/udp_buf_cache.h"
#include "net/udp_conn_table.h"

namespace net::udp {

// Datagrams one recvmmsg reads.
inline constexpr int kReadBatch = 32;

class UdpReader {
 public:
  explicit UdpReader(std::uint8_t index) : index_(index) {}
  ~UdpReader() { Close(); }
  UdpReader(const UdpReader&) = delete;
  UdpReader& operator=(const UdpReader&) = delete;

  // Binds a socket of the port's group (SO_REUSEPORT; SO_REUSEADDR from
  // reuse policy 1 on), blocking for reads. False with `error` set.
  bool Open(const sockaddr_in& address, std::uint32_t reuse_policy, EnSocketError& error);
  void Close();  // once the thread is joined
  int fd() const { return fd_; }
  std::uint8_t index() const { return index_; }

  bool Start(std::function<void()> loop);
  // Wakes the blocking read: it returns nothing from then on.
  void ShutDown();
  void Join();

  // One recvmmsg (blocking for the first datagram); the count, or -1 with errno.
  int Read(BufPool& pool, std::uint32_t max);
  const sockaddr_in& from(int i) const { return from_[i]; }
  bool FromIpv4(int i) const { return msgs_[i].msg_hdr.msg_namelen >= sizeof(sockaddr_in) && from_[i].sin_family == AF_INET; }
  // The true length (MSG_TRUNC), even where the buffer cut it.
  std::size_t length(int i) const { return msgs_[i].msg_len; }
  Buf* buffer(int i) const { return bufs_[i]; }
  // Datagram i's buffer leaves the batch; the next read takes a fresh one.
  Buf* Take(int i) {
    Buf* b = bufs_[i];
    bufs_[i] = nullptr;
    return b;
  }

  // The address map. A connection found comes with the id it had while its
  // address was in the map: a slot reused since (its old connection closed)
  // has another id. FindBatch looks up every datagram of the batch under one
  // hold of the lock.
  struct Found {
    Conn* conn;
    CONNID id;
  };
  void FindBatch(const UdpConnTable& table, int count, Found* found);
  Found Find(const UdpConnTable& table, std::uint64_t key);
  bool Insert(const UdpConnTable& table, std::uint64_t key, std::uint32_t slot);
  void Erase(const UdpConnTable& table, std::uint64_t key, std::uint32_t slot);
  void ClearMap();

  UdpBufCache& cache() { return cache_; }
  void ReleaseBuffers(BufPool& pool);

 private:
  const std::uint8_t index_;
  int fd_ = -1;
  std::thread thread_;

  Buf* bufs_[kReadBatch] = {};
  mmsghdr msgs_[kReadBatch] = {};
  iovec iov_[kReadBatch] = {};
  sockaddr_in from_[kReadBatch] = {};

  SmallMutex map_mu_;
  AddressMap map_;
  UdpBufCache cache_;
};

}  // namespace net::udp
