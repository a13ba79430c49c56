// The TCP server: one epoll readiness queue shared by a pool of workers.
// A connection is processed by one worker at a time, so the callbacks of one
// connection never overlap; any thread may call any operation.
#pragma once

#include <cstdint>

#include "net/server.h"
#include "net/server_listener.h"
#include "net/socket_types.h"

class ITcpServer;
using ITcpServerListener = IServerListener<ITcpServer>;
using CTcpServerListener = CServerListener<ITcpServer>;

class ITcpServer : public IServer {
 public:
  // Send, called from OnReceive with bytes of the slice being delivered,
  // holds them until all slices of that read are delivered: one write per
  // destination.

  // Flow control for relaying: a paused connection is not read until resumed.
  virtual bool PauseReceive(CONNID id, bool pause = true) = 0;
  // Bytes waiting in a connection's queue for its socket to take them. Once
  // it has been non-zero, a drop is always reported by OnSend.
  virtual bool GetPendingDataLength(CONNID id, int& length) = 0;

  virtual void SetNoDelay(bool no_delay) = 0;
  virtual void SetAcceptSocketCount(std::uint32_t count) = 0;
  virtual void SetSocketBufferSize(std::uint32_t size) = 0;
  virtual void SetSocketListenQueue(std::uint32_t size) = 0;
  virtual void SetKeepAliveTime(std::uint32_t milliseconds) = 0;
  virtual void SetKeepAliveInterval(std::uint32_t milliseconds) = 0;
  virtual bool IsNoDelay() = 0;
  virtual std::uint32_t GetAcceptSocketCount() = 0;
  virtual std::uint32_t GetSocketBufferSize() = 0;
  virtual std::uint32_t GetSocketListenQueue() = 0;
  virtual std::uint32_t GetKeepAliveTime() = 0;
  virtual std::uint32_t GetKeepAliveInterval() = 0;
};

// A server tied for life to `listener`, which must outlive it.
ITcpServer* HP_Create_TcpServer(ITcpServerListener* listener);
void HP_Destroy_TcpServer(ITcpServer* server);
