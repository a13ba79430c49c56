// Relay flow control. A relaying device may send faster than its partner
// reads. Past the high mark of bytes queued for the partner the sender is not
// read any more (TCP flow control then slows it down), and it is read again
// once the partner's queue is below the low mark. The gap keeps a steady
// stream from pausing and resuming on every block.
#include "tcp/listener.h"

namespace {
constexpr int kRelayHighWater = 1024 * 1024;
constexpr int kRelayLowWater = 256 * 1024;
}  // namespace

EnHandleResult CListenerImpl::OnSend(ITcpServer* server, CONNID id, const BYTE*, int) {
  int pending = 0;
  if (server->GetPendingDataLength(id, pending) && pending < kRelayLowWater) ResumeSender(server, id);
  return HR_OK;
}

// Pauses `sender` while `receiver`'s queue is past the high mark. Pause first,
// then record who waits: a drain that comes in between finds no entry, so
// look at the queue once more afterwards.
void CListenerImpl::ThrottleSender(ITcpServer* server, CONNID sender, CONNID receiver) {
  int pending = 0;
  if (!server->GetPendingDataLength(receiver, pending) || pending <= kRelayHighWater) return;
  server->PauseReceive(sender, true);
  {
    std::lock_guard<std::mutex> lock(m_flow_mutex);
    m_paused_senders[receiver] = sender;
  }
  if (!server->GetPendingDataLength(receiver, pending) || pending < kRelayLowWater) ResumeSender(server, receiver);
}

void CListenerImpl::ResumeSender(ITcpServer* server, CONNID receiver) {
  CONNID sender = 0;
  {
    std::lock_guard<std::mutex> lock(m_flow_mutex);
    auto it = m_paused_senders.find(receiver);
    if (it == m_paused_senders.end()) return;
    sender = it->second;
    m_paused_senders.erase(it);
  }
  server->PauseReceive(sender, false);
}
