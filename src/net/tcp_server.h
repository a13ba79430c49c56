// The TCP server: one epoll readiness queue shared by a pool of workers.
// A connection is processed by one worker at a time, so the callbacks of one
// connection never overlap; any thread may call any operation.
#pragma once

#include <cstdint>

#include "net/server.h"
#include "net/server_listener.h"
#include "net/socket_types.h"

class ITcpServer;

// The TCP listener also hears a connection's send queue pass its water marks,
// so whoever fills it can be held back without asking its length after
// every send.
class ITcpServerListener : public IServerListener<ITcpServer> {
 public:
  // A Send left the queue above the high mark (every such Send, on the thread
  // that called it, which may hold its own locks: take none a sender may hold).
  virtual EnHandleResult OnSendQueueHigh(ITcpServer* sender, CONNID id) = 0;
  // The queue, once above the high mark, fell below the low mark (the
  // connection's owner, after its flush). Not called for a closing connection.
  virtual EnHandleResult OnSendQueueLow(ITcpServer* sender, CONNID id) = 0;
};

class CTcpServerListener : public CServerListener<ITcpServer, ITcpServerListener> {
 public:
  EnHandleResult OnSendQueueHigh(ITcpServer*, CONNID) override { return HR_IGNORE; }
  EnHandleResult OnSendQueueLow(ITcpServer*, CONNID) override { return HR_IGNORE; }
};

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
  // Whether the connection's queue passed the high mark and has not fallen
  // below the low mark since (false for a connection that is gone).
  virtual bool IsSendQueueHigh(CONNID id) = 0;
  // The water marks of every connection's send queue (bytes; low < high),
  // taken by the next Start. 1 MiB and 256 KiB unless set.
  virtual void SetSendQueueMarks(std::uint32_t high, std::uint32_t low) = 0;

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
