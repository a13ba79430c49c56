// The UDP server behind IUdpServer (udp_server.h): its settings, state and
// lifecycle, over UdpCore (udp_core.h), which runs the readers, the table
// and the workers, and the port lock that keeps a second server off its port.
//
// Readers. One socket per reader thread on the server's port (SO_REUSEPORT):
// one per two cores, and no more than the worker threads asked for. Every
// datagram a reader relays costs the kernel about as much again outside the
// reader (the loopback or NIC path, waking the receiver), and the service's
// per-connection work (its lock, the log) serialises readers that run side
// by side; on two cores a second reader cost a third more CPU per datagram
// and a third of the connect-close rate, for no datagram more. The workers
// beyond the readers run tasks from other threads (at least one).
#pragma once

#include <cstdint>

#include "net/port_lock.h"
#include "net/server_common.h"
#include "net/server_settings.h"
#include "net/udp_core.h"
#include "net/udp_server.h"

namespace net::udp {

// The most readers a server runs (a connection's record keeps its reader in 8 bits).
inline constexpr std::uint32_t kMostReaders = 64;

// Readers for `workers` threads asked for on a machine of `cores`: half the cores, at least one.
std::uint32_t ReadersFor(std::uint32_t workers, std::uint32_t cores);

class CUdpServer final : public ServerSettings<IUdpServer> {
 public:
  explicit CUdpServer(IUdpServerListener* listener) : listener_(listener), core_(this, listener) {}
  ~CUdpServer() override;

  bool Start(const char* address, USHORT port) override;
  bool Stop() override;

  bool Send(CONNID id, const BYTE* data, int length, int offset) override {
    return core_.sender().Send(id, data, length, offset);
  }
  void BeginSendBurst() override { core_.sender().BeginBurst(); }
  void EndSendBurst() override { core_.sender().EndBurst(); }
  bool Disconnect(CONNID id, bool) override { return core_.Disconnect(id); }
  bool IsConnected(CONNID id) override { return core_.table().IsConnected(id); }
  bool SetConnectionExtra(CONNID id, void* extra) override { return core_.table().SetExtra(id, extra); }
  bool GetConnectionExtra(CONNID id, void** extra) override { return core_.table().GetExtra(id, extra); }
  bool GetRemoteAddress(CONNID id, char* address, int& length, USHORT& port) override;
  std::uint32_t GetConnectionCount() override { return core_.table().used(); }
  bool GetSilentSeconds(CONNID id, std::uint32_t& seconds) override {
    return core_.table().SilentSeconds(id, CoarseSeconds(), seconds);
  }

  std::int64_t OldestTurnMs() override { return core_.OldestTurnMs(); }

  // ---- UDP settings: checked and taken by the next Start ----------------
  void SetDetectAttempts(std::uint32_t v) override { detect_attempts_ = v; }
  void SetDetectInterval(std::uint32_t v) override { detect_interval_ = v; }
  void SetMarkSilence(bool v) override { mark_silence_ = v; }
  void SetMaxDatagramSize(std::uint32_t v) override { max_datagram_ = v; }

  std::uint32_t GetDetectAttempts() override { return detect_attempts_; }
  std::uint32_t GetDetectInterval() override { return detect_interval_; }
  bool IsMarkSilence() override { return mark_silence_; }
  std::uint32_t GetMaxDatagramSize() override { return max_datagram_; }

  // The cores the next Start chooses its readers for (0: the machine's), so
  // a test can run several readers on any machine.
  void SetCores(std::uint32_t cores) { cores_ = cores; }
  std::uint32_t readers() const { return core_.readers(); }

 private:
  EnSocketError CheckSettings() const;
  bool Bind(const char* address, USHORT port, EnSocketError& err);
  bool StartFailed(EnSocketError err);  // the state lock held

  IUdpServerListener* listener_;

  // The UDP settings, as set.
  std::uint32_t detect_attempts_ = 3;
  std::uint32_t detect_interval_ = 60000;
  bool mark_silence_ = true;
  std::uint32_t max_datagram_ = kUdpDefaultMaxDatagram;
  std::uint32_t cores_ = 0;

  PortLock port_lock_;
  UdpCore core_;
};

}  // namespace net::udp
