// Stopping the UDP server stops the TCP server: the real servers in this
// process on loopback, with the service's listeners.
#include <gtest/gtest.h>

#include "log/log.h"
#include "main/settings.h"
#include "net/tcp_server.h"
#include "net/udp_server.h"
#include "support/support.h"
#include "tcp/listener.h"
#include "udp/udp_listener.h"

// Runs both servers and stops only the UDP one; the hook given to its listener is what must carry
// the stop over to TCP.
TEST(UdpShutdownProcess, StoppingUdpStopsTcp) {
  pthread_mutex_init(&connect_tcp_thread_lock, nullptr);
  pthread_mutex_init(&connect_udp_thread_lock, nullptr);
  log_set_enabled(false);
  CListenerImpl tcp_listener(connect_tcp_thread_lock);
  ITcpServer* tcp = HP_Create_TcpServer(&tcp_listener);
  // The hook copies the raw TCP pointer, so that server has to exist before this listener is
  // built.
  CUdpListenerImpl udp_listener(connect_udp_thread_lock, [tcp] { tcp->Stop(); });
  IUdpServer* udp = HP_Create_UdpServer(&udp_listener);
  udp->SetWorkerThreadCount(2);
  tcp->SetWorkerThreadCount(2);
  // One number serves both, since TCP and UDP ports are separate spaces.
  const auto port = testsupport::FreePort();
  ASSERT_TRUE(tcp->Start("127.0.0.1", port));
  ASSERT_TRUE(udp->Start("127.0.0.1", port));
  EXPECT_FALSE(tcp->Wait(50));  // serving
  EXPECT_TRUE(udp->Stop());
  EXPECT_TRUE(tcp->Wait(5000));
  EXPECT_EQ(tcp->GetState(), SS_STOPPED);
  // UDP goes first: its listener's hook still points at the TCP server.
  HP_Destroy_UdpServer(udp);
  HP_Destroy_TcpServer(tcp);
  pthread_mutex_destroy(&connect_tcp_thread_lock);
  pthread_mutex_destroy(&connect_udp_thread_lock);
}
