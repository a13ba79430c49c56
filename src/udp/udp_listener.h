// The UDP device service: the listener the UDP server calls for every event
// of every device connection (one connection per remote address).
#pragma once

#include <pthread.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "main/settings.h"
#include "net/tcp_server.h"
#include "net/udp_server.h"
#include "protocol/device_record.h"
#include "protocol/identity_index.h"

// RAII over connect_udp_thread_lock: every read or
// write of another connection's record, every use of the connection table and
// every pairing search, old-connection clearing and relay switch goes under
// it. Not recursive: never nest two.
struct UdpLockGuard {
  UdpLockGuard() { pthread_mutex_lock(&connect_udp_thread_lock); }
  ~UdpLockGuard() { pthread_mutex_unlock(&connect_udp_thread_lock); }
  UdpLockGuard(const UdpLockGuard&) = delete;
  UdpLockGuard& operator=(const UdpLockGuard&) = delete;
};

class CUdpListenerImpl : public CUdpServerListener {
 public:
  using CUdpServerListener::OnReceive;
  // Whole seconds since the epoch; time() unless a test moves the clock.
  using TimeSource = std::function<std::int64_t()>;

  // A connection idle for longer than this is closed by the sweep, which runs
  // at most once per this period.
  static constexpr std::int64_t kIdleSeconds = 86400;

  // `tcp_server` is stopped whenever the UDP server shuts down.
  explicit CUdpListenerImpl(ITcpServer* tcp_server = nullptr, TimeSource now = nullptr);
  ~CUdpListenerImpl() override;
  void SetTcpServer(ITcpServer* tcp_server) { m_tcp_server = tcp_server; }

  EnHandleResult OnPrepareListen(IUdpServer* server, SOCKET socket) override;
  EnHandleResult OnAccept(IUdpServer* server, CONNID id, UINT_PTR client) override;
  EnHandleResult OnReceive(IUdpServer* server, CONNID id, const BYTE* data, int length) override;
  EnHandleResult OnClose(IUdpServer* server, CONNID id, EnSocketOperation operation, int error_code) override;
  EnHandleResult OnShutdown(IUdpServer* server) override;

  // The connection table: id -> time of last activity. These three take
  // connect_udp_thread_lock themselves.
  virtual bool OnAddConnectIdToCache(IUdpServer* server, CONNID id);
  virtual bool OnRemoveConnectIdFromCache(CONNID id);
  // Refreshes the activity time and runs the idle sweep when it is due.
  virtual bool OnTouchConnectTimeStramp(IUdpServer* server, CONNID id);
  // Disconnects every other configured connection carrying `device`'s
  // identity (an unconfigured one has no identity yet), telling an intact
  // partner first. Caller holds connect_udp_thread_lock.
  virtual bool OnClearOldDeviceByMac(IUdpServer* server, S_DevicePair* device, CONNID id);

  // A copy of the table and the time of the last sweep, under the lock.
  std::map<CONNID, std::int64_t> SnapshotConnectTimes();
  std::int64_t SweepTime();

  // The command scanner with the UDP log lines; copies checked frames into the
  // record under connect_udp_thread_lock.
  void PaserCommands(S_DevicePair* record, const BYTE* data, int length, const DeviceCmdCb& callback);

  // The command callback for connection `id`, whose own record is `record`.
  virtual void OnDeviceCommand(IUdpServer* server, CONNID id, S_DevicePair* record, E_DeviceCommand command);

  // The pairing search over the table, highest id first. `paired` is the pair
  // flag the chosen pair gets; `notify_stale` tells relaying matches
  // devDisconnected before they are unpaired. Caller holds connect_udp_thread_lock.
  bool findPairDevice(IUdpServer* server, S_DevicePair* device, bool& need_reconfig, bool paired,
                      bool notify_stale);

  // Sends the 12-byte status frame to `id`; `mac` (6 bytes) is only logged.
  void SendDeviceNotify(IUdpServer* server, CONNID id, const std::uint8_t* mac, E_DeviceStatus status);
  // One pair-address frame (first's addresses first) sent to first, then
  // second. Takes connect_udp_thread_lock itself: call it without the lock.
  void SendDeviceRemoteIPPort(IUdpServer* server, CONNID first, CONNID second);
  // One switch-server frame carrying `best`, sent to first, then second.
  void SendDeviceSwitchServer(IUdpServer* server, const S_ServerTime* best, CONNID first, CONNID second);

 protected:
  // The record of connection `id`, or null. Under connect_udp_thread_lock for
  // any connection but the caller's own.
  static S_DevicePair* RecordOf(IUdpServer* server, CONNID id);
  std::int64_t Now() const { return m_now ? m_now() : DefaultNow(); }
  static std::int64_t DefaultNow();

  void HandleConfig(IUdpServer* server, CONNID id, S_DevicePair* record);
  void HandleAddressExchange(IUdpServer* server, S_DevicePair* record);
  void HandleDelayReport(IUdpServer* server, S_DevicePair* record);
  void HandleRelay(IUdpServer* server, CONNID id, S_DevicePair* record);
  // Tells an intact partner that `record`'s connection has gone. Lock held.
  void NotifyPartnerOfClose(IUdpServer* server, S_DevicePair* record);

  // Two datagrams of one connection may be delivered at once; the scanner
  // windows of a record must not see both. Striped by id: no per-record state,
  // and a shared stripe only serialises two connections' scans. Taken before
  // connect_udp_thread_lock, never after it.
  std::mutex& ScanGuard(CONNID id) { return m_scan_guards[id % m_scan_guards.size()]; }

  ITcpServer* m_tcp_server;
  TimeSource m_now;
  std::map<CONNID, std::int64_t> m_connect_times;  // under connect_udp_thread_lock
  std::int64_t m_sweep_time;                       // under connect_udp_thread_lock
  // Configured records by identity, filed with their connection id as their
  // place (the table is walked highest id first). Under connect_udp_thread_lock.
  IdentityIndex m_identities;
  std::array<std::mutex, 64> m_scan_guards;
};
