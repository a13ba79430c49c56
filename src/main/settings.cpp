/*
 * Defines the settings, which apply_options in main.cpp overwrites from the parsed options, and
 * the two transport locks, left for main to initialise.
 */
#include "main/settings.h"

std::uint16_t m_socket_port = 3336;
std::uint16_t m_socket_udp_port = 3336;
std::uint32_t m_work_thread = 6;
std::uint32_t m_accept_socket_cnt = 1000;
std::uint32_t m_socket_buffer_size = 4096;
std::uint32_t m_socket_listen_queue = 100;
std::uint32_t m_socket_max_connection = 10000;
bool m_enable_log = true;
bool m_enable_background = false;

pthread_mutex_t connect_tcp_thread_lock;
pthread_mutex_t connect_udp_thread_lock;
