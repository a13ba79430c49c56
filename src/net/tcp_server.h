// The TCP server: one epoll readiness queue shared by a pool of workers.
// A connection is processed by one worker at a time, so the callbacks of one
// connection never overlap; any thread may call any operation.
#pragma once

#include <cstdint>

#include "net/socket_types.h"

class ITcpServer;

class ITcpServerListener {
 public:
  virtual EnHandleResult OnHandShake(ITcpServer* sender, CONNID id) = 0;
  // Bytes left the connection's send queue during its own turn: data is null,
  // length says how many. Bytes that never waited in the queue (written by
  // Send at once, or at the end of the sending worker's delivery turn) are
  // not reported.
  virtual EnHandleResult OnSend(ITcpServer* sender, CONNID id, const BYTE* data, int length) = 0;
  virtual EnHandleResult OnReceive(ITcpServer* sender, CONNID id, const BYTE* data, int length) = 0;
  virtual EnHandleResult OnReceive(ITcpServer* sender, CONNID id, int length) = 0;
  virtual EnHandleResult OnClose(ITcpServer* sender, CONNID id, EnSocketOperation operation,
                                 int error_code) = 0;
  virtual ~ITcpServerListener() = default;
  virtual EnHandleResult OnShutdown(ITcpServer* sender) = 0;
  virtual EnHandleResult OnPrepareListen(ITcpServer* sender, SOCKET listen_socket) = 0;
  virtual EnHandleResult OnAccept(ITcpServer* sender, CONNID id, UINT_PTR client) = 0;
};

// Every handler answers HR_IGNORE unless a service overrides it.
class CTcpServerListener : public ITcpServerListener {
 public:
  EnHandleResult OnHandShake(ITcpServer*, CONNID) override { return HR_IGNORE; }
  EnHandleResult OnSend(ITcpServer*, CONNID, const BYTE*, int) override { return HR_IGNORE; }
  EnHandleResult OnReceive(ITcpServer*, CONNID, const BYTE*, int) override { return HR_IGNORE; }
  EnHandleResult OnReceive(ITcpServer*, CONNID, int) override { return HR_IGNORE; }
  EnHandleResult OnClose(ITcpServer*, CONNID, EnSocketOperation, int) override { return HR_IGNORE; }
  EnHandleResult OnShutdown(ITcpServer*) override { return HR_IGNORE; }
  EnHandleResult OnPrepareListen(ITcpServer*, SOCKET) override { return HR_IGNORE; }
  EnHandleResult OnAccept(ITcpServer*, CONNID, UINT_PTR) override { return HR_IGNORE; }
};

class ITcpServer {
 public:
  virtual ~ITcpServer() = default;

  // Binds, listens and starts the workers. False on failure; GetLastErrorDesc says why.
  virtual bool Start(const char* address, USHORT port) = 0;
  // Closes every connection (each gets OnClose), joins the workers, calls
  // OnShutdown and wakes Wait. Callable from any thread; from one of this
  // server's own workers the stop runs on a helper thread.
  virtual bool Stop() = 0;
  // Blocks until the server is stopped or `milliseconds` passed (INFINITE_WAIT: no limit).
  virtual bool Wait(std::uint32_t milliseconds = INFINITE_WAIT) = 0;

  // Queues a copy of length bytes from data + offset; bytes go out in call order.
  // False with errno EBADSLT when the id names no open connection. Called from
  // OnReceive with bytes of the slice being delivered, the write waits until
  // all slices of that read are delivered: one write per destination.
  virtual bool Send(CONNID id, const BYTE* data, int length, int offset = 0) = 0;
  // Queues the close of a connection; OnClose follows with SO_OP_CLOSE, 0.
  virtual bool Disconnect(CONNID id, bool force = true) = 0;
  virtual bool IsConnected(CONNID id) = 0;
  virtual bool SetConnectionExtra(CONNID id, void* extra) = 0;
  virtual bool GetConnectionExtra(CONNID id, void** extra) = 0;
  // Dotted address into address (length in: its size, out: the text's size with NUL), host-order port.
  virtual bool GetRemoteAddress(CONNID id, char* address, int& length, USHORT& port) = 0;
  virtual std::uint32_t GetConnectionCount() = 0;

  // Flow control for relaying: a paused connection is not read until resumed.
  virtual bool PauseReceive(CONNID id, bool pause = true) = 0;
  // Bytes waiting in a connection's queue for its socket to take them. Once
  // it has been non-zero, a drop is always reported by OnSend.
  virtual bool GetPendingDataLength(CONNID id, int& length) = 0;

  virtual bool HasStarted() = 0;
  virtual EnServiceState GetState() = 0;
  virtual EnSocketError GetLastError() = 0;
  virtual const char* GetLastErrorDesc() = 0;

  // Settings: take effect at the next Start, which checks them.
  virtual void SetNoDelay(bool no_delay) = 0;
  virtual void SetSendPolicy(std::uint32_t policy) = 0;
  virtual void SetReuseAddressPolicy(std::uint32_t policy) = 0;
  virtual void SetWorkerThreadCount(std::uint32_t count) = 0;
  virtual void SetAcceptSocketCount(std::uint32_t count) = 0;
  virtual void SetSocketBufferSize(std::uint32_t size) = 0;
  virtual void SetSocketListenQueue(std::uint32_t size) = 0;
  virtual void SetMaxConnectionCount(std::uint32_t count) = 0;
  virtual void SetKeepAliveTime(std::uint32_t milliseconds) = 0;
  virtual void SetKeepAliveInterval(std::uint32_t milliseconds) = 0;

  virtual bool IsNoDelay() = 0;
  virtual std::uint32_t GetSendPolicy() = 0;
  virtual std::uint32_t GetReuseAddressPolicy() = 0;
  virtual std::uint32_t GetWorkerThreadCount() = 0;
  virtual std::uint32_t GetAcceptSocketCount() = 0;
  virtual std::uint32_t GetSocketBufferSize() = 0;
  virtual std::uint32_t GetSocketListenQueue() = 0;
  virtual std::uint32_t GetMaxConnectionCount() = 0;
  virtual std::uint32_t GetKeepAliveTime() = 0;
  virtual std::uint32_t GetKeepAliveInterval() = 0;
};

// A server tied for life to `listener`, which must outlive it.
ITcpServer* HP_Create_TcpServer(ITcpServerListener* listener);
void HP_Destroy_TcpServer(ITcpServer* server);
