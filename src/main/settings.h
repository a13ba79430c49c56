// Process-wide settings of the service. Each has its default from the first
// instruction of the process; start-up replaces them from the command line
// once the options are parsed, and they are only read after the servers start.
#pragma once

#include <pthread.h>

#include <cstdint>

extern std::uint16_t m_socket_port;            // TCP listening port
extern std::uint16_t m_socket_udp_port;        // UDP port
extern std::uint32_t m_work_thread;            // worker threads of each server
extern std::uint32_t m_accept_socket_cnt;      // events a TCP worker takes per wait
extern std::uint32_t m_socket_buffer_size;     // most bytes one TCP receive carries; UDP SO_RCVBUF
extern std::uint32_t m_socket_listen_queue;    // TCP listen backlog
extern std::uint32_t m_socket_max_connection;  // connection limit of each server
extern bool m_enable_log;                      // every log message is written only while true (given to the log)
extern bool m_enable_background;               // run as a daemon

// The transport locks, one per device service. Initialised by start-up before
// any server starts and destroyed after both have stopped. Every use of
// another connection's device record, the connection caches and tables and
// the pairing searches go under them.
extern pthread_mutex_t connect_tcp_thread_lock;
extern pthread_mutex_t connect_udp_thread_lock;
