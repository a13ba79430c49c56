#include "udp/udp_listener.h"

#include <execinfo.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "log/log.h"
#include "protocol/scanner.h"
#include "service/service_lock.h"

namespace {
// The older connections of a configuring device are cleared through the
// listener, which a derived listener may replace.
class UdpPort final : public ServerPort<IUdpServer> {
 public:
  UdpPort(IUdpServer* server, CUdpListenerImpl* listener) : ServerPort(server), listener_(listener) {}
  void BeforePairing(S_DevicePair* record, CONNID id) override {
    listener_->OnClearOldDeviceByMac(server(), record, id);
  }

 private:
  CUdpListenerImpl* listener_;
};
}  // namespace

CUdpListenerImpl::CUdpListenerImpl(pthread_mutex_t& lock, ShutdownHook on_shutdown, TimeSource now)
    : m_service(lock, kUdpDialect), m_on_shutdown(std::move(on_shutdown)), m_now(std::move(now)), m_sweep_time(Now()) {}

CUdpListenerImpl::~CUdpListenerImpl() = default;

std::int64_t CUdpListenerImpl::DefaultNow() { return static_cast<std::int64_t>(time(nullptr)); }

namespace {
// The receive buffer a relay needs: 1 KiB datagrams at tens of thousands a
// second per direction arrive faster than any scheduler switches threads;
// a few KiB of buffer lose them at the service's own socket.
constexpr int kReceiveBufferFloor = 4 * 1024 * 1024;

// What the kernel gave (it reports twice what it holds for data).
int ReceiveBufferOf(SOCKET socket) {
  int size = 0;
  socklen_t length = sizeof(size);
  return getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, &length) == 0 ? size / 2 : 0;
}
}  // namespace

EnHandleResult CUdpListenerImpl::OnPrepareListen(IUdpServer*, SOCKET socket) {
  int size = std::max(static_cast<int>(m_receive_buffer_size), kReceiveBufferFloor);
  if (setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) AbortForTheBuffer();
  // The kernel caps SO_RCVBUF at net.core.rmem_max; a process allowed to
  // administer the network may go past it.
  if (ReceiveBufferOf(socket) < size) (void)setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
  const int got = ReceiveBufferOf(socket);
  if (got < size) {
    ORVEX_LOG("warn: the UDP socket's receive buffer is %d bytes, below the %d asked for: datagrams will be lost "
              "at bursts; set the sysctl net.core.rmem_max to %d or more (the Debian package does so in "
              "/usr/lib/sysctl.d/60-orvex-server.conf)",
              got, size, size);
  }
  return HR_OK;
}

// A UDP server that cannot take a receive buffer must not serve: leave a trace
// and abort, which the crash handler turns into a dump and status 1.
void CUdpListenerImpl::AbortForTheBuffer() {
  void* frames[64];
  const int count = backtrace(frames, 64);
  backtrace_symbols_fd(frames, count, STDERR_FILENO);
  std::fprintf(stderr, "[%d:%ld] error %d (%s) at %s:%d in %s\n", static_cast<int>(getpid()),
               static_cast<long>(syscall(SYS_gettid)), EBADRQC, std::strerror(EBADRQC), __FILE__, __LINE__,
               "OnPrepareListen");
  std::fflush(stderr);
  std::abort();
}

EnHandleResult CUdpListenerImpl::OnAccept(IUdpServer* server, CONNID id, UINT_PTR) {
  LogRemoteAddress(server, id);
  OnAddConnectIdToCache(server, id);
  UdpPort port(server, this);
  m_service.OnAccept(port, id, id);  // the table is walked highest id first
  m_service.MakeRoom(port, server->GetConnectionCount(), server->GetMaxConnectionCount());
  m_service.CloseSilentUnproven(port);
  return HR_OK;
}

void CUdpListenerImpl::LogRemoteAddress(IUdpServer* server, CONNID id) {
  char address[100] = {};
  int length = sizeof(address);
  USHORT port = 0;
  if (!server->GetRemoteAddress(id, address, length, port)) address[0] = '\0';
  ORVEX_LOG("[udp new device online ] remote address : %s#%d", address, static_cast<int>(port));
}

EnHandleResult CUdpListenerImpl::OnReceive(IUdpServer* server, CONNID id, const BYTE* data, int length) {
  UdpPort port(server, this);
  m_service.OnReceive(port, id, data, length);
  m_service.CloseSilentUnproven(port);
  OnTouchConnectTimeStramp(server, id);
  return HR_OK;
}

void CUdpListenerImpl::PaserCommands(S_DevicePair* record, const BYTE* data, int length,
                                     const DeviceCmdCb& callback) {
  ::PaserCommands(record, data, length, callback);
}

EnHandleResult CUdpListenerImpl::OnClose(IUdpServer* server, CONNID id, EnSocketOperation, int) {
  OnRemoveConnectIdFromCache(id);
  UdpPort port(server, this);
  m_service.OnClose(port, id);
  return HR_OK;
}

EnHandleResult CUdpListenerImpl::OnShutdown(IUdpServer*) {
  ORVEX_LOG("[udp shutdonw] When the udp service is stopped, stop the TCP service...");
  // The service lives while both transports do: the UDP side going down ends the TCP side too.
  if (m_on_shutdown) m_on_shutdown();
  return HR_OK;
}

// connect_udp_thread_lock held.
bool CUdpListenerImpl::OnClearOldDeviceByMac(IUdpServer* server, S_DevicePair* device, CONNID) {
  UdpPort port(server, this);
  m_service.ClearOlderConnections(port, device);
  return true;
}
