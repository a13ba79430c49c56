// The status, pair-address and switch-server frames on UDP: built by the pure
// builders of protocol/frames.h, sent through the UDP server, failed sends logged.
#include <cstring>

#include "log/log.h"
#include "metrics/metrics.h"
#include "protocol/frames.h"
#include "udp/udp_listener.h"

namespace {

// The public half of a pair-address side: the peer address as the socket layer
// reports it (16-byte buffer). Left zero when the socket layer cannot give it.
void FillPublicAddress(IUdpServer* server, CONNID id, S_PairAddress& side) {
  char address[16] = {};
  int length = sizeof(address);
  USHORT port = 0;
  if (server->GetRemoteAddress(id, address, length, port)) {
    std::memcpy(side.m_public_ip, address, sizeof(address));
    side.m_public_port = port;
  }
}

void SendFrame(IUdpServer* server, CONNID id, const std::uint8_t* frame, std::size_t size) {
  if (!server->Send(id, frame, static_cast<int>(size))) {
    metrics::CountSendError(metrics::kUdp);
    ORVEX_LOG("Send error : %s", SYS_GetLastErrorStr());
  }
}

}  // namespace

void CUdpListenerImpl::SendDeviceNotify(IUdpServer* server, CONNID id, const std::uint8_t* mac,
                                        E_DeviceStatus status) {
  const auto frame = BuildStatusFrame(status);
  SendFrame(server, id, frame.data(), frame.size());
  const int index = static_cast<int>(status);
  const char* text = index >= 0 && index < 5 ? m_devicestatusdesc[index] : "";
  ORVEX_LOG("UDP (%d) %s : %s ", static_cast<int>(id), ToMacString(mac, 6).c_str(), text);
}

void CUdpListenerImpl::SendDeviceRemoteIPPort(IUdpServer* server, CONNID first, CONNID second) {
  S_PairAddress side_a{};
  S_PairAddress side_b{};
  {
    UdpLockGuard lock;
    const S_DevicePair* a = RecordOf(server, first);
    const S_DevicePair* b = RecordOf(server, second);
    if (a == nullptr || b == nullptr) {
      ORVEX_LOG("UDP fatal error : cant't get S_DevicePair data ...");
      return;
    }
    CopyLanAddress(*a, side_a);
    CopyLanAddress(*b, side_b);
  }
  FillPublicAddress(server, first, side_a);
  FillPublicAddress(server, second, side_b);
  const auto frame = BuildPairAddressFrame(side_a, side_b, deployment::FrameKey());
  SendFrame(server, first, frame.data(), frame.size());
  SendFrame(server, second, frame.data(), frame.size());
}

void CUdpListenerImpl::SendDeviceSwitchServer(IUdpServer* server, const S_ServerTime* best, CONNID first,
                                              CONNID second) {
  const auto frame = BuildSwitchServerFrame(*best);
  SendFrame(server, first, frame.data(), frame.size());
  SendFrame(server, second, frame.data(), frame.size());
}
