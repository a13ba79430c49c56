// The UDP connection table: each connection's last activity, the daily sweep
// of connections idle for more than a day, and an id that comes again.
#include <algorithm>

#include "log/log.h"
#include "service/service_lock.h"
#include "udp/udp_listener.h"

bool CUdpListenerImpl::OnAddConnectIdToCache(IUdpServer* server, CONNID id) {
  ServerPort<IUdpServer> port(server);
  S_DevicePair* record = nullptr;
  {
    ServiceLockGuard lock(m_service.lock());
    const std::int64_t now = Now();
    m_server = server;
    auto [entry, inserted] = m_connect_times.try_emplace(id, now);
    if (inserted) return true;
    ORVEX_LOG("udp warning: %d is already in table, now processing !!!!! ", static_cast<int>(id));
    record = m_service.RelinkRepeatedConnection(port, id);
    entry->second = now;
  }
  if (record == nullptr) return true;
  m_service.ResetDelayWindow(id, record);
  ORVEX_LOG("udp warning: %d clear old paried device, now processed !!!!! ", static_cast<int>(id));
  return true;
}

bool CUdpListenerImpl::OnRemoveConnectIdFromCache(CONNID id) {
  ServiceLockGuard lock(m_service.lock());
  m_connect_times.erase(id);
  return true;
}

// Per datagram: no lock and no lookup, as the server keeps the activity
// time; the sweep's due time is read without the lock and checked again under it.
bool CUdpListenerImpl::OnTouchConnectTimeStramp(IUdpServer* server, CONNID id) {
  (void)id;
  const std::int64_t now = Now();
  if (now - m_sweep_time.load(std::memory_order_relaxed) > kIdleSeconds) SweepIdleConnections(server, now);
  return true;
}

// Disconnect only queues the close; the entry leaves with OnClose.
void CUdpListenerImpl::SweepIdleConnections(IUdpServer* server, std::int64_t now) {
  ServiceLockGuard lock(m_service.lock());
  if (now - m_sweep_time.load(std::memory_order_relaxed) <= kIdleSeconds) return;  // another thread swept
  m_sweep_time.store(now, std::memory_order_relaxed);
  for (const auto& [id, since] : m_connect_times) {
    if (now - ActivityOf(server, id, since, now) > kIdleSeconds) server->Disconnect(id, true);
  }
}

std::int64_t CUdpListenerImpl::ActivityOf(IUdpServer* server, CONNID id, std::int64_t since, std::int64_t now) {
  std::uint32_t silent = 0;
  if (server == nullptr || !server->GetSilentSeconds(id, silent)) return since;
  return std::max(since, now - static_cast<std::int64_t>(silent));
}

std::map<CONNID, std::int64_t> CUdpListenerImpl::SnapshotConnectTimes() {
  ServiceLockGuard lock(m_service.lock());
  const std::int64_t now = Now();
  std::map<CONNID, std::int64_t> times = m_connect_times;
  for (auto& [id, at] : times) at = ActivityOf(m_server, id, at, now);
  return times;
}

std::int64_t CUdpListenerImpl::SweepTime() {
  ServiceLockGuard lock(m_service.lock());
  return m_sweep_time.load(std::memory_order_relaxed);
}
