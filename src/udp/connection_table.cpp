// The UDP connection table: each connection's last activity, the daily sweep
// of connections idle for more than a day, and an id that comes again.
#include "log/log.h"
#include "service/service_lock.h"
#include "udp/udp_listener.h"

bool CUdpListenerImpl::OnAddConnectIdToCache(IUdpServer* server, CONNID id) {
  ServerPort<IUdpServer> port(server);
  S_DevicePair* record = nullptr;
  {
    ServiceLockGuard lock(m_service.lock());
    const std::int64_t now = Now();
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

bool CUdpListenerImpl::OnTouchConnectTimeStramp(IUdpServer* server, CONNID id) {
  ServiceLockGuard lock(m_service.lock());
  const std::int64_t now = Now();
  auto entry = m_connect_times.find(id);
  if (entry != m_connect_times.end()) entry->second = now;
  if (now - m_sweep_time > kIdleSeconds) SweepIdleConnections(server, now);
  return true;
}

// Lock held. Disconnect only queues the close; the entry leaves with OnClose.
void CUdpListenerImpl::SweepIdleConnections(IUdpServer* server, std::int64_t now) {
  m_sweep_time = now;
  for (const auto& [id, last] : m_connect_times) {
    if (now - last > kIdleSeconds) server->Disconnect(id, true);
  }
}

std::map<CONNID, std::int64_t> CUdpListenerImpl::SnapshotConnectTimes() {
  ServiceLockGuard lock(m_service.lock());
  return m_connect_times;
}

std::int64_t CUdpListenerImpl::SweepTime() {
  ServiceLockGuard lock(m_service.lock());
  return m_sweep_time;
}
