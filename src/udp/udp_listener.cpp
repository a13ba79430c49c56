// The UDP connection lifecycle: receive buffer, records, the connection table
// with its daily idle sweep, the clearing of a device's older connections,
// close with the partner notification, and shutdown.
#include "udp/udp_listener.h"

#include <execinfo.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "directory/directory.h"
#include "log/log.h"
#include "metrics/metrics.h"

CUdpListenerImpl::CUdpListenerImpl(ITcpServer* tcp_server, TimeSource now)
    : m_tcp_server(tcp_server), m_now(std::move(now)), m_sweep_time(Now()) {}

CUdpListenerImpl::~CUdpListenerImpl() = default;

std::int64_t CUdpListenerImpl::DefaultNow() { return static_cast<std::int64_t>(time(nullptr)); }

EnHandleResult CUdpListenerImpl::OnPrepareListen(IUdpServer*, SOCKET socket) {
  int size = static_cast<int>(m_socket_buffer_size);
  if (setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) == 0) return HR_OK;
  // A UDP server that cannot take the configured buffer must not serve: leave
  // a trace and abort, which the crash handler turns into a dump and status 1.
  void* frames[64];
  const int count = backtrace(frames, 64);
  backtrace_symbols_fd(frames, count, STDERR_FILENO);
  std::fprintf(stderr, "[%d:%ld] error %d (%s) at %s:%d in %s\n", static_cast<int>(getpid()),
               static_cast<long>(syscall(SYS_gettid)), EBADRQC, std::strerror(EBADRQC), __FILE__, __LINE__,
               __PRETTY_FUNCTION__);
  std::fflush(stderr);
  std::abort();
}

EnHandleResult CUdpListenerImpl::OnAccept(IUdpServer* server, CONNID id, UINT_PTR) {
  metrics::CountAccepted(metrics::kUdp);
  char address[100] = {};
  int length = sizeof(address);
  USHORT port = 0;
  if (!server->GetRemoteAddress(id, address, length, port)) address[0] = '\0';
  ORVEX_LOG("[udp new device online ] remote address : %s#%d", address, static_cast<int>(port));
  OnAddConnectIdToCache(server, id);
  void* extra = nullptr;
  if (server->GetConnectionExtra(id, &extra) && extra == nullptr) {
    S_DevicePair* record = NewDevicePair(m_server_list_pack.m_count);
    // The connection may have vanished in between: nobody else would free it.
    if (!server->SetConnectionExtra(id, record)) FreeDevicePair(record);
  }
  ORVEX_LOG("[udp new device online info]: new device online, connect id: %d,total online device : %d",
            static_cast<int>(id), static_cast<int>(server->GetConnectionCount()));
  return HR_OK;
}

bool CUdpListenerImpl::OnAddConnectIdToCache(IUdpServer* server, CONNID id) {
  S_DevicePair* record = nullptr;
  {
    UdpLockGuard lock;
    const std::int64_t now = Now();
    auto [entry, inserted] = m_connect_times.try_emplace(id, now);
    if (inserted) return true;
    ORVEX_LOG("udp warning: %d is already in table, now processing !!!!! ", static_cast<int>(id));
    record = RecordOf(server, id);
    if (record != nullptr) {
      bool scratch = false;
      findPairDevice(server, record, scratch, false, true);
    }
    entry->second = now;
  }
  if (record != nullptr) {
    // The window belongs to the scanner: re-size it under the scan guard (the
    // scan guard is never taken while connect_udp_thread_lock is held).
    {
      std::lock_guard<std::mutex> guard(ScanGuard(id));
      ResetIpTimeWindow(record, m_server_list_pack.m_count);
    }
    ORVEX_LOG("udp warning: %d clear old paried device, now processed !!!!! ", static_cast<int>(id));
  }
  return true;
}

bool CUdpListenerImpl::OnRemoveConnectIdFromCache(CONNID id) {
  UdpLockGuard lock;
  m_connect_times.erase(id);
  return true;
}

bool CUdpListenerImpl::OnTouchConnectTimeStramp(IUdpServer* server, CONNID id) {
  UdpLockGuard lock;
  const std::int64_t now = Now();
  auto entry = m_connect_times.find(id);
  if (entry != m_connect_times.end()) entry->second = now;
  if (now - m_sweep_time > kIdleSeconds) {
    m_sweep_time = now;
    // Disconnect only queues the close; the entry leaves with OnClose.
    for (const auto& [cid, last] : m_connect_times) {
      if (now - last > kIdleSeconds) server->Disconnect(cid, true);
    }
  }
  return true;
}

std::map<CONNID, std::int64_t> CUdpListenerImpl::SnapshotConnectTimes() {
  UdpLockGuard lock;
  return m_connect_times;
}

std::int64_t CUdpListenerImpl::SweepTime() {
  UdpLockGuard lock;
  return m_sweep_time;
}

// connect_udp_thread_lock held.
bool CUdpListenerImpl::OnClearOldDeviceByMac(IUdpServer* server, S_DevicePair* device, CONNID) {
  if (m_connect_times.empty()) return true;
  // Only configured records are filed: unconfigured connections carry the
  // all-zero identity only because they have not said who they are, and are
  // never taken for the same device. Highest id first, as the table is walked.
  for (S_DevicePair* old : m_identities.Records(device->config.m_mac)) {
    const CONNID old_id = old->m_connid;
    if (old == device || RecordOf(server, old_id) != old || !old->m_configured ||
        std::memcmp(old->config.m_mac, device->config.m_mac, 6) != 0) {
      continue;
    }
    if (S_DevicePair* partner = RecordOf(server, old->m_pair_connid)) {
      if (IsPairDevice(old, partner)) {
        partner->m_paired = 0;
        partner->m_relay = 0;
        ORVEX_LOG("udp (Clear old connect info ) Send disconnect event to paired device : %d <-> %d",
                  static_cast<int>(old->m_connid), static_cast<int>(old->m_pair_connid));
        SendDeviceNotify(server, old->m_pair_connid, old->config.m_pair_mac, devDisconnected);
      } else {
        ORVEX_LOG("udp (Clear old connect info ) Paired device to other pear, not send disconnect event : ->paird: %d",
                  static_cast<int>(old->m_connid));
      }
    }
    server->Disconnect(old_id, true);
  }
  return true;
}

EnHandleResult CUdpListenerImpl::OnClose(IUdpServer* server, CONNID id, EnSocketOperation, int) {
  metrics::CountClosed(metrics::kUdp);
  OnRemoveConnectIdFromCache(id);
  void* extra = nullptr;
  if (server->GetConnectionExtra(id, &extra)) {
    if (extra == nullptr) {
      ORVEX_LOG("udp fatal error : get extra object is null");
    } else {
      // The pair flag is written by other connections' handlers; the partner
      // is told and the record freed in one hold of the lock.
      UdpLockGuard lock;
      auto* record = static_cast<S_DevicePair*>(extra);
      if (record->m_paired) {
        NotifyPartnerOfClose(server, record);
      } else {
        ORVEX_LOG("udp (OnClose) sigle device offline notification : %s", ToMacString(record->config.m_mac, 6).c_str());
      }
      m_identities.Remove(record);
      FreeDevicePair(record);
      server->SetConnectionExtra(id, nullptr);
    }
  }
  ORVEX_LOG("udp info: diconnected id: %d,total online device : %d", static_cast<int>(id),
            static_cast<int>(server->GetConnectionCount()));
  return HR_OK;
}

// connect_udp_thread_lock held; `record` is paired.
void CUdpListenerImpl::NotifyPartnerOfClose(IUdpServer* server, S_DevicePair* record) {
  S_DevicePair* partner = RecordOf(server, record->m_pair_connid);
  if (partner == nullptr) return;
  if (IsPairDevice(record, partner)) {
    partner->m_paired = 0;
    partner->m_relay = 0;
    ORVEX_LOG("udp (OnClose) Send disconnect event to paired device : %d <-> %d", static_cast<int>(record->m_connid),
              static_cast<int>(record->m_pair_connid));
    SendDeviceNotify(server, record->m_pair_connid, record->config.m_pair_mac, devDisconnected);
  } else {
    ORVEX_LOG("udp (OnClose) Paired device to other pear, not send disconnect event : ->paird: %d",
              static_cast<int>(record->m_pair_connid));
  }
}

EnHandleResult CUdpListenerImpl::OnShutdown(IUdpServer*) {
  ORVEX_LOG("[udp shutdonw] When the udp service is stopped, stop the TCP service...");
  // The service lives while both transports do: the UDP side going down ends the TCP side too.
  if (m_tcp_server != nullptr) m_tcp_server->Stop();
  return HR_OK;
}
