// The UDP device service: the listener the UDP server calls for every event
// of every device connection.
#pragma once

#include "net/tcp_server.h"
#include "net/udp_server.h"

class CUdpListenerImpl : public CUdpServerListener {
 public:
  // `tcp_server` is stopped whenever the UDP server shuts down.
  explicit CUdpListenerImpl(ITcpServer* tcp_server = nullptr) : m_tcp_server(tcp_server) {}
  void SetTcpServer(ITcpServer* tcp_server) { m_tcp_server = tcp_server; }

  EnHandleResult OnPrepareListen(IUdpServer* server, SOCKET socket) override;
  EnHandleResult OnShutdown(IUdpServer* server) override;

 private:
  ITcpServer* m_tcp_server;
};
