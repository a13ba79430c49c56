// orvex_server: start-up, run and shutdown.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "cargs/cargs.h"
#include "cluster/cluster.h"
#include "cluster/engine_login.h"
#include "crash/crash.h"
#include "directory/directory.h"
#include "log/log.h"
#include "main/settings.h"
#include "main/reload.h"
#include "main/startup.h"
#include "main/systemd_notify.h"
#include "metrics/endpoint.h"
#include "metrics/metrics.h"
#include "net/tcp_server.h"
#include "net/udp_server.h"
#include "tcp/listener.h"
#include "udp/udp_listener.h"
#include "utils/utils.h"

namespace {
// The process-wide listeners and servers. They are never destroyed: exit() may
// run (a signal, a failed start) while workers still use them, and a server
// torn down under a running worker would fault during exit.
CListenerImpl& s_tcp_listener = *new CListenerImpl(connect_tcp_thread_lock);
ITcpServer* const s_tcp_pserver = HP_Create_TcpServer(&s_tcp_listener);
// The service lives while both transports do: the UDP side going down ends the TCP side too.
CUdpListenerImpl& s_udp_listenner = *new CUdpListenerImpl(connect_udp_thread_lock, [] { s_tcp_pserver->Stop(); });
IUdpServer* const s_udp_pserver = HP_Create_UdpServer(&s_udp_listenner);
// What systemd is told; nothing without $NOTIFY_SOCKET.
SystemdNotify& s_systemd = *new SystemdNotify;
// What SIGHUP does.
Reload& s_reload = *new Reload({&s_tcp_listener.service(), &s_udp_listenner.service()}, s_systemd);

void destroy_locks() {
  pthread_mutex_destroy(&connect_tcp_thread_lock);
  pthread_mutex_destroy(&connect_udp_thread_lock);
}

// The command line. -1: go on; otherwise the status to end with (help, or a
// command line that cannot be used).
int parse_options(int argc, const char** argv) {
  cargs* args = cargs::Instance();
  args->Init(argc, argv);
  if (!args->parse_error().empty()) {
    std::fprintf(stderr, "orvex_server: bad command line: %s; run orvex_server -h for the options\n",
                 args->parse_error().c_str());
    return 2;
  }
  if (args->get_bool_param("h")) {
    args->print_help();
    return 0;
  }
  return -1;
}

// Settings from the options; ports keep their low 16 bits.
void apply_options() {
  cargs* args = cargs::Instance();
  m_enable_log = args->get_int_param("l") != 0;
  m_enable_background = args->get_int_param("d") != 0;
  m_socket_port = static_cast<std::uint16_t>(args->get_int_param("p"));
  m_socket_udp_port = static_cast<std::uint16_t>(args->get_int_param("u"));
  m_work_thread = static_cast<std::uint32_t>(args->get_int_param("t"));
  m_accept_socket_cnt = static_cast<std::uint32_t>(args->get_int_param("s"));
  m_socket_buffer_size = static_cast<std::uint32_t>(args->get_int_param("b"));
  m_socket_listen_queue = static_cast<std::uint32_t>(args->get_int_param("q"));
  m_socket_max_connection = static_cast<std::uint32_t>(args->get_int_param("m"));
  log_set_enabled(m_enable_log);
}

void configure_tcp_server() {
  s_tcp_pserver->SetNoDelay(true);
  s_tcp_pserver->SetSendPolicy(2);
  s_tcp_pserver->SetReuseAddressPolicy(2);
  s_tcp_pserver->SetWorkerThreadCount(m_work_thread);
  s_tcp_pserver->SetAcceptSocketCount(m_accept_socket_cnt);
  s_tcp_pserver->SetSocketBufferSize(m_socket_buffer_size);
  s_tcp_pserver->SetSocketListenQueue(m_socket_listen_queue);
  s_tcp_pserver->SetMaxConnectionCount(m_socket_max_connection);
  s_tcp_pserver->SetKeepAliveInterval(5000);
  s_tcp_pserver->SetKeepAliveTime(15000);
  ORVEX_LOG("info: TCP KeepAlive Interval: %d ms", static_cast<int>(s_tcp_pserver->GetKeepAliveInterval()));
  ORVEX_LOG("info: TCP KeepAlive : %d ms", static_cast<int>(s_tcp_pserver->GetKeepAliveTime()));
}

void configure_udp_server() {
  s_udp_pserver->SetDetectAttempts(0);
  s_udp_pserver->SetDetectInterval(0);
  s_udp_pserver->SetMarkSilence(false);
  s_udp_pserver->SetMaxConnectionCount(m_socket_max_connection);
  s_udp_pserver->SetReuseAddressPolicy(2);
  s_udp_pserver->SetSendPolicy(2);
  s_udp_pserver->SetWorkerThreadCount(m_work_thread);
  s_udp_listenner.SetReceiveBufferSize(m_socket_buffer_size);
}

void configure_services() {
  const std::chrono::seconds silence(m_unproven_silence_seconds);
  s_tcp_listener.service().SetUnprovenSilence(silence);
  s_udp_listenner.service().SetUnprovenSilence(silence);
}

// One line of the start-up, in the log and on standard error.
void say_at_start(const std::string& line) {
  ORVEX_LOG("%s", line.c_str());
  std::fprintf(stderr, "orvex_server: %s\n", line.c_str());
  std::fflush(stderr);
}

// Whether this server logs in to the engine with what config.json gives it,
// said in one line when it does not, or does without a user.
bool may_join_engine(const S_ClusterSettings& settings) {
  std::optional<std::string> password_file_text;
  if (!settings.m_password_file.empty()) password_file_text = cluster::ReadPasswordFile(settings.m_password_file);
  const cluster::E_EngineLogin login = cluster::CheckEngineLogin(settings, password_file_text);
  if (const std::string line = cluster::LoginLine(login); !line.empty()) say_at_start(line);
  return cluster::MayJoin(login);
}

// The cluster, only when config.json names one: without it nothing of it is
// made. Its ports reach the services' own connections from its threads. A
// server refused its engine serves as a single server; its engine shows as
// down in the metrics, so that the alert on it fires.
bool join_cluster() {
  if (!m_cluster_settings) return true;
  if (!may_join_engine(*m_cluster_settings)) {
    metrics::SetClusterEngineUp(false);
    return true;
  }
  DevicePort& tcp_home = *new ServerPort<ITcpServer>(s_tcp_pserver);
  DevicePort& udp_home = *new ServerPort<IUdpServer>(s_udp_pserver);
  return cluster::Join(*m_cluster_settings, {s_tcp_listener.service(), tcp_home},
                       {s_udp_listenner.service(), udp_home});
}

// Both servers listen: the service is ready, and watched for stuck threads.
void started_serving() {
  metrics::SetServing(true);
  s_systemd.Ready();
  s_systemd.StartWatchdog(
      [] { return std::max(s_tcp_pserver->OldestTurnMs(), s_udp_pserver->OldestTurnMs()); });
  // A SIGHUP that came earlier has waited, blocked, for this.
  s_reload.Start();
}

// Starts TCP, then UDP, and waits for both to stop. Ends the process when TCP
// cannot start; a UDP side that cannot start stops the TCP side.
void serve(const sigset_t& interrupt) {
  if (!s_tcp_pserver->Start("0.0.0.0", m_socket_port)) {
    std::printf("%s\n", s_tcp_pserver->GetLastErrorDesc());
    std::fflush(stdout);
    destroy_locks();
    std::exit(1);
  }
  const bool udp_started = s_udp_pserver->Start("0.0.0.0", m_socket_udp_port);
  pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
  if (!udp_started) {
    std::printf("%s\n", s_udp_pserver->GetLastErrorDesc());
    std::fflush(stdout);
  }
  if (udp_started) started_serving();
  wait_stop_tcp_udp_server(s_tcp_pserver, s_udp_pserver, udp_started, [] {
    metrics::SetServing(false);
    s_systemd.Stopping();
  });
}
}  // namespace

int main(int argc, const char** argv) {
  // The log is relative to the start directory; everything after it to the executable's.
  install_crash_handler();
  initial_log();
  utils::iniworkdir();

  if (int status = setup_server_directory(); status != 0) return status == 255 ? -1 : status;

  pthread_mutex_init(&connect_tcp_thread_lock, nullptr);
  pthread_mutex_init(&connect_udp_thread_lock, nullptr);

  if (int status = parse_options(argc, argv); status >= 0) {
    destroy_locks();
    return status;
  }
  apply_options();
  if (!run_background()) {
    destroy_locks();
    return 0;
  }
  configure_tcp_server();
  configure_udp_server();
  configure_services();
  // Each TCP connection holds a descriptor: make the connection limit reachable.
  raise_open_file_limit(m_socket_max_connection);

  // Worker threads inherit this mask and never take an interrupt: it always
  // lands on the main thread, which waits holding no lock, so the crash
  // handler's allocations and exit() never meet a lock a busy worker holds.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  // SIGHUP stays blocked in every thread: the reload's own thread takes it with sigwait.
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hangup, nullptr);

  // The metrics endpoint, when config.json names one: its thread inherits the mask above.
  if (!metrics::StartEndpoint(m_metrics_endpoint, {&s_tcp_listener.service(), &s_udp_listenner.service()})) {
    destroy_locks();
    std::exit(1);
  }
  if (!join_cluster()) {
    destroy_locks();
    std::exit(1);
  }
  serve(interrupt);
  destroy_locks();
  return 0;
}
