// The checks orvex_probe runs against a service, each a short scripted
// conversation of one or two simulated devices.
#pragma once

#include <jsoncpp/json/json.h>

#include <string>
#include <vector>

#include "probe_net.h"

namespace probe {

struct Check {
  std::string name;    // e.g. "tcp ping"
  bool ok = false;
  std::string detail;  // what happened; on failure also what to look at
  Json::Value data{Json::objectValue};  // figures for --json
};

struct Settings {
  Millis timeout{3000};  // for each answer the probe waits for
  int count = 3;         // pings per transport
  std::string key_source = "built-in frame key and table";
};

// "ipping:" over TCP and UDP, `count` times each: round-trip times.
std::vector<Check> RunPing(const Target& target, const Settings& settings);

// "iplist:" over TCP: the announced directory, deciphered with the frame key
// and table in force (deployment::).
struct ServerEntry {
  std::string area;
  std::string address;
};
std::vector<Check> RunServers(const Target& target, const Settings& settings, std::vector<ServerEntry>& servers);

// Two simulated devices per transport: pairing, address exchange, bridge, and
// a payload relayed each way. Device A talks to `target`, device B to
// `partner`: the same server, or another server of the same cluster.
std::vector<Check> RunPair(const Target& target, const Target& partner, const Settings& settings);

}  // namespace probe
