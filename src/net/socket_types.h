// Types shared by the socket layer and the services that stand on it.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "utils/connection_id.h"

using BYTE = std::uint8_t;
using USHORT = std::uint16_t;
using UINT_PTR = std::uintptr_t;
using SOCKET = int;

constexpr std::uint32_t INFINITE_WAIT = 0xFFFFFFFFu;

// What a listener callback asks of the server.
enum EnHandleResult : int {
  HR_OK = 0,      // proceed
  HR_IGNORE = 1,  // proceed (the default of every handler not overridden)
  HR_ERROR = 2,   // refuse / close, depending on the callback
};

// What the connection was doing when it ended, as OnClose reports it.
enum EnSocketOperation : int {
  SO_OP_UNKNOWN = 0,
  SO_OP_ACCEPT = 1,
  SO_OP_CONNECT = 2,
  SO_OP_SEND = 3,
  SO_OP_RECEIVE = 4,
  SO_OP_CLOSE = 5,
};

enum EnServiceState : int {
  SS_STARTING = 0,
  SS_STARTED = 1,
  SS_STOPPING = 2,
  SS_STOPPED = 3,
};

enum EnSocketError : int {
  SE_OK = 0,
  SE_ILLEGAL_STATE = 1,
  SE_INVALID_PARAM = 2,
  SE_SOCKET_CREATE = 3,
  SE_SOCKET_BIND = 4,
  SE_SOCKET_PREPARE = 5,
  SE_SOCKET_LISTEN = 6,
  SE_EPOLL_CREATE = 7,
  SE_WORKER_THREAD_CREATE = 8,
};

// The text GetLastErrorDesc gives for an error code.
const char* SocketErrorDesc(EnSocketError code);

// The last system error of the calling thread, as text.
inline const char* SYS_GetLastErrorStr() { return std::strerror(errno); }
inline int SYS_GetLastError() { return errno; }
