// What the UDP device service does with a device's datagrams: relay them to
// the partner, or scan them for commands and answer those; then refresh the
// connection's activity time.
//
// Records of other connections (partners, candidates, older connections of the
// same device) are only used under connect_udp_thread_lock, which OnClose also
// holds when it frees a record. A status frame is sent under the lock where
// the order of frames depends on it; sends only queue, so the lock is never
// held across a wait.
#include <cstring>

#include "directory/directory.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "protocol/frames.h"
#include "protocol/pairing.h"
#include "protocol/scanner.h"
#include "udp/udp_listener.h"

namespace {

bool IsRoleRWVO(const S_DevicePair& r) { return std::memcmp(r.config.m_device_kind, "RWVO", 4) == 0; }

void SendPacket(IUdpServer* server, CONNID id, const std::vector<unsigned char>& bytes) {
  if (!server->Send(id, bytes.data(), static_cast<int>(bytes.size()))) {
    metrics::CountSendError(metrics::kUdp);
    ORVEX_LOG("Send error : %s", SYS_GetLastErrorStr());
  }
}

}  // namespace

S_DevicePair* CUdpListenerImpl::RecordOf(IUdpServer* server, CONNID id) {
  void* extra = nullptr;
  if (!server->GetConnectionExtra(id, &extra)) return nullptr;
  return static_cast<S_DevicePair*>(extra);
}

void CUdpListenerImpl::PaserCommands(S_DevicePair* record, const BYTE* data, int length,
                                     const DeviceCmdCb& callback) {
  ::PaserCommands(E_ScanTransport::kUdp, record, data, length, callback, &connect_udp_thread_lock);
}

EnHandleResult CUdpListenerImpl::OnReceive(IUdpServer* server, CONNID id, const BYTE* data, int length) {
  void* extra = nullptr;
  if (!server->GetConnectionExtra(id, &extra)) {
    ORVEX_LOG("(fatal error) id -> %d has no extra object data ...", static_cast<int>(id));
  } else if (extra == nullptr) {
    ORVEX_LOG("(fatal error) id -> %d extra object is null ...", static_cast<int>(id));
  } else {
    auto* record = static_cast<S_DevicePair*>(extra);
    // The flags are written by other connections' handlers: read them under
    // the lock, then forward without it.
    bool relay;
    CONNID partner;
    {
      UdpLockGuard lock;
      relay = record->m_paired && record->m_relay;
      partner = record->m_pair_connid;
    }
    if (relay && server->IsConnected(partner)) {
      if (server->Send(partner, data, length)) {
        metrics::CountRelayedDatagram(static_cast<std::uint64_t>(length));
      } else {
        metrics::CountSendError(metrics::kUdp);
        ORVEX_LOG("Send error : %s", SYS_GetLastErrorStr());
      }
    } else {
      // One pointer captured: the std::function keeps it inline, no allocation per datagram.
      struct Context {
        CUdpListenerImpl* self;
        IUdpServer* server;
        CONNID id;
        S_DevicePair* record;
      } ctx{this, server, id, record};
      const DeviceCmdCb handler = [c = &ctx](E_DeviceCommand command) {
        c->self->OnDeviceCommand(c->server, c->id, c->record, command);
      };
      std::lock_guard<std::mutex> guard(ScanGuard(id));
      PaserCommands(record, data, length, handler);
    }
  }
  OnTouchConnectTimeStramp(server, id);
  return HR_OK;
}

void CUdpListenerImpl::OnDeviceCommand(IUdpServer* server, CONNID id, S_DevicePair* record,
                                       E_DeviceCommand command) {
  ResetScannerWindows(record);
  metrics::CountCommand(metrics::kUdp, command);
  switch (command) {
    case cmdIpList:
      SendPacket(server, id, m_server_list_pack.m_bytes);
      break;
    case cmdIpPing:
      SendPacket(server, id, m_server_ping_pack.m_bytes);
      break;
    case cmdLocalIPPort: {
      if (m_enable_log) {
        UdpLockGuard lock;
        ORVEX_LOG("UDP device %d local ip/port: %s # %d", static_cast<int>(record->m_connid),
                  log_escape(record->lanipp.m_local_ip, sizeof(record->lanipp.m_local_ip)).c_str(),
                  record->lanipp.m_local_port);
      }
      SendPacket(server, id, m_server_ping_pack.m_bytes);
      break;
    }
    case cmdConfig:
      HandleConfig(server, id, record);
      break;
    case cmdIPPort:
      HandleAddressExchange(server, record);
      break;
    case cmdIpTime:
      HandleDelayReport(server, record);
      break;
    case cmdRelay:
      HandleRelay(server, id, record);
      break;
  }
}

void CUdpListenerImpl::HandleConfig(IUdpServer* server, CONNID id, S_DevicePair* record) {
  // One hold: the old partner's devDisconnected goes out before the new pair's frames.
  UdpLockGuard lock;
  record->m_connid = id;
  record->m_configured = 1;
  record->m_paired = 0;
  record->m_relay = 0;
  m_identities.File(record, id);
  ORVEX_LOG("(need reconfig %s)configure device ,id : %d", record->config.m_need_reconfig == 1 ? "true" : "false",
            static_cast<int>(record->m_connid));
  OnClearOldDeviceByMac(server, record, id);
  bool need_reconfig = false;
  if (findPairDevice(server, record, need_reconfig, true, false)) {
    metrics::CountPairing(metrics::kUdp);
    const E_DeviceStatus status = need_reconfig ? devNeedReinitial : devConnect;
    SendDeviceNotify(server, record->m_connid, record->config.m_mac, status);
    SendDeviceNotify(server, record->m_pair_connid, record->config.m_pair_mac, status);
    if (need_reconfig) {
      record->config.m_need_reconfig = 0;
      if (S_DevicePair* partner = RecordOf(server, record->m_pair_connid)) partner->config.m_need_reconfig = 0;
    }
  } else {
    SendDeviceNotify(server, record->m_connid, record->config.m_mac, devDisconnected);
  }
}

// connect_udp_thread_lock held.
bool CUdpListenerImpl::findPairDevice(IUdpServer* server, S_DevicePair* device, bool& need_reconfig, bool paired,
                                      bool notify_stale) {
  need_reconfig = false;
  if (!device->m_configured) return false;
  if (m_connect_times.empty()) {
    ORVEX_LOG("device paried failed : no pair device found ... ");
    return false;
  }
  // Only records that carry the wanted identity can name this one back; the
  // index gives them highest id first, as a walk of the table would meet them.
  const std::vector<CONNID> candidates = m_identities.Ids(device->config.m_pair_mac);
  S_DevicePair* partner = SearchPair(
      *device, candidates, [&](CONNID id) { return RecordOf(server, id); },
      [&](S_DevicePair& match) {
        if (notify_stale && match.m_relay) SendDeviceNotify(server, match.m_connid, match.config.m_mac, devDisconnected);
      });
  if (partner == nullptr) {
    ORVEX_LOG("device paried failed : no pair device found ... ");
    return false;
  }
  LinkPair(*device, *partner, paired);
  if (device->config.m_need_reconfig == 1 || partner->config.m_need_reconfig == 1) {
    need_reconfig = true;
    ORVEX_LOG("device paried need recconfig :self(%d) <=> pair(%d) ", static_cast<int>(device->m_connid),
              static_cast<int>(device->m_pair_connid));
  }
  ORVEX_LOG("device paried :self(%d) <=> pair(%d)", static_cast<int>(device->m_connid),
            static_cast<int>(device->m_pair_connid));
  return true;
}

void CUdpListenerImpl::HandleAddressExchange(IUdpServer* server, S_DevicePair* record) {
  CONNID first, second;
  {
    UdpLockGuard lock;
    if (!record->m_paired || RecordOf(server, record->m_pair_connid) == nullptr) {
      ORVEX_LOG("error :device %d local ip#port: %s#%d , is not paried", static_cast<int>(record->m_connid),
                log_escape(record->lanipp.m_local_ip, sizeof(record->lanipp.m_local_ip)).c_str(),
                record->lanipp.m_local_port);
      return;
    }
    // A device with the role tag "RWVO" is put second.
    first = IsRoleRWVO(*record) ? record->m_pair_connid : record->m_connid;
    second = IsRoleRWVO(*record) ? record->m_connid : record->m_pair_connid;
  }
  SendDeviceRemoteIPPort(server, first, second);
}

void CUdpListenerImpl::HandleDelayReport(IUdpServer* server, S_DevicePair* record) {
  S_ServerTime best{};
  CONNID own, partner_id;
  std::string own_mac, partner_mac;
  {
    UdpLockGuard lock;
    S_DevicePair* partner = record->m_paired ? RecordOf(server, record->m_pair_connid) : nullptr;
    if (partner == nullptr) {
      ORVEX_LOG("warning: %s device not paired!", ToMacString(record->config.m_mac, 6).c_str());
      return;
    }
    if (!ChooseServer(*record, *partner, best)) return;
    own = record->m_connid;
    partner_id = record->m_pair_connid;
    if (m_enable_log) {
      own_mac = ToMacString(record->config.m_mac, 6);
      partner_mac = ToMacString(partner->config.m_mac, 6);
    }
  }
  SendDeviceSwitchServer(server, &best, own, partner_id);
  ORVEX_LOG("[%s]<=>[%s]: change server to %s ,total delay %d ms.", own_mac.c_str(), partner_mac.c_str(),
            log_escape(best.m_ip, sizeof(best.m_ip)).c_str(), static_cast<int>(best.delay_ms));
}

void CUdpListenerImpl::HandleRelay(IUdpServer* server, CONNID id, S_DevicePair* record) {
  UdpLockGuard lock;
  const CONNID partner_id = record->m_pair_connid;
  S_DevicePair* partner = record->m_paired ? RecordOf(server, partner_id) : nullptr;
  if (SwitchRelayOn(record, id, partner, partner_id)) {
    SendDeviceNotify(server, id, record->config.m_mac, devRelay);
    SendDeviceNotify(server, partner_id, record->config.m_pair_mac, devRelay);
  } else {
    SendDeviceNotify(server, id, record->config.m_mac, devDisconnected);
  }
}
