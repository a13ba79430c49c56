// UdpSender: the UDP server's write path. Send queues a datagram on its
// connection; a send turn (one per connection at a time, so datagrams leave in
// call order) passes the queue to sendmmsg on the socket of the thread it runs
// on (a reader's own), and a full socket parks the turn with the workers until
// the socket is writable again. A Send from a thread not the server's own runs
// the turn itself when none is running, or at the end of that thread's send
// burst. Also the probe answers and close notifications, sent at once.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "net/udp_conn.h"

namespace net::udp {

class UdpCore;
struct SendBatch;  // udp_send.cpp

class UdpSender {
 public:
  explicit UdpSender(UdpCore& core) : core_(core) {}
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;

  bool Send(CONNID id, const BYTE* data, int length, int offset);
  void BeginBurst();
  void EndBurst();
  // The task of a connection's send turn, on a reader or worker.
  void Turn(Conn* c, CONNID id);
  // A reader's send turns, `count` of them (at most kGatherTurns), taken
  // together: their datagrams leave in one sendmmsg, in the turns' order.
  void GatheredTurns(const Task* turns, int count);
  static constexpr int kGatherTurns = 32;
  // A probe answer or close notification, sent at once and not queued.
  void SendControl(const sockaddr_in& to, const BYTE* data, std::size_t len);

 private:
  void StartTurn(Conn* c, CONNID id);
  void RunTurn(Conn* c, CONNID id, bool outside);
  inline bool TakeBatch(Conn* c, CONNID id, SendBatch& batch, int most);
  void EndGatheredTurn(SendBatch& batch, int sent, int err, bool failed_here);
  inline void ReportSent(CONNID id, SendBatch& batch, int sent);
  inline void EndShortTurn(Conn* c, CONNID id, SendBatch& batch, int sent, int err, bool outside);
  inline void RequeueUnsent(Conn* c, CONNID id, SendBatch& batch, int sent);
  inline void PutBack(SendBatch& batch, int from);
  inline void ScheduleRest(Conn* c, CONNID id);

  UdpCore& core_;
};

}  // namespace net::udp
