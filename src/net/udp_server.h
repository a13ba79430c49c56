// The UDP server: datagrams on one port turned into connections, one per
// remote address (IPv4 address and port). Peers speak three kinds of datagram:
// the zero-length probe (answered with a probe), the 16-byte close
// notification, and data of 1 to the maximum datagram size (1432 by default).
// One connection's datagrams reach OnReceive one at a time, in the order they
// arrived; its OnSend may run beside them. Any thread may call any operation;
// a Send from a thread not the server's own may report OnSend on that thread
// before it returns.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "net/server.h"
#include "net/server_listener.h"
#include "net/socket_types.h"

// The datagram that tells the other side the connection is closed.
inline constexpr BYTE s_szUdpCloseNotify[16] = {0xBE, 0xB6, 0x1F, 0xEB, 0xDA, 0x52, 0x46, 0xBA,
                                                0x92, 0x33, 0x59, 0xDB, 0xBF, 0xE6, 0xC8, 0xE4};

// Only an exact 16-byte match is a close notification; anything else is data.
inline bool IsUdpCloseNotify(const BYTE* data, int length) {
  return length == static_cast<int>(sizeof(s_szUdpCloseNotify)) && data != nullptr &&
         std::memcmp(data, s_szUdpCloseNotify, sizeof(s_szUdpCloseNotify)) == 0;
}

constexpr std::uint32_t kUdpDefaultMaxDatagram = 1432;

class IUdpServer;
using IUdpServerListener = IServerListener<IUdpServer>;
using CUdpServerListener = CServerListener<IUdpServer>;

class IUdpServer : public IServer {
 public:
  // Start reads only after OnPrepareListen; Stop first sends every peer a
  // close notification. Send queues one datagram: EINVAL for a length outside
  // 1 to the maximum datagram size. Disconnect sends the peer one close
  // notification.

  // A thread not the server's own that is about to send many datagrams: what
  // it sends until EndSendBurst leaves together when the burst ends, one
  // sendmmsg per connection, instead of one send each. Bursts do not nest;
  // on the server's own threads they change nothing (sends wait for the
  // callback's end there anyway).
  virtual void BeginSendBurst() = 0;
  virtual void EndSendBurst() = 0;

  // Whole seconds since connection `id` last had a datagram delivered to
  // OnReceive (since its accept before the first), for an idle sweep that
  // asks now and then instead of being told of every datagram. False with
  // EBADSLT for an id that names no open connection.
  virtual bool GetSilentSeconds(CONNID id, std::uint32_t& seconds) = 0;

  virtual void SetDetectAttempts(std::uint32_t attempts) = 0;
  virtual void SetDetectInterval(std::uint32_t milliseconds) = 0;
  virtual void SetMarkSilence(bool mark) = 0;
  virtual void SetMaxDatagramSize(std::uint32_t size) = 0;
  virtual std::uint32_t GetDetectAttempts() = 0;
  virtual std::uint32_t GetDetectInterval() = 0;
  virtual bool IsMarkSilence() = 0;
  virtual std::uint32_t GetMaxDatagramSize() = 0;
};

// A server tied for life to `listener`, which must outlive it.
IUdpServer* HP_Create_UdpServer(IUdpServerListener* listener);
void HP_Destroy_UdpServer(IUdpServer* server);
