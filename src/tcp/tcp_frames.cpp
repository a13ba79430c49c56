// The status and pair-address frames on TCP, built by the pure
// builders of protocol/frames.h and sent through the TCP server.
#include <cstring>

#include "log/log.h"
#include "metrics/metrics.h"
#include "protocol/frames.h"
#include "tcp/listener.h"

namespace {
// The public half of a pair-address side: the peer address as the socket layer
// reports it (16-byte buffer). Left zero when the socket layer cannot give it.
void FillPublicAddress(ITcpServer* server, CONNID id, S_PairAddress& side) {
  char address[16] = {};
  int length = sizeof(address);
  USHORT port = 0;
  if (server->GetRemoteAddress(id, address, length, port)) {
    std::memcpy(side.m_public_ip, address, sizeof(address));
    side.m_public_port = port;
  }
}
}  // namespace

void CListenerImpl::SendDeviceNotify(ITcpServer* server, CONNID id, const std::uint8_t* mac,
                                     E_DeviceStatus status) {
  const auto frame = BuildStatusFrame(status);
  if (!server->Send(id, frame.data(), static_cast<int>(frame.size()))) metrics::CountSendError(metrics::kTcp);
  const int index = static_cast<int>(status);
  const char* text = index >= 0 && index < 5 ? m_devicestatusdesc[index] : "";
  ORVEX_LOG("(%d)%s : %s ", static_cast<int>(id), ToMacString(mac, 6).c_str(), text);
}

void CListenerImpl::SendDeviceRemoteIPPort(ITcpServer* server, CONNID a, CONNID b) {
  S_PairAddress side_a{};
  S_PairAddress side_b{};
  {
    TcpLockGuard lock;
    void* extra_a = nullptr;
    void* extra_b = nullptr;
    if (!server->GetConnectionExtra(a, &extra_a) || extra_a == nullptr ||
        !server->GetConnectionExtra(b, &extra_b) || extra_b == nullptr) {
      ORVEX_LOG("fatal error : cant't get S_DevicePair data ...");
      return;
    }
    CopyLanAddress(*static_cast<const S_DevicePair*>(extra_a), side_a);
    CopyLanAddress(*static_cast<const S_DevicePair*>(extra_b), side_b);
  }
  FillPublicAddress(server, a, side_a);
  FillPublicAddress(server, b, side_b);
  const auto frame = BuildPairAddressFrame(side_a, side_b, deployment::FrameKey());
  if (!server->Send(a, frame.data(), static_cast<int>(frame.size()))) metrics::CountSendError(metrics::kTcp);
  if (!server->Send(b, frame.data(), static_cast<int>(frame.size()))) metrics::CountSendError(metrics::kTcp);
}
