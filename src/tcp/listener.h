// The TCP device service: the listener the TCP server calls for every event
// of every device connection.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <vector>

#include "main/settings.h"
#include "net/tcp_server.h"
#include "protocol/device_record.h"

// RAII over connect_tcp_thread_lock (design.md safe form 1): every read or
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
  EnHandleResult OnClose(ITcpServer* server, CONNID id, EnSocketOperation operation,
                         int error_code) override;

  // The connection cache: live connection ids, oldest first. Both take
  // connect_tcp_thread_lock themselves.
  virtual bool OnAddConnectIdToCache(ITcpServer* server, CONNID id);
  virtual bool OnRemoveConnectIdFromCache(CONNID id);

  // A copy of the cache, taken under connect_tcp_thread_lock.
  std::vector<CONNID> SnapshotConnectIds();

  // The command scanner of Part 3.3 with the TCP log lines (protocol/scanner.h).
  void PaserCommands(S_DevicePair* record, const BYTE* data, int length, const DeviceCmdCb& callback);

  // The command handler: called by the scanner once per recognised command of
  // connection `id`, whose own record is `record`. For now it only resets the
  // four scanner fill counts (the callback contract of Part 3.3); the TCP
  // pairing issue extends it with the handling of each command (Part 4.2).
  virtual void OnDeviceCommand(ITcpServer* server, CONNID id, S_DevicePair* record, E_DeviceCommand command);

  // Part 3.4 (src/tcp/tcp_frames.cpp). Sends the 12-byte status frame to `id`
  // and logs "(%d)%s : %s " with `mac` (6 bytes, used only for the log). The
  // caller reads `mac` from a record under the lock when it is not its own.
  void SendDeviceNotify(ITcpServer* server, CONNID id, const std::uint8_t* mac, E_DeviceStatus status);
  // Builds one pair-address frame (A's addresses first) and sends the same 85
  // bytes to A, then B. Takes connect_tcp_thread_lock itself to read both
  // records: call it without holding the lock. Sends after releasing it.
  void SendDeviceRemoteIPPort(ITcpServer* server, CONNID a, CONNID b);

 protected:
  std::vector<CONNID> m_connect_ids;
};
