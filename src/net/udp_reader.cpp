#include "net/udp_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "net/server_common.h"

namespace net::udp {

bool UdpReader::Open(const sockaddr_in& address, std::uint32_t reuse_policy, EnSocketError& error) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // blocking: the reader sleeps in its reads
  if (fd_ < 0) {
    error = SE_SOCKET_CREATE;
    return false;
  }
  int on = 1;
  if (reuse_policy >= 1) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
  if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const int saved = errno;
    CloseFd(fd_);
    errno = saved;
    error = SE_SOCKET_BIND;
    return false;
  }
  error = SE_OK;
  return true;
}

void UdpReader::Close() { CloseFd(fd_); }

bool UdpReader::Start(std::function<void()> loop) {
  try {
    thread_ = std::thread(std::move(loop));
  } catch (...) {
    return false;
  }
  return true;
}

// On a UDP socket shutdown sets the read side shut (the call reports
// ENOTCONN, unconnected as it is) and the blocking read returns nothing.
void UdpReader::ShutDown() {
  if (fd_ >= 0) (void)shutdown(fd_, SHUT_RD);
}

void UdpReader::Join() {
  if (thread_.joinable()) thread_.join();
}

int UdpReader::Read(BufPool& pool, std::uint32_t max) {
  for (int i = 0; i < kReadBatch; ++i) {
    if (bufs_[i] == nullptr) bufs_[i] = cache_.Get(pool);
    iov_[i] = {bufs_[i]->data(), max};
    msgs_[i] = {};
    msgs_[i].msg_hdr.msg_name = &from_[i];
    msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    msgs_[i].msg_hdr.msg_iov = &iov_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
  }
  // Blocks for the first datagram only, then takes what is queued. MSG_TRUNC:
  // each length is the datagram's true length even when the buffer cut it.
  return recvmmsg(fd_, msgs_, kReadBatch, MSG_WAITFORONE | MSG_TRUNC, nullptr);
}

namespace {

// Map lock held: a close clears the id before it takes the address out.
UdpReader::Found FoundAt(const UdpConnTable& table, std::int64_t slot) {
  if (slot < 0) return {nullptr, 0};
  Conn* c = table.At(static_cast<std::uint32_t>(slot));
  return {c, c->id.load()};
}

}  // namespace

void UdpReader::FindBatch(const UdpConnTable& table, int count, Found* found) {
  const auto key_of = table.KeyOfSlot();
  std::lock_guard<SmallMutex> lock(map_mu_);
  for (int i = 0; i < count; ++i) found[i] = FoundAt(table, map_.Find(AddressKey(from_[i]), key_of));
}

UdpReader::Found UdpReader::Find(const UdpConnTable& table, std::uint64_t key) {
  std::lock_guard<SmallMutex> lock(map_mu_);
  return FoundAt(table, map_.Find(key, table.KeyOfSlot()));
}

bool UdpReader::Insert(const UdpConnTable& table, std::uint64_t key, std::uint32_t slot) {
  std::lock_guard<SmallMutex> lock(map_mu_);
  return map_.Insert(key, slot, table.KeyOfSlot());
}

void UdpReader::Erase(const UdpConnTable& table, std::uint64_t key, std::uint32_t slot) {
  std::lock_guard<SmallMutex> lock(map_mu_);
  map_.Erase(key, slot, table.KeyOfSlot());
}

void UdpReader::ClearMap() {
  std::lock_guard<SmallMutex> lock(map_mu_);
  map_.Clear();
}

void UdpReader::ReleaseBuffers(BufPool& pool) {
  for (Buf*& b : bufs_) {
    if (b != nullptr) pool.Put(b);
    b = nullptr;
  }
  cache_.Release(pool);
}

}  // namespace net::udp
