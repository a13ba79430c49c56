// orvex_probe: checks a running orvex_server from the outside, the way a
// device talks to it. Exit status 0 when every check passed, so monitoring can
// call it.
#include <cxxopts.hpp>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "directory/directory.h"
#include "log/log.h"
#include "probe_checks.h"
#include "protocol/deployment.h"

namespace {

// These values are what monitoring sees, and kUsage spells them out too, so a change here needs
// the same change in that text. Status 1 covers a failed check as well as a host that cannot be
// resolved; status 2 means that no check was started.
constexpr int kAllPassed = 0;
constexpr int kCheckFailed = 1;
constexpr int kBadUsage = 2;

const char kUsage[] =
    "orvex_probe: checks an orvex_server from the outside, as a device would\n"
    "\n"
    "usage: orvex_probe COMMAND HOST[:PORT] [options]\n"
    "\n"
    "commands:\n"
    "  ping      round-trip times of a ping over TCP and over UDP\n"
    "  servers   the server list the service announces, area and address per line\n"
    "  pair      two simulated devices pair, exchange addresses, bridge and relay a\n"
    "            payload each way, over TCP and over UDP\n"
    "\n"
    "PORT is the service's TCP port and, unless --udp-port says otherwise, its UDP port (default 3336).\n"
    "\n"
    "options:\n"
    "  --config PATH   the service's config.json, for its \"frame_key\" and \"frame_table\"\n"
    "                  (default: the built-in values)\n"
    "  --udp-port N    the service's UDP port when it differs from PORT\n"
    "  --partner HOST[:PORT]\n"
    "                  pair: device B talks to this server instead, another server of the\n"
    "                  same cluster, so the pair is made across the two (its UDP port is PORT)\n"
    "  --timeout MS    how long to wait for each answer (default 3000)\n"
    "  --count N       pings per transport (default 3)\n"
    "  --json          one JSON object on standard output instead of text\n"
    "  -h, --help      this text\n"
    "\n"
    "exit status: 0 every check passed, 1 a check failed or the host is unreachable,\n"
    "             2 a wrong command line or an unusable config.json\n";

// The empty indentation puts the whole object on one line, which lets a caller read the output
// line by line. The precision setting applies to numbers such as round-trip times: 12.34567 is
// written as 12.346.
std::string ToJson(const Json::Value& v) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["precision"] = 3;  // milliseconds to the microsecond
  builder["precisionType"] = "decimal";
  return Json::writeString(builder, v);
}

// A problem before any check ran: one line (or a JSON object) and the status.
int Refuse(bool json, int status, const std::string& message) {
  // The message goes to standard error with --json as well, so standard output holds nothing but
  // the object. Returning the status lets main write "return Refuse(...)".
  std::fprintf(stderr, "orvex_probe: %s\n", message.c_str());
  if (json) {
    Json::Value out;
    out["ok"] = false;
    out["error"] = message;
    std::printf("%s\n", ToJson(out).c_str());
  }
  return status;
}

// The frame key and table of the deployment, read as the service reads them.
bool LoadDeployment(const std::string& path, std::string& source, std::string& error) {
  S_DeploymentSettings settings;
  // Loading can fail in two ways: the call returns false, or it succeeds and leaves a text in
  // m_error. Both return before the setters below, so a rejected file changes neither the key nor
  // the table.
  if (!OnPaserConfigFile(path, &settings)) {
    error = "cannot read " + path + "; give the path of the service's config.json with --config";
    return false;
  }
  if (!settings.m_error.empty()) {
    error = settings.m_error;
    return false;
  }
  // Key and table are optional in the file; one that is missing leaves the value already in force.
  // The setters change state shared by the process, which the checks read through
  // deployment::FrameKey(), so this has to happen before a check starts.
  if (settings.m_frame_key) deployment::SetFrameKey(*settings.m_frame_key);
  if (settings.m_frame_table) deployment::SetFrameTable(settings.m_frame_table->data());
  // This ends up in Settings::key_source, which the check messages quote to show the user which
  // key was tried.
  source = "frame key and table from " + path;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  log_set_enabled(false);  // the shared config reader logs only for the service

  // The descriptions are empty because --help prints kUsage instead of the text cxxopts would
  // generate. A new option or default therefore has to be entered here and in kUsage.
  cxxopts::Options options("orvex_probe");
  options.add_options()
      ("command", "", cxxopts::value<std::string>())
      ("target", "", cxxopts::value<std::string>())
      ("extra", "", cxxopts::value<std::vector<std::string>>())
      ("config", "", cxxopts::value<std::string>())
      ("udp-port", "", cxxopts::value<int>())
      ("partner", "", cxxopts::value<std::string>())
      ("timeout", "", cxxopts::value<int>()->default_value("3000"))
      ("count", "", cxxopts::value<int>()->default_value("3"))
      ("json", "", cxxopts::value<bool>()->default_value("false"))
      ("h,help", "", cxxopts::value<bool>()->default_value("false"));
  // "extra" collects whatever follows the first two positional arguments. It exists so that main
  // can name the surplus argument in its refusal below.
  options.parse_positional({"command", "target", "extra"});

  bool json = false;
  // Looks through argv by hand because options.parse() can throw, and a wrong command line must
  // still be answered in JSON when --json was given.
  for (int i = 1; i < argc; ++i) json = json || std::string(argv[i]) == "--json";
  std::string command, target_text;
  probe::Settings settings;
  std::string config_path, partner_text;
  int udp_port = 0;
  try {
    auto args = options.parse(argc, argv);
    // Tested before the positional arguments, so that "orvex_probe --help" works without a command
    // and a target.
    if (args["help"].as<bool>()) {
      std::fputs(kUsage, stdout);
      return kAllPassed;
    }
    if (!args.count("command") || !args.count("target")) {
      return Refuse(json, kBadUsage, "give a command and a target, e.g. orvex_probe ping 203.0.113.1:3336; see --help");
    }
    if (args.count("extra")) {
      return Refuse(json, kBadUsage, "unexpected argument \"" + args["extra"].as<std::vector<std::string>>()[0] +
                                         "\"; see --help");
    }
    command = args["command"].as<std::string>();
    target_text = args["target"].as<std::string>();
    settings.timeout = probe::Millis(args["timeout"].as<int>());
    settings.count = args["count"].as<int>();
    if (args.count("config")) config_path = args["config"].as<std::string>();
    if (args.count("udp-port")) udp_port = args["udp-port"].as<int>();
    if (args.count("partner")) partner_text = args["partner"].as<std::string>();
  } catch (const std::exception& e) {
    // Unknown options and values that are not numbers arrive here as cxxopts exceptions, and the
    // library's own text becomes the message.
    return Refuse(json, kBadUsage, std::string(e.what()) + "; see --help");
  }
  if (command != "ping" && command != "servers" && command != "pair") {
    return Refuse(json, kBadUsage, "unknown command \"" + command + "\": use ping, servers or pair; see --help");
  }
  // A negative number passes the int parser and is stopped here. The upper limit, ten minutes,
  // also fits the int that poll() takes.
  if (settings.timeout.count() < 1 || settings.timeout.count() > 600000) {
    return Refuse(json, kBadUsage, "--timeout must be 1 to 600000 milliseconds");
  }
  if (settings.count < 1 || settings.count > 1000) return Refuse(json, kBadUsage, "--count must be 1 to 1000");
  if (udp_port < 0 || udp_port > 65535) return Refuse(json, kBadUsage, "--udp-port must be 1 to 65535");

  probe::Target target;
  std::string error;
  if (!probe::ParseTarget(target_text, target, error)) return Refuse(json, kBadUsage, error);
  // Has to follow ParseTarget, which sets both ports from the text: HOST:4000 with --udp-port 5000
  // gives TCP 4000 and UDP 5000. Zero means the option was not given.
  if (udp_port > 0) target.udp_port = static_cast<std::uint16_t>(udp_port);
  if (!config_path.empty() && !LoadDeployment(config_path, settings.key_source, error)) {
    return Refuse(json, kBadUsage, error);
  }
  // A name that does not resolve counts as an unreachable host, hence status 1, while a malformed
  // target above is a usage error with status 2.
  if (!probe::ResolveTarget(target, error)) return Refuse(json, kCheckFailed, error);
  // Without --partner both devices talk to the same server. The copy also supplies defaults:
  // ParseTarget leaves the ports alone when the text has none, so target h1:4000 with partner h2
  // means port 4000 on h2.
  probe::Target partner = target;
  if (!partner_text.empty()) {
    if (command != "pair") return Refuse(json, kBadUsage, "--partner goes with pair only; see --help");
    if (!probe::ParseTarget(partner_text, partner, error)) return Refuse(json, kBadUsage, "--partner: " + error);
    if (!probe::ResolveTarget(partner, error)) return Refuse(json, kCheckFailed, "--partner: " + error);
  }

  std::vector<probe::ServerEntry> servers;
  std::vector<probe::Check> checks;
  // The command was validated above, so exactly one of these runs. The servers vector stays empty
  // except after a successful "servers" command.
  if (command == "ping") checks = probe::RunPing(target, settings);
  if (command == "servers") checks = probe::RunServers(target, settings, servers);
  if (command == "pair") checks = probe::RunPair(target, partner, settings);

  int failed = 0;
  // A check that was skipped because an earlier one failed has ok == false too, so it is counted
  // as failed.
  for (const auto& c : checks) failed += c.ok ? 0 : 1;

  if (json) {
    Json::Value out;
    out["command"] = command;
    out["target"] = target_text;
    out["address"] = target.address;
    out["tcp_port"] = target.tcp_port;
    out["udp_port"] = target.udp_port;
    if (!partner_text.empty()) out["partner"] = partner_text;
    out["ok"] = failed == 0;
    Json::Value list(Json::arrayValue);
    for (const auto& c : checks) {
      // Starts from the check's own figures, so that "rtt_ms" and the like stand beside name, ok
      // and detail. A figure stored under one of those three names would be overwritten here.
      Json::Value item = c.data;
      item["name"] = c.name;
      item["ok"] = c.ok;
      item["detail"] = c.detail;
      list.append(item);
    }
    out["checks"] = list;
    std::printf("%s\n", ToJson(out).c_str());
  } else {
    std::printf("orvex_probe %s %s (tcp %s, udp %s)\n", command.c_str(), target_text.c_str(),
                target.Shown(false).c_str(), target.Shown(true).c_str());
    if (!partner_text.empty()) {
      std::printf("device B on %s (tcp %s, udp %s)\n", partner_text.c_str(), partner.Shown(false).c_str(),
                  partner.Shown(true).c_str());
    }
    for (const auto& c : checks) std::printf("%-5s %s: %s\n", c.ok ? "ok" : "FAIL", c.name.c_str(), c.detail.c_str());
    for (const auto& s : servers) std::printf("%-16s %s\n", s.area.c_str(), s.address.c_str());
    if (failed == 0) {
      std::printf("passed: all %zu checks\n", checks.size());
    } else {
      std::printf("failed: %d of %zu checks\n", failed, checks.size());
    }
  }
  std::fflush(stdout);
  return failed == 0 ? kAllPassed : kCheckFailed;
}
