// Small socket helpers the scenarios and the floor relays share (loopback only).
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace bench {

void SetNonBlocking(int fd, bool on);
// 8 MiB receive and send buffers, past net.core.*mem_max where allowed, so a
// socket of the load generator does not drop what the relay delivered.
void BigBuffers(int fd);
void NoDelay(int fd);
sockaddr_in Loopback(std::uint16_t port);  // 127.0.0.1:port
std::uint16_t LocalPort(int fd);           // 0 when unknown
// A UDP socket bound on 127.0.0.1, ephemeral port, with big buffers; -1 on failure.
int BoundUdpSocket();
bool ConnectTo(int fd, std::uint16_t port);
// Waits until fd is readable; false after `ms`.
bool WaitIn(int fd, int ms);

}  // namespace bench
