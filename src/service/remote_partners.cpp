#include "service/remote_partners.h"

#include <cstring>

S_RemotePartner& RemotePartners::Add(const S_RemoteDevice& device) {
  auto partner = std::make_unique<S_RemotePartner>();
  S_RemotePartner& added = *partner;
  const CONNID id = kRemoteIdBit | ++next_;
  added.record.m_connid = id;
  added.record.m_configured = 1;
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
    if (partner->instance == instance) ids.push_back(id);
  return ids;
}

void ApplyRemoteDevice(const S_RemoteDevice& device, S_RemotePartner& partner) {
  partner.instance = device.instance;
  partner.remote_conn = device.conn;
  partner.record.config = device.config;
  partner.record.lanipp = device.lanipp;
  partner.record.iptime.m_server_count = device.server_count;
  partner.record.iptime.m_server_times = device.times;
  std::memcpy(partner.public_ip, device.public_ip, sizeof(partner.public_ip));
  partner.public_port = device.public_port;
}

bool RemotePort::Send(CONNID id, const std::uint8_t* data, int length) {
  const S_RemotePartner* partner = partners_.Find(id);
  if (partner == nullptr || length < 0) return false;
  link_.Forward(partner->instance, partner->remote_conn, partner->record.m_pair_connid, data,
                static_cast<std::size_t>(length));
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
