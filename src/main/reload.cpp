/*
 * Handles SIGHUP on one thread: Start waits for the signal, and Run finishes a whole reload before
 * the next wait. Run reads the file into two local objects, and the running configuration is
 * touched only once Read has accepted them. KeepUntilRestart then only compares and logs, while
 * Apply writes m_server_list and m_unproven_silence_seconds and passes a changed silence on to the
 * services. The log is reopened first, so that the lines about the reload go to the new file.
 */
#include "main/reload.h"

#include <signal.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "log/log.h"
#include "protocol/deployment.h"

namespace {

// Stands in when the file leaves the key out: if 120 is running and the key is removed, a reload
// goes back to 60 rather than keeping 120.
constexpr std::uint32_t kDefaultSilenceSeconds = 60;

void SayKept(const char* key) {
  ORVEX_LOG("warn: reload: \"%s\" changed in config.json: it takes effect at the next start; the running value stays",
            key);
}

std::string Listed(const S_ServerConfig& directory) {
  std::string text;
  for (const S_ServerItem& server : directory.m_servers) {
    if (!text.empty()) text += ", ";
    text += log_escape(server.m_area.data(), server.m_area.size()) + " " +
            log_escape(server.m_ip.data(), server.m_ip.size());
  }
  return text;
}

}  // namespace

void Reload::Start() {
  std::thread([this] {
    sigset_t hangup;
    sigemptyset(&hangup);
    sigaddset(&hangup, SIGHUP);
    // A pending SIGHUP is not queued twice, so several that arrive during one reload lead to a
    // single further reload.
    for (int signal = 0;;)
      if (sigwait(&hangup, &signal) == 0) Run(ConfigFilePath());
  }).detach();  // never joined, like the servers' threads
}

void Reload::Run(const std::string& path) {
  systemd_.Reloading();
  log_reopen();
  ORVEX_LOG("info: SIGHUP: the log file is opened anew and %s is read again", path.c_str());
  // What ReadConfigFile does not fill in keeps its built-in value, not the running one.
  S_ServerConfig directory = BuiltInDirectory();
  S_DeploymentSettings settings;
  if (Read(path, directory, settings)) {
    KeepUntilRestart(settings);
    const std::vector<std::string> changes = Apply(directory, settings);
    std::string said;
    for (const std::string& change : changes) said += (said.empty() ? "" : "; ") + change;
    ORVEX_LOG("info: reload: %s", said.empty() ? "nothing that a reload changes was changed" : said.c_str());
  }
  // Sent after a refused file too, because systemd counts the service as reloading until READY=1
  // comes.
  systemd_.Ready();
}

// The same lines as at start; false keeps the running configuration whole.
bool Reload::Read(const std::string& path, S_ServerConfig& directory, S_DeploymentSettings& settings) {
  if (!ReadConfigFile(path, directory, settings, "the running configuration stays; mend the file and reload again")) {
    ORVEX_LOG("warn: reload: there is no config.json to read: the running configuration stays; put it back and "
              "reload again");
    return false;
  }
  if (!settings.m_warning.empty()) return false;
  if (settings.m_error.empty()) return true;
  ORVEX_LOG("error: %s", settings.m_error.c_str());
  ORVEX_LOG("warn: reload: the running configuration stays; mend the file and reload again");
  return false;
}

void Reload::KeepUntilRestart(const S_DeploymentSettings& settings) {
  // A key missing from the file counts as its default, so removing a custom frame_key is reported
  // as a change as well.
  if (settings.m_frame_key.value_or(deployment::kDefaultFrameKey) != deployment::FrameKey()) SayKept("frame_key");
  const std::uint8_t* table = settings.m_frame_table ? settings.m_frame_table->data() : deployment::kDefaultFrameTable;
  if (std::memcmp(table, deployment::FrameTable(), 256) != 0) SayKept("frame_table");
  if (settings.m_metrics_listen != m_metrics_endpoint) SayKept("metrics_listen");
  if (settings.m_cluster != m_cluster_settings) SayKept("cluster");
}

std::vector<std::string> Reload::Apply(const S_ServerConfig& directory, const S_DeploymentSettings& settings) {
  std::vector<std::string> changes;
  // Both comparisons and the "before" count need the old list, so m_server_list is replaced only
  // after them.
  if (directory.m_servers != m_server_list.m_servers) {
    PublishServerList(directory);
    changes.push_back("server_list: " + std::to_string(directory.m_servers.size()) + " servers (" + Listed(directory) +
                      "), " + std::to_string(m_server_list.m_servers.size()) + " before");
  }
  if (directory.m_server_type != m_server_list.m_server_type) {
    changes.push_back("server_type: " + log_escape(directory.m_server_type.data(), directory.m_server_type.size()));
  }
  m_server_list = directory;
  const std::uint32_t silence = settings.m_unproven_silence_seconds.value_or(kDefaultSilenceSeconds);
  if (silence != m_unproven_silence_seconds) {
    changes.push_back("unproven_silence_seconds: " + std::to_string(silence) + ", " +
                      std::to_string(m_unproven_silence_seconds) + " before");
    m_unproven_silence_seconds = silence;
    for (DeviceService* service : services_) service->SetUnprovenSilence(std::chrono::seconds(silence));
  }
  return changes;
}
