// Flow control. A device may send faster than its bytes' destination reads:
// its partner's connection when it relays, its own when the service answers
// its commands (a peer that sends commands and never reads the answers).
// Past the high mark of bytes queued there the sender is not read any more
// (TCP flow control then slows it down), and it is read again once that queue
// is below the low mark. The gap keeps a steady stream from pausing and
// resuming on every block. So no connection's queue grows much past the high
// mark, whatever fills it.
#include <algorithm>
#include <vector>

#include "tcp/listener.h"

namespace {
constexpr int kQueueHighWater = 1024 * 1024;
constexpr int kQueueLowWater = 256 * 1024;
}  // namespace

EnHandleResult CListenerImpl::OnSend(ITcpServer* server, CONNID id, const BYTE*, int) {
  int pending = 0;
  if (server->GetPendingDataLength(id, pending) && pending < kQueueLowWater) ResumeSender(server, id);
  return HR_OK;
}

// Pauses `sender` while `receiver`'s queue (its partner's, or its own) is past
// the high mark. Pause first, then record who waits: a drain that comes in between finds no entry, so
// look at the queue once more afterwards.
void CListenerImpl::ThrottleSender(ITcpServer* server, CONNID sender, CONNID receiver) {
  int pending = 0;
  if (!server->GetPendingDataLength(receiver, pending) || pending <= kQueueHighWater) return;
  server->PauseReceive(sender, true);
  WaitFor(receiver, sender);
  if (!server->GetPendingDataLength(receiver, pending) || pending < kQueueLowWater) ResumeSender(server, receiver);
}

void CListenerImpl::WaitFor(CONNID receiver, CONNID sender) {
  std::lock_guard<std::mutex> lock(m_flow_mutex);
  auto [first, last] = m_paused_senders.equal_range(receiver);
  if (std::none_of(first, last, [&](const auto& entry) { return entry.second == sender; })) {
    m_paused_senders.emplace(receiver, sender);
  }
}

// As above, with the partner's grant for the queue: a grant that came in
// between finds no entry, so look at the credit once more afterwards.
void CListenerImpl::HoldSender(ITcpServer* server, CONNID sender, CONNID partner) {
  server->PauseReceive(sender, true);
  WaitFor(partner, sender);
  if (m_service.HasRelayCredit(partner)) ResumeSender(server, partner);
}

bool CListenerImpl::HoldGrant(CONNID device, CONNID partner) {
  ITcpServer* server = m_server.load();
  int pending = 0;
  if (server == nullptr || !server->GetPendingDataLength(device, pending) || pending < kQueueLowWater) return false;
  WaitFor(device, partner);
  // Drained in between: granted now, by ResumeSender.
  if (!server->GetPendingDataLength(device, pending) || pending < kQueueLowWater) ResumeSender(server, device);
  return true;
}

void CListenerImpl::ResumeFor(CONNID partner) {
  if (ITcpServer* server = m_server.load()) ResumeSender(server, partner);
}

// Every sender waiting for `receiver`'s queue: its partner (an old
// connection of the partner's device may still relay too), itself; or for a
// partner on another server's grant.
void CListenerImpl::ResumeSender(ITcpServer* server, CONNID receiver) {
  std::vector<CONNID> senders;
  {
    std::lock_guard<std::mutex> lock(m_flow_mutex);
    auto [first, last] = m_paused_senders.equal_range(receiver);
    if (first == last) return;
    for (auto it = first; it != last; ++it) senders.push_back(it->second);
    m_paused_senders.erase(first, last);
  }
  for (CONNID sender : senders) {
    if (IsRemoteId(sender)) {
      m_service.OnRelayDrained(receiver, sender);
    } else {
      server->PauseReceive(sender, false);
    }
  }
}
