#include "tcp/listener.h"

#include <algorithm>
#include <mutex>

#include "directory/directory.h"
#include "log/log.h"
#include "main/settings.h"
#include "metrics/metrics.h"
#include "protocol/scanner.h"

CListenerImpl::~CListenerImpl() = default;

bool CListenerImpl::OnAddConnectIdToCache(ITcpServer*, CONNID id) {
  TcpLockGuard lock;
  m_connect_ids.push_back(id);
  ++m_cache_adds;
  return true;
}

bool CListenerImpl::OnRemoveConnectIdFromCache(CONNID id) {
  TcpLockGuard lock;
  auto it = std::find(m_connect_ids.begin(), m_connect_ids.end(), id);
  if (it == m_connect_ids.end()) return false;
  m_connect_ids.erase(it);
  return true;
}

std::vector<CONNID> CListenerImpl::SnapshotConnectIds() {
  TcpLockGuard lock;
  return m_connect_ids;
}

EnHandleResult CListenerImpl::OnAccept(ITcpServer* server, CONNID id, UINT_PTR) {
  metrics::CountAccepted(metrics::kTcp);
  OnAddConnectIdToCache(server, id);
  void* extra = nullptr;
  if (server->GetConnectionExtra(id, &extra) && extra == nullptr) {
    S_DevicePair* record = NewDevicePair(m_server_list_pack.m_count);
    {
      // Connections are accepted one at a time, so the add above was the last.
      TcpLockGuard lock;
      record->m_cache_order = m_cache_adds;
    }
    // The connection may have vanished in between: nobody else would free it.
    if (!server->SetConnectionExtra(id, record)) FreeDevicePair(record);
  }
  ORVEX_LOG("info: new device online, connect id: %d,total online device : %d", static_cast<int>(id),
            static_cast<int>(server->GetConnectionCount()));
  return HR_OK;
}

void CListenerImpl::PaserCommands(S_DevicePair* record, const BYTE* data, int length,
                                  const DeviceCmdCb& callback) {
  ::PaserCommands(E_ScanTransport::kTcp, record, data, length, callback, &connect_tcp_thread_lock);
}

EnHandleResult CListenerImpl::OnClose(ITcpServer* server, CONNID id, EnSocketOperation, int) {
  metrics::CountClosed(metrics::kTcp);
  OnRemoveConnectIdFromCache(id);
  void* extra = nullptr;
  if (server->GetConnectionExtra(id, &extra)) {
    auto* record = static_cast<S_DevicePair*>(extra);
    if (record == nullptr) {
      ORVEX_LOG("fatal error : get extra objetc is null");
    } else {
      {
        // The pair flag is written by other connections' handlers; the partner
        // is told and the record freed in one hold of the lock.
        TcpLockGuard lock;
        if (record->m_paired) {
          NotifyPartnerOfClose(server, record);
        } else {
          ORVEX_LOG("(OnClose) sigle device offline notification : %s",
                    ToMacString(record->config.m_mac, 6).c_str());
        }
        m_identities.Remove(record);
        FreeDevicePair(record);
        server->SetConnectionExtra(id, nullptr);
      }
      // A sender paused because this connection read slowly must not wait for ever.
      ResumeSender(server, id);
    }
  }
  ORVEX_LOG("info: diconnected id: %d,total online device : %d", static_cast<int>(id),
            static_cast<int>(server->GetConnectionCount()));
  return HR_OK;
}
