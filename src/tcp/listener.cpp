#include "tcp/listener.h"

#include <algorithm>
#include <mutex>

#include "directory/directory.h"
#include "log/log.h"
#include "main/settings.h"
#include "protocol/scanner.h"

CListenerImpl::~CListenerImpl() = default;

bool CListenerImpl::OnAddConnectIdToCache(ITcpServer*, CONNID id) {
  TcpLockGuard lock;
  m_connect_ids.push_back(id);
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
  OnAddConnectIdToCache(server, id);
  void* extra = nullptr;
  if (server->GetConnectionExtra(id, &extra) && extra == nullptr) {
    server->SetConnectionExtra(id, NewDevicePair(m_server_list_pack.m_count));
  }
  ORVEX_LOG("info: new device online, connect id: %d,total online device : %d", static_cast<int>(id),
            static_cast<int>(server->GetConnectionCount()));
  return HR_OK;
}

void CListenerImpl::PaserCommands(S_DevicePair* record, const BYTE* data, int length,
                                  const DeviceCmdCb& callback) {
  ::PaserCommands(E_ScanTransport::kTcp, record, data, length, callback);
}

void CListenerImpl::OnDeviceCommand(ITcpServer*, CONNID, S_DevicePair* record, E_DeviceCommand) {
  ResetScannerWindows(record);
}

// The connection's own record needs no lock: one connection's callbacks never
// overlap, and OnClose (which frees it) runs after the last of them.
EnHandleResult CListenerImpl::OnReceive(ITcpServer* server, CONNID id, const BYTE* data, int length) {
  void* extra = nullptr;
  if (!server->GetConnectionExtra(id, &extra) || extra == nullptr) return HR_OK;
  auto* record = static_cast<S_DevicePair*>(extra);
  // One pointer captured: the std::function keeps it inline, no allocation per call.
  struct Context {
    CListenerImpl* self;
    ITcpServer* server;
    CONNID id;
    S_DevicePair* record;
  } ctx{this, server, id, record};
  const DeviceCmdCb handler = [c = &ctx](E_DeviceCommand command) {
    c->self->OnDeviceCommand(c->server, c->id, c->record, command);
  };
  PaserCommands(record, data, length, handler);
  return HR_OK;
}

EnHandleResult CListenerImpl::OnClose(ITcpServer* server, CONNID id, EnSocketOperation, int) {
  OnRemoveConnectIdFromCache(id);
  void* extra = nullptr;
  if (server->GetConnectionExtra(id, &extra)) {
    auto* record = static_cast<S_DevicePair*>(extra);
    if (record == nullptr) {
      ORVEX_LOG("fatal error : get extra objetc is null");
    } else {
      if (!record->m_paired) {
        ORVEX_LOG("(OnClose) sigle device offline notification : %s",
                  ToMacString(record->config.m_mac, 6).c_str());
      }
      TcpLockGuard lock;
      FreeDevicePair(record);
      server->SetConnectionExtra(id, nullptr);
    }
  }
  ORVEX_LOG("info: diconnected id: %d,total online device : %d", static_cast<int>(id),
            static_cast<int>(server->GetConnectionCount()));
  return HR_OK;
}
