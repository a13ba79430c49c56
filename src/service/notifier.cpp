#include "service/notifier.h"

#include <cerrno>
#include <cstring>

#include "log/log.h"
#include "metrics/metrics.h"
#include "protocol/frames.h"
#include "service/service_lock.h"

namespace {
// The public half of a pair-address side: the peer address as the transport
// reports it. Left zero when it cannot.
void FillPublicAddress(DevicePort& port, CONNID id, S_PairAddress& side) {
  char address[16] = {};
  std::uint16_t peer_port = 0;
  if (!port.GetRemoteAddress(id, address, peer_port)) return;
  std::memcpy(side.m_public_ip, address, sizeof(address));
  side.m_public_port = peer_port;
}
}  // namespace

bool Notifier::Send(DevicePort& port, CONNID id, const std::uint8_t* data, std::size_t length) {
  if (port.Send(id, data, static_cast<int>(length))) return true;
  SendFailed();
  return false;
}

void Notifier::SendFailed() {
  metrics::CountSendError(dialect_.counted);
  if (dialect_.log_send_errors) ORVEX_LOG("Send error : %s", std::strerror(errno));
}

void Notifier::SendDeviceNotify(DevicePort& port, CONNID id, const std::uint8_t* mac, E_DeviceStatus status) {
  const auto frame = BuildStatusFrame(status);
  Send(port, id, frame.data(), frame.size());
  const int index = static_cast<int>(status);
  const char* text = index >= 0 && index < 5 ? m_devicestatusdesc[index] : "";
  ORVEX_LOG(dialect_.notified, static_cast<int>(id), ToMacString(mac, 6).c_str(), text);
}

// Under the lock whole: a partner on another server lives in the service's
// own table, and the two frames go out in their order.
void Notifier::SendDeviceRemoteIPPort(DevicePort& port, CONNID first, CONNID second) {
  ServiceLockGuard lock(lock_);
  S_PairAddress side_a{}, side_b{};
  if (!CopyLanAddressesLocked(port, first, second, side_a, side_b)) return;
  FillPublicAddress(port, first, side_a);
  FillPublicAddress(port, second, side_b);
  const auto frame = BuildPairAddressFrame(side_a, side_b, deployment::FrameKey());
  Send(port, first, frame.data(), frame.size());
  Send(port, second, frame.data(), frame.size());
}

// Lock held. False (and said in the log) when either record is gone.
bool Notifier::CopyLanAddressesLocked(DevicePort& port, CONNID first, CONNID second, S_PairAddress& side_a,
                                           S_PairAddress& side_b) {
  const S_DevicePair* a = RecordOf(port, first);
  const S_DevicePair* b = RecordOf(port, second);
  if (a == nullptr || b == nullptr) {
    ORVEX_LOG("%s", dialect_.no_records);
    return false;
  }
  CopyLanAddress(*a, side_a);
  CopyLanAddress(*b, side_b);
  return true;
}

void Notifier::SendDeviceSwitchServer(DevicePort& port, const S_ServerTime* best, CONNID first, CONNID second) {
  const auto frame = BuildSwitchServerFrame(*best);
  ServiceLockGuard lock(lock_);  // as above
  Send(port, first, frame.data(), frame.size());
  Send(port, second, frame.data(), frame.size());
}
