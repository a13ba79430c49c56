/*
 * Keeps one heap record per partner on another server and converts between such records and the
 * device descriptions servers exchange. Add creates the record, then ApplyRemoteDevice fills the
 * part that later updates also overwrite; DescribeDevice goes the other way, from a local record
 * to a description.
 */
#include "service/remote_partners.h"

#include <cstring>


S_RemotePartner& RemotePartners::Add(const S_RemoteDevice& device, std::uint64_t pair) {
  auto partner = std::make_unique<S_RemotePartner>();
  S_RemotePartner& added = *partner;
  // The counter only goes up, so an erased partner's id is not handed out again and a stale id
  // finds nothing instead of a newer partner. The first id is bit 63 plus 1.
  const CONNID id = kRemoteIdBit | ++next_;
  added.record.m_connid = id;
  added.record.m_configured = 1;
  added.link.instance = device.instance;
  added.link.epoch = device.epoch;
  added.link.pair = pair;
  added.link.remote = device.conn;
  added.record.config = device.config;
  ApplyRemoteDevice(device, added);
  // The map owns the record through a pointer, so a rehash leaves the returned reference valid
  // until Erase.
  partners_.emplace(id, std::move(partner));
  return added;
}

S_RemotePartner* RemotePartners::Find(CONNID id) {
  const auto it = partners_.find(id);
  return it == partners_.end() ? nullptr : it->second.get();
}

void RemotePartners::Erase(CONNID id) {
  partners_.erase(id);
  // Left in the set, the id would name a partner that Find no longer returns.
  starved_.erase(id);
}

std::vector<CONNID> RemotePartners::OnServer(const std::string& instance) const {
  // A copy of the ids lets the caller erase partners while walking the result; erasing inside a
  // loop over the map itself would invalidate its iterator.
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

S_RemoteDevice DescribeDevice(DevicePort& port, const S_DevicePair& record) {
  S_RemoteDevice device;
  device.conn = record.m_connid;
  device.config = record.config;
  device.lanipp = record.lanipp;
  device.server_count = record.iptime.m_server_count;
  device.times = record.iptime.m_server_times;
  port.GetRemoteAddress(record.m_connid, device.public_ip, device.public_port);
  return device;
}

S_RemoteDevice DescribeDevice(DevicePort& port, CONNID device) {
  const S_DevicePair* record = RecordOf(port, device);
  return record != nullptr ? DescribeDevice(port, *record) : S_RemoteDevice{};
}
