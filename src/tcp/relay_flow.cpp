// Flow control. A device may send faster than its bytes' destination reads:
// its partner's connection when it relays, its own when the service answers
// its commands (a peer that sends commands and never reads the answers).
// When a receive leaves that queue past its high mark the sender is not read
// any more (TCP flow control then slows it down), and it is read again once
// the queue falls below the low mark. The gap keeps a steady stream from
// pausing and resuming on every block. The socket layer reports both marks,
// so no queue length is asked after a send.
#include <algorithm>
#include <array>
#include <vector>

#include "tcp/listener.h"

namespace {
// The receive being delivered on this thread, and the queues it left high.
struct ReceiveInFlight {
  const CListenerImpl* listener = nullptr;
  std::array<CONNID, 4> high{};
  int count = 0;

  bool Left(CONNID id) const { return std::find(high.begin(), high.begin() + count, id) != high.begin() + count; }
};
thread_local ReceiveInFlight t_receive;
}  // namespace

void CListenerImpl::BeginReceive() { t_receive = ReceiveInFlight{this}; }

// Only the connections the receive's own bytes fill hold it back: the relay
// partner's queue or its own, as the receive tells.
void CListenerImpl::EndReceive(ITcpServer* server, CONNID sender, const S_Delivery& delivery) {
  const ReceiveInFlight done = t_receive;
  t_receive = ReceiveInFlight{};
  if (done.count == 0) return;
  if (delivery.relayed && done.Left(delivery.partner)) HoldSender(server, sender, delivery.partner);
  if (done.Left(sender)) HoldSender(server, sender, sender);
}

EnHandleResult CListenerImpl::OnSendQueueHigh(ITcpServer*, CONNID id) {
  ReceiveInFlight& r = t_receive;
  if (r.listener == this && r.count < static_cast<int>(r.high.size()) && !r.Left(id)) r.high[r.count++] = id;
  return HR_OK;
}

EnHandleResult CListenerImpl::OnSendQueueLow(ITcpServer* server, CONNID id) {
  ResumeSender(server, id);
  m_service.OnDeviceDrained(id);
  return HR_OK;
}

// Pause first, then record who waits: a fall below the low mark in between
// finds no entry, so look at the mark once more afterwards.
void CListenerImpl::HoldSender(ITcpServer* server, CONNID sender, CONNID receiver) {
  server->PauseReceive(sender, true);
  {
    std::lock_guard<std::mutex> lock(m_flow_mutex);
    auto [first, last] = m_paused_senders.equal_range(receiver);
    if (std::none_of(first, last, [&](const auto& entry) { return entry.second == sender; })) {
      m_paused_senders.emplace(receiver, sender);
    }
  }
  if (!server->IsSendQueueHigh(receiver)) ResumeSender(server, receiver);
}

// Every sender waiting for `receiver`'s queue: its partner (an old connection
// of the partner's device may still relay too), itself.
void CListenerImpl::ResumeSender(ITcpServer* server, CONNID receiver) {
  std::vector<CONNID> senders;
  {
    std::lock_guard<std::mutex> lock(m_flow_mutex);
    auto [first, last] = m_paused_senders.equal_range(receiver);
    if (first == last) return;
    for (auto it = first; it != last; ++it) senders.push_back(it->second);
    m_paused_senders.erase(first, last);
  }
  for (CONNID sender : senders) server->PauseReceive(sender, false);
}
