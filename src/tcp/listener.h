// The TCP device service: the listener the TCP server calls for every event
// of every device connection.
#pragma once

#include <cstdint>
#include <vector>

#include "net/tcp_server.h"
#include "protocol/device_record.h"

class CListenerImpl : public CTcpServerListener {
 public:
  using CTcpServerListener::OnReceive;

  ~CListenerImpl() override;

  EnHandleResult OnAccept(ITcpServer* server, CONNID id, UINT_PTR client) override;
  EnHandleResult OnReceive(ITcpServer* server, CONNID id, const BYTE* data, int length) override;
  EnHandleResult OnClose(ITcpServer* server, CONNID id, EnSocketOperation operation,
                         int error_code) override;

  // The connection cache: live connection ids, oldest first. Both take
  // connect_tcp_thread_lock themselves.
  virtual bool OnAddConnectIdToCache(ITcpServer* server, CONNID id);
  virtual bool OnRemoveConnectIdFromCache(CONNID id);

  // A copy of the cache, taken under connect_tcp_thread_lock.
  std::vector<CONNID> SnapshotConnectIds();

 protected:
  std::vector<CONNID> m_connect_ids;
};
