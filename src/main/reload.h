// What SIGHUP does: the log file is opened anew (after an outside rotation),
// config.json is read again, and what can change without a restart is put
// in force without touching a connection: the server list devices are sent
// (swapped whole, so a reply is from one list or the other), the server
// type, the silence allowed to unproven connections. What cannot (the frame
// key and table, the metrics address, the cluster) keeps its running value
// with one line naming it. A file that is missing, no JSON or has an
// unusable value keeps the running configuration whole. systemd hears
// RELOADING=1 and READY=1 around it.
#pragma once

#include <string>
#include <vector>

#include "directory/directory.h"
#include "main/systemd_notify.h"
#include "service/device_service.h"

class Reload {
 public:
  Reload(std::vector<DeviceService*> services, SystemdNotify& systemd) : services_(std::move(services)), systemd_(systemd) {}
  // Reloads at every SIGHUP, on a thread of its own. SIGHUP must be blocked
  // in every thread of the process before any other is made.
  void Start();
  // One reload of `path`.
  void Run(const std::string& path);

 private:
  bool Read(const std::string& path, S_ServerConfig& directory, S_DeploymentSettings& settings);
  // One line for each setting that only a start puts in force, when it changed.
  void KeepUntilRestart(const S_DeploymentSettings& settings);
  // What changed, as the one line says it.
  std::vector<std::string> Apply(const S_ServerConfig& directory, const S_DeploymentSettings& settings);

  const std::vector<DeviceService*> services_;
  SystemdNotify& systemd_;
};
