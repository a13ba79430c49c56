/*
 * Holds three steps main runs around the servers: going to the background, fitting the descriptor
 * limit to the connection limit, and waiting for the stop.
 */
#include "main/startup.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/log.h"
#include "main/settings.h"
#include "net/tcp_server.h"
#include "net/udp_server.h"

bool run_background() {
  if (!m_enable_background) return true;
  pid_t pid = fork();
  if (pid != 0) return false;  // the parent, or fork failed
  umask(0);
  return setsid() != -1;
}

void wait_stop_tcp_udp_server(ITcpServer* tcp, IUdpServer* udp, bool udp_started, void (*stopping)()) {
  if (udp_started) {
    // Waiting on TCP alone covers both servers, because main.cpp builds the UDP listener with a
    // callback that stops TCP.
    tcp->Wait(INFINITE_WAIT);
    stopping();
    tcp->Stop();
    udp->Stop();
    udp->Wait(INFINITE_WAIT);
  } else {
    stopping();
    tcp->Stop();
    tcp->Wait(INFINITE_WAIT);
    udp->Wait(INFINITE_WAIT);
    udp->Stop();
  }
}

bool raise_open_file_limit(std::uint32_t connections) {
  // Room for the listening sockets, the epoll and wake descriptors, the log
  // and whatever the libraries open.
  constexpr rlim_t kReserve = 64;
  const rlim_t need = static_cast<rlim_t>(connections) + kReserve;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= need) return true;
  rlim_t target = need;
  // With 10000 connections need is 10064; a soft limit of 1024 and a hard limit of 4096 give a
  // target of 4096, which still ends in the warning.
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < target) target = lim.rlim_max;
  if (target > lim.rlim_cur) {
    rlimit raised = lim;
    raised.rlim_cur = target;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur >= need) return true;
  ORVEX_LOG("warn: open-file limit %lu is below the %lu that %u connections need; raise it (ulimit -n, LimitNOFILE)",
            static_cast<unsigned long>(lim.rlim_cur), static_cast<unsigned long>(need), connections);
  return false;
}
