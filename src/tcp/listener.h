// The TCP device service: the listener the TCP server calls for every event
// of every device connection.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "main/settings.h"
#include "net/tcp_server.h"
#include "protocol/device_record.h"
#include "protocol/identity_index.h"

// RAII over connect_tcp_thread_lock: every read or
// write of another connection's record, every use of the connection cache and
// every pairing search goes under it. Not recursive: never nest two.
struct TcpLockGuard {
  TcpLockGuard() { pthread_mutex_lock(&connect_tcp_thread_lock); }
  ~TcpLockGuard() { pthread_mutex_unlock(&connect_tcp_thread_lock); }
  TcpLockGuard(const TcpLockGuard&) = delete;
  TcpLockGuard& operator=(const TcpLockGuard&) = delete;
};

class CListenerImpl : public CTcpServerListener {
 public:
  using CTcpServerListener::OnReceive;

  ~CListenerImpl() override;

  EnHandleResult OnAccept(ITcpServer* server, CONNID id, UINT_PTR client) override;
  EnHandleResult OnReceive(ITcpServer* server, CONNID id, const BYTE* data, int length) override;
  EnHandleResult OnSend(ITcpServer* server, CONNID id, const BYTE* data, int length) override;
  EnHandleResult OnClose(ITcpServer* server, CONNID id, EnSocketOperation operation,
                         int error_code) override;

  // The connection cache: live connection ids, oldest first. Both take
  // connect_tcp_thread_lock themselves.
  virtual bool OnAddConnectIdToCache(ITcpServer* server, CONNID id);
  virtual bool OnRemoveConnectIdFromCache(CONNID id);

  // A copy of the cache, taken under connect_tcp_thread_lock.
  std::vector<CONNID> SnapshotConnectIds();

  // The command scanner with the TCP log lines; copies checked frames into the
  // record under connect_tcp_thread_lock.
  void PaserCommands(S_DevicePair* record, const BYTE* data, int length, const DeviceCmdCb& callback);

  // The command handler: called by the scanner once per recognised command of
  // connection `id`, whose own record is `record`.
  virtual void OnDeviceCommand(ITcpServer* server, CONNID id, S_DevicePair* record, E_DeviceCommand command);

  // The pairing search over the connection cache, newest first. Caller holds
  // connect_tcp_thread_lock.
  bool findPairDevice(ITcpServer* server, S_DevicePair* record, bool& need_reconfig);

  // Sends the 12-byte status frame to `id` and logs "(%d)%s : %s " with `mac` (6 bytes, used only for the log). The
  // caller reads `mac` from a record under the lock when it is not its own.
  void SendDeviceNotify(ITcpServer* server, CONNID id, const std::uint8_t* mac, E_DeviceStatus status);
  // Builds one pair-address frame (A's addresses first) and sends the same 85
  // bytes to A, then B. Takes connect_tcp_thread_lock itself to read both
  // records: call it without holding the lock. Sends after releasing it.
  void SendDeviceRemoteIPPort(ITcpServer* server, CONNID a, CONNID b);

 protected:
  // The record of connection `id`, or null. Under connect_tcp_thread_lock for
  // any connection but the caller's own.
  static S_DevicePair* RecordOf(ITcpServer* server, CONNID id);

  void HandleConfig(ITcpServer* server, CONNID id, S_DevicePair* record);
  void HandleAddressExchange(ITcpServer* server, S_DevicePair* record);
  void HandleDelayReport(ITcpServer* server, S_DevicePair* record);
  void HandleRelay(ITcpServer* server, CONNID id, S_DevicePair* record);
  // Tells an intact partner that `record`'s connection has gone. Lock held.
  void NotifyPartnerOfClose(ITcpServer* server, S_DevicePair* record);

  // Relay flow control: `sender` is not read while `receiver`'s queue is long.
  void PauseSender(ITcpServer* server, CONNID sender, CONNID receiver);
  void ResumeSender(ITcpServer* server, CONNID receiver);

  std::vector<CONNID> m_connect_ids;
  std::uint64_t m_cache_adds = 0;  // ids ever added: each record's m_cache_order
  // Configured records by identity, for the pairing search. Under connect_tcp_thread_lock.
  IdentityIndex m_identities;
  // receiver -> the relaying sender paused for it. Under connect_tcp_thread_lock.
  std::unordered_map<CONNID, CONNID> m_paused_senders;
};
