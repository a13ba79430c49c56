// What both servers offer: the lifecycle, the operations on a connection by
// its id, and the settings they share. Any thread may call any operation.
#pragma once

#include <cstdint>

#include "net/socket_types.h"

class IServer {
 public:
  virtual ~IServer() = default;

  // Binds, calls OnPrepareListen, starts the workers. False on failure;
  // GetLastErrorDesc says why.
  virtual bool Start(const char* address, USHORT port) = 0;
  // Closes every connection (each gets OnClose), joins the workers, calls
  // OnShutdown and wakes Wait. From one of this server's own workers the stop
  // runs on a helper thread.
  virtual bool Stop() = 0;
  // Blocks until the server is stopped or `milliseconds` passed (INFINITE_WAIT: no limit).
  virtual bool Wait(std::uint32_t milliseconds = INFINITE_WAIT) = 0;

  // Queues a copy of length bytes from data + offset, sent in call order.
  // False with errno EBADSLT when the id names no open connection.
  virtual bool Send(CONNID id, const BYTE* data, int length, int offset = 0) = 0;
  // Queues the close of a connection; OnClose follows with SO_OP_CLOSE, 0.
  virtual bool Disconnect(CONNID id, bool force = true) = 0;
  // False once the connection is closing.
  virtual bool IsConnected(CONNID id) = 0;
  // A pointer per connection, null at accept, readable until OnClose has returned.
  virtual bool SetConnectionExtra(CONNID id, void* extra) = 0;
  virtual bool GetConnectionExtra(CONNID id, void** extra) = 0;
  // Dotted address into address (length in: its size, out: the text's size with NUL), host-order port.
  virtual bool GetRemoteAddress(CONNID id, char* address, int& length, USHORT& port) = 0;
  // Connections open, one inside its OnAccept or OnClose included.
  virtual std::uint32_t GetConnectionCount() = 0;

  // How long (ms) the oldest turn one of the server's threads is in has run;
  // 0 when every thread waits for work. A watchdog takes a long turn for a
  // stuck thread.
  virtual std::int64_t OldestTurnMs() = 0;

  virtual bool HasStarted() = 0;
  virtual EnServiceState GetState() = 0;
  virtual EnSocketError GetLastError() = 0;
  virtual const char* GetLastErrorDesc() = 0;

  // Settings: take effect at the next Start, which checks them.
  virtual void SetSendPolicy(std::uint32_t policy) = 0;
  virtual void SetReuseAddressPolicy(std::uint32_t policy) = 0;
  virtual void SetWorkerThreadCount(std::uint32_t count) = 0;
  virtual void SetMaxConnectionCount(std::uint32_t count) = 0;
  virtual std::uint32_t GetSendPolicy() = 0;
  virtual std::uint32_t GetReuseAddressPolicy() = 0;
  virtual std::uint32_t GetWorkerThreadCount() = 0;
  virtual std::uint32_t GetMaxConnectionCount() = 0;
};
