// What the device service needs of a transport: a small port that each
// transport's listener implements over its socket server.
#pragma once

#include <cstdint>

#include "protocol/device_record.h"

// What became of bytes relayed to a partner.
struct S_RelayOutcome {
  bool sent = true;      // false: the partner's side refused them (counted as a send error)
  bool gone = false;     // the pair is no more: the bytes are the sender's own again
  bool held = false;     // the partner's side takes no more for now: stop reading the sender
  bool dropped = false;  // not relayed, and counted as such already
};

class DevicePort {
 public:
  // Queues bytes for the connection (one datagram on UDP). False when it cannot.
  virtual bool Send(CONNID id, const std::uint8_t* data, int length) = 0;
  // Queues the connection's close.
  virtual bool Disconnect(CONNID id) = 0;
  // False once the connection is closing.
  virtual bool IsConnected(CONNID id) = 0;
  // False when the id names no connection; otherwise `record` is the record
  // attached to it, possibly none (null).
  virtual bool GetRecord(CONNID id, S_DevicePair*& record) = 0;
  virtual bool SetRecord(CONNID id, S_DevicePair* record) = 0;
  // The peer's address as text and its port.
  virtual bool GetRemoteAddress(CONNID id, char (&address)[16], std::uint16_t& port) = 0;
  // Open connections, one inside its accept or close handler included.
  virtual std::uint32_t ConnectionCount() = 0;
  // Runs while a "config:" is handled, with the service lock held, before the
  // pairing search: a transport may clear the device's older connections here.
  virtual void BeforePairing(S_DevicePair* /*record*/, CONNID /*id*/) {}
  // Around many sends from a thread not the transport's own: a transport
  // that sends datagrams one by one may send them together at the end.
  virtual void BeginSendBurst() {}
  virtual void EndSendBurst() {}
  // A transport that can stop reading a connection (TCP) lets the service
  // hold a sender whose partner on another server, or the queue toward the
  // other servers, takes no more. Called with the service lock held.
  virtual void PauseReading(CONNID /*id*/, bool /*pause*/) {}
  // Whether the connection's queue is past its high mark; its fall below the
  // low mark reaches the service as DeviceService::OnDeviceDrained.
  virtual bool IsSendQueueHigh(CONNID /*id*/) { return false; }

  // A partner's side of a pair. A partner on this server needs nothing
  // beyond its record and its connection; one on another server is told
  // through its server (service/remote_partners.h). All but Relay are called
  // with the service lock held.
  //
  // The pair of our `device` with `partner` has ended here; true when the
  // port tells the partner itself, false when the service is to.
  virtual bool EndPair(CONNID /*partner*/, CONNID /*device*/) { return false; }
  // Relay is switched on for the pair; true when the port tells the partner itself.
  virtual bool SwitchRelay(CONNID /*partner*/) { return false; }
  // Our `device`, paired with `partner`, reported new addresses or delays.
  virtual void Reported(CONNID /*partner*/, CONNID /*device*/) {}
  // Bytes our device `from` relays to `partner`; called without the service lock.
  // A partner that is gone refuses the send: asked only then, so a relayed
  // slice costs one look-up of the partner.
  virtual S_RelayOutcome Relay(CONNID /*from*/, CONNID partner, const std::uint8_t* data, int length) {
    if (Send(partner, data, length)) return {};
    if (!IsConnected(partner)) return {.gone = true};
    return {.sent = false};
  }

 protected:
  ~DevicePort() = default;
};

// Record of connection `id` on `port`, or null. Under the service lock for
// any connection but the caller's own.
inline S_DevicePair* RecordOf(DevicePort& port, CONNID id) {
  S_DevicePair* record = nullptr;
  return port.GetRecord(id, record) ? record : nullptr;
}

// A port over a socket server with the usual operations (Send, Disconnect,
// IsConnected, Get/SetConnectionExtra, GetRemoteAddress, GetConnectionCount).
template <class Server>
class ServerPort : public DevicePort {
 public:
  explicit ServerPort(Server* server) : server_(server) {}

  bool Send(CONNID id, const std::uint8_t* data, int length) override { return server_->Send(id, data, length, 0); }
  bool Disconnect(CONNID id) override { return server_->Disconnect(id, true); }
  bool IsConnected(CONNID id) override { return server_->IsConnected(id); }
  bool GetRecord(CONNID id, S_DevicePair*& record) override {
    void* extra = nullptr;
    if (!server_->GetConnectionExtra(id, &extra)) return false;
    record = static_cast<S_DevicePair*>(extra);
    return true;
  }
  bool SetRecord(CONNID id, S_DevicePair* record) override { return server_->SetConnectionExtra(id, record); }
  bool GetRemoteAddress(CONNID id, char (&address)[16], std::uint16_t& port) override {
    int length = sizeof(address);
    return server_->GetRemoteAddress(id, address, length, port);
  }
  std::uint32_t ConnectionCount() override { return server_->GetConnectionCount(); }
  void BeginSendBurst() override {
    if constexpr (requires(Server* s) { s->BeginSendBurst(); }) server_->BeginSendBurst();
  }
  void EndSendBurst() override {
    if constexpr (requires(Server* s) { s->EndSendBurst(); }) server_->EndSendBurst();
  }
  void PauseReading(CONNID id, bool pause) override {
    if constexpr (requires(Server* s) { s->PauseReceive(id, pause); }) server_->PauseReceive(id, pause);
  }
  bool IsSendQueueHigh(CONNID id) override {
    if constexpr (requires(Server* s) { s->IsSendQueueHigh(id); }) return server_->IsSendQueueHigh(id);
    return false;
  }

  Server* server() const { return server_; }

 private:
  Server* server_;
};
