#include "service/remote_partners.h"

#include <cstring>

#include "service/device_service.h"

S_RemotePartner& RemotePartners::Add(const S_RemoteDevice& device, std::uint64_t pair) {
  auto partner = std::make_unique<S_RemotePartner>();
  S_RemotePartner& added = *partner;
  const CONNID id = kRemoteIdBit | ++next_;
  added.record.m_connid = id;
  added.record.m_configured = 1;
  added.link.instance = device.instance;
  added.link.epoch = device.epoch;
  added.link.pair = pair;
  added.link.remote = device.conn;
  added.record.config = device.config;
  ApplyRemoteDevice(device, added);
  partners_.emplace(id, std::move(partner));
  return added;
}

S_RemotePartner* RemotePartners::Find(CONNID id) {
  const auto it = partners_.find(id);
  return it == partners_.end() ? nullptr : it->second.get();
}

void RemotePartners::Erase(CONNID id) { partners_.erase(id); }

std::vector<CONNID> RemotePartners::OnServer(const std::string& instance) const {
  std::vector<CONNID> ids;
  for (const auto& [id, partner] : partners_)
    if (partner->link.instance == instance) ids.push_back(id);
  return ids;
}

std::vector<CONNID> RemotePartners::All() const {
  std::vector<CONNID> ids;
  for (const auto& [id, partner] : partners_) ids.push_back(id);
  return ids;
}

// Its identity stays what the pair was made with: an update brings addresses and delays.
void ApplyRemoteDevice(const S_RemoteDevice& device, S_RemotePartner& partner) {
  partner.record.lanipp = device.lanipp;
  partner.record.iptime.m_server_count = device.server_count;
  partner.record.iptime.m_server_times = device.times;
  std::memcpy(partner.public_ip, device.public_ip, sizeof(partner.public_ip));
  partner.public_port = device.public_port;
}

bool RemotePort::Send(CONNID id, const std::uint8_t* data, int length) {
  const S_RemotePartner* partner = partners_.Find(id);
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
  if (const S_RemotePartner* remote = partners_.Find(partner)) link_.Gone(remote->link);
  service_.ForgetRemote(partner);
  return true;
}

// Its server switches its device on and tells it, after ours: the same order as on one server.
bool RemotePort::SwitchRelay(CONNID partner) {
  if (const S_RemotePartner* remote = partners_.Find(partner)) link_.Relay(remote->link);
  return true;
}

void RemotePort::Reported(CONNID partner, CONNID device) {
  if (const S_RemotePartner* remote = partners_.Find(partner)) link_.Update(remote->link, service_.Describe(device));
}

S_RelayOutcome RemotePort::Relay(CONNID from, CONNID partner, const std::uint8_t* data, int length) {
  return service_.RelayAcross(from, partner, data, length);
}
