// The TCP device service: the listener the TCP server calls for every event
// of every device connection. What devices get is the device service's; this
// adapter keeps what only TCP has: the connection cache in order of arrival
// and flow control.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "net/tcp_server.h"
#include "service/device_service.h"

class CListenerImpl : public CTcpServerListener {
 public:
  using CTcpServerListener::OnReceive;

  // `lock` guards the device records and the cache (connect_tcp_thread_lock).
  explicit CListenerImpl(pthread_mutex_t& lock);
  ~CListenerImpl() override;

  EnHandleResult OnAccept(ITcpServer* server, CONNID id, UINT_PTR client) override;
  EnHandleResult OnReceive(ITcpServer* server, CONNID id, const BYTE* data, int length) override;
  EnHandleResult OnClose(ITcpServer* server, CONNID id, EnSocketOperation operation,
                         int error_code) override;
  // Flow control (relay_flow.cpp).
  EnHandleResult OnSendQueueHigh(ITcpServer* server, CONNID id) override;
  EnHandleResult OnSendQueueLow(ITcpServer* server, CONNID id) override;

  // The connection cache: live connection ids, oldest first. Both take the lock themselves.
  virtual bool OnAddConnectIdToCache(ITcpServer* server, CONNID id);
  virtual bool OnRemoveConnectIdFromCache(CONNID id);
  // A copy of the cache, taken under the lock.
  std::vector<CONNID> SnapshotConnectIds();

  // Scans bytes of a record for commands, as a receive does.
  void PaserCommands(S_DevicePair* record, const BYTE* data, int length, const DeviceCmdCb& callback);

  DeviceService& service() { return m_service; }

 protected:
  // Flow control (relay_flow.cpp): a receive notes the queues it leaves high;
  // its sender then waits for the one its bytes fill.
  void BeginReceive();
  void EndReceive(ITcpServer* server, CONNID sender, const S_Delivery& delivery);
  // `sender` is not read until `receiver`'s queue falls below the low mark.
  void HoldSender(ITcpServer* server, CONNID sender, CONNID receiver);
  void ResumeSender(ITcpServer* server, CONNID receiver);

  DeviceService m_service;
  std::vector<CONNID> m_connect_ids;  // under the service lock
  std::uint64_t m_cache_adds = 0;     // ids ever added: each record's place in the pairing walk
  std::mutex m_flow_mutex;
  // receiver -> the senders paused for it (its relaying partner, itself). Under m_flow_mutex.
  std::unordered_multimap<CONNID, CONNID> m_paused_senders;
};
