#include "udp/udp_listener.h"

#include <sys/socket.h>

#include "main/settings.h"

EnHandleResult CUdpListenerImpl::OnPrepareListen(IUdpServer*, SOCKET socket) {
  int size = static_cast<int>(m_socket_buffer_size);
  setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  return HR_OK;
}

EnHandleResult CUdpListenerImpl::OnShutdown(IUdpServer*) {
  // The service lives while both transports do: the UDP side going down ends the TCP side too.
  if (m_tcp_server != nullptr) m_tcp_server->Stop();
  return HR_OK;
}
