#include "net/server_common.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

const char* SocketErrorDesc(EnSocketError code) {
  switch (code) {
    case SE_OK: return "SUCCESS";
    case SE_ILLEGAL_STATE: return "Illegal State";
    case SE_INVALID_PARAM: return "Invalid Parameter";
    case SE_SOCKET_CREATE: return "Create SOCKET Fail";
    case SE_SOCKET_BIND: return "Bind SOCKET Fail";
    case SE_SOCKET_PREPARE: return "Prepare SOCKET Fail";
    case SE_SOCKET_LISTEN: return "Listen SOCKET Fail";
    case SE_EPOLL_CREATE: return "Create Epoll Fail";
    case SE_WORKER_THREAD_CREATE: return "Create Worker Thread Fail";
  }
  return "Unknown Error";
}

namespace net {

EnSocketError CheckCommonSettings(std::uint32_t workers, std::uint32_t max_connections,
                                  std::uint32_t reuse_policy, std::uint32_t send_policy) {
  if (workers < 1 || workers > kMaxWorkerThreads) return SE_INVALID_PARAM;
  if (max_connections < 1 || max_connections > kMaxConnections) return SE_INVALID_PARAM;
  if (reuse_policy > 2 || send_policy > 2) return SE_INVALID_PARAM;
  return SE_OK;
}

int OpenBoundSocket(int type, const char* address, std::uint16_t port, std::uint32_t reuse_policy,
                    EnSocketError& error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (address == nullptr || inet_pton(AF_INET, address, &addr.sin_addr) != 1) {
    error = SE_INVALID_PARAM;
    return -1;
  }
  int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = SE_SOCKET_CREATE;
    return -1;
  }
  int on = 1;
  if (reuse_policy >= 1) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (reuse_policy >= 2) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    error = SE_SOCKET_BIND;
    return -1;
  }
  error = SE_OK;
  return fd;
}

}  // namespace net
