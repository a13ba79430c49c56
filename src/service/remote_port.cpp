/*
 * Turns each port call for a partner on another server into a message on the cluster link. The id
 * is first looked up among the remote partners, whose link names the server and the pair; lookups
 * of records and addresses are answered from the local copy, and relay data goes on to the
 * cross-server relay.
 */
#include "service/remote_port.h"

#include <cstring>

#include "service/cross_pairs.h"
#include "service/cross_relay.h"

bool RemotePort::Send(CONNID id, const std::uint8_t* data, int length) {
  const S_RemotePartner* partner = partners_.Find(id);
  // A negative length would become a huge size in the cast below.
  if (partner == nullptr || length < 0) return false;
  link_.Forward(partner->link, data, static_cast<std::size_t>(length));
  return true;
}

bool RemotePort::GetRecord(CONNID id, S_DevicePair*& record) {
  S_RemotePartner* partner = partners_.Find(id);
  if (partner == nullptr) return false;
  record = &partner->record;
  return true;
}

bool RemotePort::GetRemoteAddress(CONNID id, char (&address)[16], std::uint16_t& port) {
  const S_RemotePartner* partner = partners_.Find(id);
  if (partner == nullptr) return false;
  std::memcpy(address, partner->public_ip, sizeof(address));
  port = partner->public_port;
  return true;
}

// Its server ends its half and tells its device.
bool RemotePort::EndPair(CONNID partner, CONNID) {
  // The link is read from the partner's entry, so the other server is told before the pair is
  // forgotten here. An unknown id sends nothing.
  if (const S_RemotePartner* remote = partners_.Find(partner)) link_.Gone(remote->link);
  pairs_.ForgetRemote(partner);
  return true;
}

// Its server switches its device on and tells it, after ours: the same order as on one server.
bool RemotePort::SwitchRelay(CONNID partner) {
  if (const S_RemotePartner* remote = partners_.Find(partner)) link_.Relay(remote->link);
  return true;
}

void RemotePort::Reported(CONNID partner, CONNID device) {
  if (const S_RemotePartner* remote = partners_.Find(partner)) link_.Update(remote->link, DescribeDevice(home_, device));
}

S_RelayOutcome RemotePort::Relay(CONNID from, CONNID partner, const std::uint8_t* data, int length) {
  return relay_.RelayAcross(from, partner, data, length);
}
