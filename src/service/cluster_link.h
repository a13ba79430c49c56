// What the device service asks of the other servers of a cluster, and how
// they describe their devices. The cluster room implements the link; the
// service calls it with its lock held, so every call only queues.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/device_record.h"

// A device as its own server tells another server about it.
struct S_RemoteDevice {
  std::string instance;  // its server (set by the link when it sends)
  CONNID conn = 0;       // its connection id on that server
  S_Config config{};
  S_LanIpp lanipp{};
  std::uint16_t server_count = 0;  // the announced count of its last delay report
  std::vector<S_ServerTime> times;
  char public_ip[16] = {};  // its peer address as its server sees it
  std::uint16_t public_port = 0;
};

class ClusterLink {
 public:
  // Seeks for `mac` reach this server while it wants them: from the first
  // configured device carrying the identity until the last has gone.
  virtual void Want(const std::uint8_t* mac) = 0;
  virtual void Unwant(const std::uint8_t* mac) = 0;
  // Asks the server holding the device `asker` names. The service hears
  // OnSeekAccepted or, within a bound, OnSeekUnanswered for (asker.conn, seek).
  virtual void Seek(const S_RemoteDevice& asker, std::uint64_t seek) = 0;
  // To the asker's server: our device `ours` is paired with its `asker`.
  virtual void Accept(const std::string& instance, std::uint64_t seek, CONNID asker, const S_RemoteDevice& ours) = 0;
  // To the server `instance` about its device `to`, partner of our `from`:
  // bytes for the device, the partner's new addresses or delays, the end of the pair.
  virtual void Forward(const std::string& instance, CONNID to, CONNID from, const std::uint8_t* data,
                       std::size_t length) = 0;
  virtual void Update(const std::string& instance, CONNID to, const S_RemoteDevice& from) = 0;
  virtual void Gone(const std::string& instance, CONNID to, CONNID from) = 0;
  // Relay across servers: `from` switched it on; bytes relayed from `from`
  // (never more than granted); `to` may be sent `bytes` more.
  virtual void Relay(const std::string& instance, CONNID to, CONNID from) = 0;
  virtual void Relayed(const std::string& instance, CONNID to, CONNID from, const std::uint8_t* data,
                       std::size_t length) = 0;
  virtual void Grant(const std::string& instance, CONNID to, CONNID from, std::uint64_t bytes) = 0;

 protected:
  ~ClusterLink() = default;
};
