// The UDP server: datagrams on one port turned into connections, one per
// remote address (IPv4 address and port). Peers speak three kinds of datagram:
// the zero-length probe (answered with a probe), the 16-byte close
// notification, and data of 1 to the maximum datagram size (1432 by default).
// Callbacks of one connection may overlap: two workers can deliver two
// datagrams of the same connection at once. Any thread may call any operation.
#pragma once

#include <cstdint>
#include <cstring>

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

class IUdpServerListener {
 public:
  virtual EnHandleResult OnHandShake(IUdpServer* sender, CONNID id) = 0;
  virtual EnHandleResult OnSend(IUdpServer* sender, CONNID id, const BYTE* data, int length) = 0;
  virtual EnHandleResult OnReceive(IUdpServer* sender, CONNID id, const BYTE* data, int length) = 0;
  virtual EnHandleResult OnReceive(IUdpServer* sender, CONNID id, int length) = 0;
  virtual EnHandleResult OnClose(IUdpServer* sender, CONNID id, EnSocketOperation operation,
                                 int error_code) = 0;
  virtual ~IUdpServerListener() = default;
  virtual EnHandleResult OnShutdown(IUdpServer* sender) = 0;
  virtual EnHandleResult OnPrepareListen(IUdpServer* sender, SOCKET socket) = 0;
  virtual EnHandleResult OnAccept(IUdpServer* sender, CONNID id, UINT_PTR client) = 0;
};

// Every handler answers HR_IGNORE unless a service overrides it.
class CUdpServerListener : public IUdpServerListener {
 public:
  EnHandleResult OnHandShake(IUdpServer*, CONNID) override { return HR_IGNORE; }
  EnHandleResult OnSend(IUdpServer*, CONNID, const BYTE*, int) override { return HR_IGNORE; }
  EnHandleResult OnReceive(IUdpServer*, CONNID, const BYTE*, int) override { return HR_IGNORE; }
  EnHandleResult OnReceive(IUdpServer*, CONNID, int) override { return HR_IGNORE; }
  EnHandleResult OnClose(IUdpServer*, CONNID, EnSocketOperation, int) override { return HR_IGNORE; }
  EnHandleResult OnShutdown(IUdpServer*) override { return HR_IGNORE; }
  EnHandleResult OnPrepareListen(IUdpServer*, SOCKET) override { return HR_IGNORE; }
  EnHandleResult OnAccept(IUdpServer*, CONNID, UINT_PTR) override { return HR_IGNORE; }
};

class IUdpServer {
 public:
  virtual ~IUdpServer() = default;

  // Binds, calls OnPrepareListen, starts the workers and begins reading.
  // False on failure; GetLastErrorDesc says why.
  virtual bool Start(const char* address, USHORT port) = 0;
  // Notifies every peer, closes every connection (each gets OnClose), joins the
  // workers, calls OnShutdown on the calling thread and wakes Wait. Callable
  // from any thread; from one of this server's own workers the stop runs on a
  // helper thread, which then also calls OnShutdown.
  virtual bool Stop() = 0;
  virtual bool Wait(std::uint32_t milliseconds = INFINITE_WAIT) = 0;

  // Queues one datagram of length bytes from data + offset; datagrams of one
  // connection leave in call order. False with EINVAL for a length outside 1 to
  // the maximum datagram size, EBADSLT when the id names no open connection.
  virtual bool Send(CONNID id, const BYTE* data, int length, int offset = 0) = 0;
  // Queues the close: the peer gets one close notification, OnClose(SO_OP_CLOSE, 0) follows.
  virtual bool Disconnect(CONNID id, bool force = true) = 0;
  virtual bool IsConnected(CONNID id) = 0;
  // Extra and remote address stay readable until OnClose has returned.
  virtual bool SetConnectionExtra(CONNID id, void* extra) = 0;
  virtual bool GetConnectionExtra(CONNID id, void** extra) = 0;
  // Dotted address into address (length in: its size, out: the text's size with NUL), host-order port.
  virtual bool GetRemoteAddress(CONNID id, char* address, int& length, USHORT& port) = 0;
  // Connections in the table, including one inside its OnAccept or OnClose.
  virtual std::uint32_t GetConnectionCount() = 0;

  virtual bool HasStarted() = 0;
  virtual EnServiceState GetState() = 0;
  virtual EnSocketError GetLastError() = 0;
  virtual const char* GetLastErrorDesc() = 0;

  virtual void SetDetectAttempts(std::uint32_t attempts) = 0;
  virtual void SetDetectInterval(std::uint32_t milliseconds) = 0;
  virtual void SetMarkSilence(bool mark) = 0;
  virtual void SetMaxConnectionCount(std::uint32_t count) = 0;
  virtual void SetReuseAddressPolicy(std::uint32_t policy) = 0;
  virtual void SetSendPolicy(std::uint32_t policy) = 0;
  virtual void SetWorkerThreadCount(std::uint32_t count) = 0;
  virtual void SetMaxDatagramSize(std::uint32_t size) = 0;

  virtual std::uint32_t GetDetectAttempts() = 0;
  virtual std::uint32_t GetDetectInterval() = 0;
  virtual bool IsMarkSilence() = 0;
  virtual std::uint32_t GetMaxConnectionCount() = 0;
  virtual std::uint32_t GetReuseAddressPolicy() = 0;
  virtual std::uint32_t GetSendPolicy() = 0;
  virtual std::uint32_t GetWorkerThreadCount() = 0;
  virtual std::uint32_t GetMaxDatagramSize() = 0;
};

// A server tied for life to `listener`, which must outlive it.
IUdpServer* HP_Create_UdpServer(IUdpServerListener* listener);
void HP_Destroy_UdpServer(IUdpServer* server);
