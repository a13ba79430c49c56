/*
 * Passes the TCP server's accept, receive and close events to the device service, wrapping the
 * server in a TcpPort each time. It also keeps the connection ids in order of arrival, under the
 * service's lock. That lock is not recursive, so the handlers release it before they call the
 * service.
 */
#include "tcp/listener.h"

#include <algorithm>

#include "protocol/scanner.h"
#include "service/service_lock.h"

namespace {
using TcpPort = ServerPort<ITcpServer>;
}  // namespace

CListenerImpl::CListenerImpl(pthread_mutex_t& lock) : m_service(lock, kTcpDialect) {}

CListenerImpl::~CListenerImpl() = default;

bool CListenerImpl::OnAddConnectIdToCache(ITcpServer*, CONNID id) {
  ServiceLockGuard lock(m_service.lock());
  m_connect_ids.push_back(id);
  // Never goes down, so no number is given twice: after three adds and one removal the next
  // connection gets 4, where the cache's size would give 3.
  ++m_cache_adds;
  return true;
}

bool CListenerImpl::OnRemoveConnectIdFromCache(CONNID id) {
  ServiceLockGuard lock(m_service.lock());
  auto it = std::find(m_connect_ids.begin(), m_connect_ids.end(), id);
  if (it == m_connect_ids.end()) return false;
  m_connect_ids.erase(it);
  return true;
}

std::vector<CONNID> CListenerImpl::SnapshotConnectIds() {
  ServiceLockGuard lock(m_service.lock());
  return m_connect_ids;
}

EnHandleResult CListenerImpl::OnAccept(ITcpServer* server, CONNID id, UINT_PTR) {
  OnAddConnectIdToCache(server, id);
  std::uint64_t walk_order;
  {
    // Connections are accepted one at a time, so the add above was the last.
    ServiceLockGuard lock(m_service.lock());
    walk_order = m_cache_adds;
  }
  TcpPort port(server);
  m_service.OnAccept(port, id, walk_order);
  m_service.MakeRoom(port, server->GetConnectionCount(), server->GetMaxConnectionCount());
  m_service.CloseSilentUnproven(port);
  return HR_OK;
}

EnHandleResult CListenerImpl::OnReceive(ITcpServer* server, CONNID id, const BYTE* data, int length) {
  TcpPort port(server);
  // Must come before the service sends: queues that go high on this thread are noted from here
  // until EndReceive, which pauses the sender if its bytes filled one.
  BeginReceive();
  const S_Delivery delivery = m_service.OnReceive(port, id, data, length);
  EndReceive(server, id, delivery);
  m_service.CloseSilentUnproven(port);
  return HR_OK;
}

void CListenerImpl::PaserCommands(S_DevicePair* record, const BYTE* data, int length, const DeviceCmdCb& callback) {
  ::PaserCommands(record, data, length, callback);
}

EnHandleResult CListenerImpl::OnClose(ITcpServer* server, CONNID id, EnSocketOperation, int) {
  OnRemoveConnectIdFromCache(id);
  TcpPort port(server);
  m_service.OnClose(port, id);
  // A sender paused because this connection read slowly must not wait for ever.
  ResumeSender(server, id);
  return HR_OK;
}
