// What a server tells its listener: the same callbacks for the TCP and the
// UDP server, each with its own server type as the sender.
#pragma once

#include "net/socket_types.h"

template <class Server>
class IServerListener {
 public:
  virtual EnHandleResult OnHandShake(Server* sender, CONNID id) = 0;
  // TCP: bytes left the connection's send queue during its own turn (data is
  // null, length says how many); bytes that never waited in the queue are not
  // reported. UDP: one datagram was sent.
  virtual EnHandleResult OnSend(Server* sender, CONNID id, const BYTE* data, int length) = 0;
  virtual EnHandleResult OnReceive(Server* sender, CONNID id, const BYTE* data, int length) = 0;
  virtual EnHandleResult OnReceive(Server* sender, CONNID id, int length) = 0;
  virtual EnHandleResult OnClose(Server* sender, CONNID id, EnSocketOperation operation, int error_code) = 0;
  virtual ~IServerListener() = default;
  virtual EnHandleResult OnShutdown(Server* sender) = 0;
  virtual EnHandleResult OnPrepareListen(Server* sender, SOCKET socket) = 0;
  virtual EnHandleResult OnAccept(Server* sender, CONNID id, UINT_PTR client) = 0;
};

// Every handler answers HR_IGNORE unless a service overrides it. `Base` is
// the interface, a transport's own when it has callbacks of its own.
template <class Server, class Base = IServerListener<Server>>
class CServerListener : public Base {
 public:
  EnHandleResult OnHandShake(Server*, CONNID) override { return HR_IGNORE; }
  EnHandleResult OnSend(Server*, CONNID, const BYTE*, int) override { return HR_IGNORE; }
  EnHandleResult OnReceive(Server*, CONNID, const BYTE*, int) override { return HR_IGNORE; }
  EnHandleResult OnReceive(Server*, CONNID, int) override { return HR_IGNORE; }
  EnHandleResult OnClose(Server*, CONNID, EnSocketOperation, int) override { return HR_IGNORE; }
  EnHandleResult OnShutdown(Server*) override { return HR_IGNORE; }
  EnHandleResult OnPrepareListen(Server*, SOCKET) override { return HR_IGNORE; }
  EnHandleResult OnAccept(Server*, CONNID, UINT_PTR) override { return HR_IGNORE; }
};
