// Pieces both servers share: setting checks and the listening socket.
#pragma once

#include <cstdint>

#include "net/socket_types.h"

namespace net {

constexpr std::uint32_t kMaxWorkerThreads = 512;
constexpr std::uint32_t kMaxConnections = 5'000'000;

// Settings every server checks at Start; SE_OK or SE_INVALID_PARAM.
EnSocketError CheckCommonSettings(std::uint32_t workers, std::uint32_t max_connections,
                                  std::uint32_t reuse_policy, std::uint32_t send_policy);

// A non-blocking, close-on-exec IPv4 socket of `type` bound to address:port
// with the reuse policy applied (1: SO_REUSEADDR, 2: also SO_REUSEPORT).
// Returns the socket, or -1 with `error` set to what failed.
int OpenBoundSocket(int type, const char* address, std::uint16_t port, std::uint32_t reuse_policy,
                    EnSocketError& error);

}  // namespace net
