// What the TCP device service does with a device's bytes: relay them to the
// partner, or scan them for commands and answer those.
//
// Records of other connections (partners, pairing candidates) are only used
// under connect_tcp_thread_lock, which OnClose also holds when it frees a
// record, so a record is never used after its connection closed. A status
// frame is sent under the lock where the order of frames to two devices
// depends on it; sends only queue, so the lock is never held across a wait.
#include <cstring>

#include "directory/directory.h"
#include "log/log.h"
#include "main/settings.h"
#include "metrics/metrics.h"
#include "protocol/frames.h"
#include "protocol/pairing.h"
#include "protocol/scanner.h"
#include "tcp/listener.h"

namespace {

// A relaying device may send faster than its partner reads. Past the high
// mark of bytes queued for the partner the sender is not read any more (TCP
// flow control then slows it down), and it is read again once the partner's
// queue is below the low mark. The gap keeps a steady stream from pausing and
// resuming on every block.
constexpr int kRelayHighWater = 1024 * 1024;
constexpr int kRelayLowWater = 256 * 1024;

bool IsRoleRWVO(const S_DevicePair& r) { return std::memcmp(r.config.m_device_kind, "RWVO", 4) == 0; }

}  // namespace

S_DevicePair* CListenerImpl::RecordOf(ITcpServer* server, CONNID id) {
  void* extra = nullptr;
  if (!server->GetConnectionExtra(id, &extra)) return nullptr;
  return static_cast<S_DevicePair*>(extra);
}

EnHandleResult CListenerImpl::OnReceive(ITcpServer* server, CONNID id, const BYTE* data, int length) {
  S_DevicePair* record = RecordOf(server, id);
  if (record == nullptr) return HR_OK;

  // Relay fast path: the flags are written by other connections' handlers, so
  // read them under the lock, then forward without it.
  bool relay;
  CONNID partner;
  {
    TcpLockGuard lock;
    relay = record->m_paired && record->m_relay;
    partner = record->m_pair_connid;
  }
  if (relay && server->IsConnected(partner)) {
    if (server->Send(partner, data, length)) {
      metrics::CountRelayedBytes(metrics::kTcp, static_cast<std::uint64_t>(length));
    } else {
      metrics::CountSendError(metrics::kTcp);
    }
    int pending = 0;
    if (server->GetPendingDataLength(partner, pending) && pending > kRelayHighWater) PauseSender(server, id, partner);
    return HR_OK;
  }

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

EnHandleResult CListenerImpl::OnSend(ITcpServer* server, CONNID id, const BYTE*, int) {
  int pending = 0;
  if (server->GetPendingDataLength(id, pending) && pending < kRelayLowWater) ResumeSender(server, id);
  return HR_OK;
}

// Pause first, then record who waits: a drain that comes in between finds no
// entry, so look at the queue once more afterwards.
void CListenerImpl::PauseSender(ITcpServer* server, CONNID sender, CONNID receiver) {
  server->PauseReceive(sender, true);
  {
    TcpLockGuard lock;
    m_paused_senders[receiver] = sender;
  }
  int pending = 0;
  if (!server->GetPendingDataLength(receiver, pending) || pending < kRelayLowWater) ResumeSender(server, receiver);
}

void CListenerImpl::ResumeSender(ITcpServer* server, CONNID receiver) {
  CONNID sender = 0;
  {
    TcpLockGuard lock;
    auto it = m_paused_senders.find(receiver);
    if (it == m_paused_senders.end()) return;
    sender = it->second;
    m_paused_senders.erase(it);
  }
  server->PauseReceive(sender, false);
}

void CListenerImpl::OnDeviceCommand(ITcpServer* server, CONNID id, S_DevicePair* record, E_DeviceCommand command) {
  ResetScannerWindows(record);
  metrics::CountCommand(metrics::kTcp, command);
  switch (command) {
    case cmdIpList:
      if (!server->Send(id, m_server_list_pack.m_bytes.data(), static_cast<int>(m_server_list_pack.m_bytes.size())))
        metrics::CountSendError(metrics::kTcp);
      break;
    case cmdIpPing:
      if (!server->Send(id, m_server_ping_pack.m_bytes.data(), static_cast<int>(m_server_ping_pack.m_bytes.size())))
        metrics::CountSendError(metrics::kTcp);
      break;
    case cmdLocalIPPort: {
      CONNID own;
      std::string lan_ip;
      std::uint16_t lan_port;
      {
        TcpLockGuard lock;
        own = record->m_connid;
        lan_ip = log_escape(record->lanipp.m_local_ip, sizeof(record->lanipp.m_local_ip));
        lan_port = record->lanipp.m_local_port;
      }
      ORVEX_LOG("device %d local ip#port: %s#%d", static_cast<int>(own), lan_ip.c_str(), lan_port);
      if (!server->Send(id, m_server_ping_pack.m_bytes.data(), static_cast<int>(m_server_ping_pack.m_bytes.size())))
        metrics::CountSendError(metrics::kTcp);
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

void CListenerImpl::HandleConfig(ITcpServer* server, CONNID id, S_DevicePair* record) {
  TcpLockGuard lock;
  record->m_connid = id;
  record->m_configured = 1;
  record->m_paired = 0;
  record->m_relay = 0;
  m_identities.File(record, record->m_cache_order);
  ORVEX_LOG("(need reconfig %s)configure device ,id : %d", record->config.m_need_reconfig == 1 ? "true" : "false",
            static_cast<int>(record->m_connid));
  bool need_reconfig = false;
  if (findPairDevice(server, record, need_reconfig)) {
    metrics::CountPairing(metrics::kTcp);
    E_DeviceStatus status = need_reconfig ? devNeedReinitial : devConnect;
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

// connect_tcp_thread_lock held.
bool CListenerImpl::findPairDevice(ITcpServer* server, S_DevicePair* record, bool& need_reconfig) {
  need_reconfig = false;
  if (!record->m_configured) return false;
  // Only records that carry the wanted identity can name this one back; the
  // index gives them newest first, as a walk of the cache would meet them.
  const std::vector<CONNID> candidates = m_identities.Ids(record->config.m_pair_mac);
  S_DevicePair* partner = SearchPair(
      *record, candidates, [&](CONNID id) { return RecordOf(server, id); }, [](S_DevicePair&) {});
  if (partner == nullptr) return false;
  LinkPair(*record, *partner, true);
  if (record->config.m_need_reconfig == 1 || partner->config.m_need_reconfig == 1) {
    need_reconfig = true;
    ORVEX_LOG("device paried need recconfig :self(%d) <=> pair(%d) ", static_cast<int>(record->m_connid),
              static_cast<int>(record->m_pair_connid));
  }
  ORVEX_LOG("device paried :self(%d) <=> pair(%d)", static_cast<int>(record->m_connid),
            static_cast<int>(record->m_pair_connid));
  return true;
}

void CListenerImpl::HandleAddressExchange(ITcpServer* server, S_DevicePair* record) {
  CONNID first, second;
  {
    TcpLockGuard lock;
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
  // It reads both records under the lock itself and sends after releasing it.
  SendDeviceRemoteIPPort(server, first, second);
}

void CListenerImpl::HandleDelayReport(ITcpServer* server, S_DevicePair* record) {
  S_ServerTime best{};
  CONNID own, partner_id;
  std::string own_mac, partner_mac;
  {
    TcpLockGuard lock;
    S_DevicePair* partner = record->m_paired ? RecordOf(server, record->m_pair_connid) : nullptr;
    if (partner == nullptr) {
      ORVEX_LOG("warning: %s device not paired!", ToMacString(record->config.m_mac, 6).c_str());
      return;
    }
    if (!ChooseServer(*record, *partner, best)) return;
    own = record->m_connid;
    partner_id = record->m_pair_connid;
    own_mac = ToMacString(record->config.m_mac, 6);
    partner_mac = ToMacString(partner->config.m_mac, 6);
  }
  auto frame = BuildSwitchServerFrame(best);
  if (!server->Send(own, frame.data(), static_cast<int>(frame.size()))) metrics::CountSendError(metrics::kTcp);
  if (!server->Send(partner_id, frame.data(), static_cast<int>(frame.size()))) metrics::CountSendError(metrics::kTcp);
  ORVEX_LOG("[%s]<=>[%s]: change server to %s ,total delay %d ms.", own_mac.c_str(), partner_mac.c_str(),
            log_escape(best.m_ip, sizeof(best.m_ip)).c_str(), static_cast<int>(best.delay_ms));
}

void CListenerImpl::HandleRelay(ITcpServer* server, CONNID id, S_DevicePair* record) {
  TcpLockGuard lock;
  CONNID partner_id = record->m_pair_connid;
  S_DevicePair* partner = record->m_paired ? RecordOf(server, partner_id) : nullptr;
  if (SwitchRelayOn(record, id, partner, partner_id)) {
    SendDeviceNotify(server, id, record->config.m_mac, devRelay);
    SendDeviceNotify(server, partner_id, record->config.m_pair_mac, devRelay);
  } else {
    SendDeviceNotify(server, id, record->config.m_mac, devDisconnected);
  }
}

// Called by OnClose, under the lock, for a closing record whose pair flag is set.
void CListenerImpl::NotifyPartnerOfClose(ITcpServer* server, S_DevicePair* record) {
  S_DevicePair* partner = RecordOf(server, record->m_pair_connid);
  if (partner == nullptr) return;
  if (IsPairDevice(record, partner)) {
    partner->m_paired = 0;
    partner->m_relay = 0;
    ORVEX_LOG("(OnClose) Send disconnect event to paired device : %d <-> %d", static_cast<int>(record->m_connid),
              static_cast<int>(record->m_pair_connid));
    SendDeviceNotify(server, record->m_pair_connid, record->config.m_pair_mac, devDisconnected);
  } else {
    ORVEX_LOG("(OnClose) Paired device to other pear, not send disconnect event : ->paird: %d",
              static_cast<int>(record->m_pair_connid));
  }
}
