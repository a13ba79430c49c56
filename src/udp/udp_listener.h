// The UDP device service: the listener the UDP server calls for every event
// of every device connection (one connection per remote address). What
// devices get is the device service's; this adapter keeps what only UDP has:
// the socket's receive buffer, the connection table with each connection's
// last activity, the daily sweep of idle connections, the clearing of a
// device's older connections, and stopping the TCP side at shutdown.
//
// Activity: the server keeps each connection's time of last delivery
// (IUdpServer::GetSilentSeconds); the sweep and SnapshotConnectTimes ask it,
// so a delivered datagram costs no lock here.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>

#include "net/udp_server.h"
#include "service/device_service.h"

class CUdpListenerImpl : public CUdpServerListener {
 public:
  using CUdpServerListener::OnReceive;
  // Whole seconds since the epoch; time() unless a test moves the clock.
  using TimeSource = std::function<std::int64_t()>;
  // What else stops when the UDP server shuts down.
  using ShutdownHook = std::function<void()>;

  // A connection idle for longer than this is closed by the sweep, which runs
  // at most once per this period.
  static constexpr std::int64_t kIdleSeconds = 86400;

  // `lock` guards the device records and the table (connect_udp_thread_lock).
  explicit CUdpListenerImpl(pthread_mutex_t& lock, ShutdownHook on_shutdown = nullptr, TimeSource now = nullptr);
  ~CUdpListenerImpl() override;
  void SetShutdownHook(ShutdownHook on_shutdown) { m_on_shutdown = std::move(on_shutdown); }
  // The socket's kernel receive buffer, set before the server reads; never
  // less than 4 MiB, a relay's floor.
  void SetReceiveBufferSize(std::uint32_t bytes) { m_receive_buffer_size = bytes; }

  EnHandleResult OnPrepareListen(IUdpServer* server, SOCKET socket) override;
  EnHandleResult OnAccept(IUdpServer* server, CONNID id, UINT_PTR client) override;
  EnHandleResult OnReceive(IUdpServer* server, CONNID id, const BYTE* data, int length) override;
  EnHandleResult OnClose(IUdpServer* server, CONNID id, EnSocketOperation operation, int error_code) override;
  EnHandleResult OnShutdown(IUdpServer* server) override;

  // The connection table: id -> time of accept (or of an id's repeated
  // accept). These three take the lock when they need it.
  virtual bool OnAddConnectIdToCache(IUdpServer* server, CONNID id);
  virtual bool OnRemoveConnectIdFromCache(CONNID id);
  // Called after every delivered datagram: the idle sweep when it is due,
  // which it sees without the lock.
  virtual bool OnTouchConnectTimeStramp(IUdpServer* server, CONNID id);
  // Disconnects every other configured connection carrying `device`'s
  // identity, telling an intact partner first. Caller holds the lock.
  virtual bool OnClearOldDeviceByMac(IUdpServer* server, S_DevicePair* device, CONNID id);

  // Each connection's time of last activity, and the time of the last sweep, under the lock.
  std::map<CONNID, std::int64_t> SnapshotConnectTimes();
  std::int64_t SweepTime();

  // Scans bytes of a record for commands, as a receive does.
  void PaserCommands(S_DevicePair* record, const BYTE* data, int length, const DeviceCmdCb& callback);

  DeviceService& service() { return m_service; }

 protected:
  std::int64_t Now() const { return m_now ? m_now() : DefaultNow(); }
  static std::int64_t DefaultNow();
  void LogRemoteAddress(IUdpServer* server, CONNID id);
  [[noreturn]] static void AbortForTheBuffer();
  void SweepIdleConnections(IUdpServer* server, std::int64_t now);
  // Lock held: the activity time of the entry (id, `since`), as of `now`.
  std::int64_t ActivityOf(IUdpServer* server, CONNID id, std::int64_t since, std::int64_t now);

  DeviceService m_service;
  ShutdownHook m_on_shutdown;
  TimeSource m_now;
  std::uint32_t m_receive_buffer_size = 4096;
  std::map<CONNID, std::int64_t> m_connect_times;  // under the service lock
  std::atomic<std::int64_t> m_sweep_time;          // written under the service lock
  IUdpServer* m_server = nullptr;  // the server the snapshot asks; set at accept, under the lock
};
