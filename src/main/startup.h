// Start-up helpers of the service process.
#pragma once

#include <cstdint>

class ITcpServer;
class IUdpServer;

// Daemonises when m_enable_background is set. True when this process is to go
// on serving, false when it must end at once with status 0.
bool run_background();

// Blocks until the servers have stopped and shuts both down; `stopping` runs
// once the stop has begun.
void wait_stop_tcp_udp_server(ITcpServer* tcp, IUdpServer* udp, bool udp_started, void (*stopping)());

// Raises the open-file soft limit so that `connections` sockets fit, up to the
// hard limit. Returns false (and logs a warning) when the hard limit is too low.
bool raise_open_file_limit(std::uint32_t connections);
