// config.json: the server directory and the deployment settings.
#include <arpa/inet.h>
#include <jsoncpp/json/json.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "directory/directory.h"
#include "log/log.h"

namespace {

const char kFrameKeyHint[] =
    "write a number 0..4294967295 or a string \"0x\" followed by 1 to 8 hex digits";
const char kFrameTableHint[] = "write the 256 table bytes as one string of exactly 512 hex digits, byte 0 first";
const char kUnprovenSilenceHint[] =
    "write a whole number of seconds from 1 to 86400, or leave the key out to keep 60";
const char kMetricsListenHint[] =
    "write \"address:port\" with a numeric IPv4 address (or [IPv6]) and a port 1..65535, e.g. "
    "\"127.0.0.1:9336\", or leave the key out to keep the metrics endpoint off";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Invalid(const char* key, const std::string& what, const char* hint) {
  return std::string("config.json: \"") + key + "\" " + what + "; " + hint;
}

// The values themselves stay out of every message: the key and the table are
// shared with the device firmware and do not belong in a log.
std::string ReadFrameKey(const Json::Value& v, std::uint32_t& key) {
  constexpr std::uint64_t kMax = 0xFFFFFFFFull;
  switch (v.type()) {
    case Json::intValue:
      if (v.asInt64() < 0) return Invalid("frame_key", "is negative", kFrameKeyHint);
      if (static_cast<std::uint64_t>(v.asInt64()) > kMax)
        return Invalid("frame_key", "is above 4294967295", kFrameKeyHint);
      key = static_cast<std::uint32_t>(v.asInt64());
      return {};
    case Json::uintValue:
      if (v.asUInt64() > kMax) return Invalid("frame_key", "is above 4294967295", kFrameKeyHint);
      key = static_cast<std::uint32_t>(v.asUInt64());
      return {};
    case Json::realValue: {
      double d = v.asDouble();
      if (!(d >= 0.0)) return Invalid("frame_key", "is negative or not a number", kFrameKeyHint);
      if (d > static_cast<double>(kMax)) return Invalid("frame_key", "is above 4294967295", kFrameKeyHint);
      if (d != static_cast<double>(static_cast<std::uint64_t>(d)))
        return Invalid("frame_key", "is not a whole number", kFrameKeyHint);
      key = static_cast<std::uint32_t>(d);
      return {};
    }
    case Json::stringValue: {
      const std::string s = v.asString();
      if (s.size() < 3 || s[0] != '0' || s[1] != 'x')
        return Invalid("frame_key", "is a string that does not start with \"0x\" and a hex digit", kFrameKeyHint);
      if (s.size() > 10) return Invalid("frame_key", "has more than 8 hex digits", kFrameKeyHint);
      std::uint32_t value = 0;
      for (std::size_t i = 2; i < s.size(); ++i) {
        int h = HexValue(s[i]);
        if (h < 0) return Invalid("frame_key", "holds a character that is not a hex digit", kFrameKeyHint);
        value = (value << 4) | static_cast<std::uint32_t>(h);
      }
      key = value;
      return {};
    }
    default:
      return Invalid("frame_key", "is neither a number nor a string", kFrameKeyHint);
  }
}

std::string ReadFrameTable(const Json::Value& v, std::array<std::uint8_t, 256>& table) {
  if (!v.isString()) return Invalid("frame_table", "is not a string", kFrameTableHint);
  const std::string s = v.asString();
  if (s.size() != 512)
    return Invalid("frame_table", "has " + std::to_string(s.size()) + " characters instead of 512",
                   kFrameTableHint);
  for (std::size_t i = 0; i < 256; ++i) {
    int hi = HexValue(s[2 * i]);
    int lo = HexValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0)
      return Invalid("frame_table",
                     "holds a character that is not a hex digit at position " +
                         std::to_string(2 * i + (hi < 0 ? 1 : 2)),
                     kFrameTableHint);
    table[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return {};
}

std::string ReadListenAddress(const Json::Value& v, S_ListenAddress& where) {
  if (!v.isString()) return Invalid("metrics_listen", "is not a string", kMetricsListenHint);
  const std::string s = v.asString();
  const std::size_t colon = s.rfind(':');
  if (colon == std::string::npos) return Invalid("metrics_listen", "has no \":port\"", kMetricsListenHint);
  std::string host = s.substr(0, colon);
  const std::string port = s.substr(colon + 1);
  int family = AF_INET;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    family = AF_INET6;
  }
  unsigned char scratch[sizeof(in6_addr)];
  if (inet_pton(family, host.c_str(), scratch) != 1)
    return Invalid("metrics_listen", "does not start with a numeric address", kMetricsListenHint);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) < 1 || std::stoul(port) > 65535)
    return Invalid("metrics_listen", "does not end with a port 1..65535", kMetricsListenHint);
  where.m_host = host;
  where.m_port = static_cast<std::uint16_t>(std::stoul(port));
  return {};
}

std::string ReadSeconds(const Json::Value& v, std::uint32_t& seconds) {
  if (!v.isIntegral() || v.asInt64() < 1 || v.asInt64() > 86400)
    return Invalid("unproven_silence_seconds", "is not a whole number from 1 to 86400", kUnprovenSilenceHint);
  seconds = static_cast<std::uint32_t>(v.asInt64());
  return {};
}

// Reads `key` when the document names it, with `read`. A value that reads is
// taken; of the values that do not, the first one's message is the one kept.
// A key written as null is present too: a deployment that names it meant to set it.
template <class T>
void ReadSetting(const Json::Value& root, const char* key, std::string (*read)(const Json::Value&, T&),
                 std::optional<T>& into, std::string& error) {
  if (!root.isMember(key)) return;
  T value{};
  std::string why = read(root[key], value);
  if (why.empty()) {
    into = std::move(value);
  } else if (error.empty()) {
    error = std::move(why);
  }
}

void ReadDeploymentSettings(const Json::Value& root, S_DeploymentSettings& out) {
  ReadSetting(root, "frame_key", ReadFrameKey, out.m_frame_key, out.m_error);
  ReadSetting(root, "frame_table", ReadFrameTable, out.m_frame_table, out.m_error);
  ReadSetting(root, "unproven_silence_seconds", ReadSeconds, out.m_unproven_silence_seconds, out.m_error);
  ReadSetting(root, "cluster", ReadClusterSettings, out.m_cluster, out.m_error);
  ReadSetting(root, "metrics_listen", ReadListenAddress, out.m_metrics_listen, out.m_error);
}

bool IsPresentString(const Json::Value& obj, const char* key) {
  return obj.isMember(key) && !obj[key].isNull() && obj[key].isString();
}

// A config.json larger than this is not a configuration: it is not read.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

enum class E_ConfigText { kMissing, kRead, kTooLarge };

// The whole file, if it is a regular file. Opened without waiting, so that a
// FIFO or a device cannot hold the start up; what is not a regular file is
// said so in the log and counts as missing.
E_ConfigText ReadConfigText(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    ORVEX_LOG("warn: load config file: %s", path.c_str());
    return E_ConfigText::kMissing;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ORVEX_LOG("warn: load config file: %s is %s, not a regular file", path.c_str(), KindOf(st.st_mode));
    ::close(fd);
    return E_ConfigText::kMissing;
  }
  char chunk[16384];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof(chunk))) > 0 && text.size() <= kMaxConfigBytes) text.append(chunk, n);
  ::close(fd);
  return text.size() > kMaxConfigBytes ? E_ConfigText::kTooLarge : E_ConfigText::kRead;
}

// Line and column (from 1) of byte `offset` of `text`.
std::pair<int, int> LineAndColumn(const std::string& text, std::size_t offset) {
  int line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// Parses `text` into `root`. False with `why` set when it is not a JSON
// document the reader takes (comments allowed). The reader reports a document
// nested deeper than it reads by throwing: that is caught here, so a hostile
// file cannot end the start.
bool ParseConfig(const std::string& text, Json::Value& root, std::string& why) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::Reader reader;
  try {
    if (reader.parse(text.data(), text.data() + text.size(), root, true)) return true;
  } catch (const std::exception&) {
    why = "it is nested too deeply";
    return false;
  }
  const auto errors = reader.getStructuredErrors();
#pragma GCC diagnostic pop
  if (errors.empty()) {
    why = "it cannot be read as JSON";
    return false;
  }
  const auto [line, column] = LineAndColumn(text, static_cast<std::size_t>(errors.front().offset_start));
  why = "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + errors.front().message;
  return false;
}

void ReadServerList(const Json::Value& list, S_ServerConfig& directory) {
  // The built-in list goes even when no element turns out usable.
  directory.m_servers.clear();
  for (const Json::Value& item : list) {
    if (!item.isObject()) continue;
    if (!IsPresentString(item, "ip") || !IsPresentString(item, "area")) continue;
    std::string ip = item["ip"].asString();
    std::string area = item["area"].asString();
    if (ip.size() > kMaxServerIpLength) {
      ORVEX_LOG("warn: config.json server \"%s\" skipped: its ip is longer than 15 characters; "
                "write the IPv4 address in dotted decimal form",
                log_escape(ip.data(), ip.size()).c_str());
      continue;
    }
    directory.m_servers.push_back(S_ServerItem{area, ip});
    ORVEX_LOG("add server: ip -> %s, area -> %s", log_escape(ip.data(), ip.size()).c_str(),
              log_escape(area.data(), area.size()).c_str());
  }
}

void ReadDocument(const Json::Value& root, S_ServerConfig& directory, S_DeploymentSettings& deployment) {
  // Anything but an object at the top is an unusable document, skipped like an unusable element.
  if (!root.isObject()) return;
  if (IsPresentString(root, "server_type")) directory.m_server_type = root["server_type"].asString();
  const Json::Value& list = root["server_list"];
  if (!list.isNull() && list.isArray()) ReadServerList(list, directory);
  ReadDeploymentSettings(root, deployment);
}

}  // namespace

std::optional<S_ListenAddress> m_metrics_endpoint;
std::optional<S_ClusterSettings> m_cluster_settings;
std::uint32_t m_unproven_silence_seconds = 60;

bool ReadConfigFile(const std::string& path, S_ServerConfig& directory, S_DeploymentSettings& deployment,
                    const char* if_unusable) {
  std::string text;
  const E_ConfigText read = ReadConfigText(path, text);
  if (read == E_ConfigText::kMissing) return false;
  // Some editors save a byte-order mark first; JSON readers may ignore it, and so does this one.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  Json::Value root;
  std::string why = "it is larger than 1 MiB";
  if (read == E_ConfigText::kRead && ParseConfig(text, root, why)) {
    ORVEX_LOG("start: load config file: %s", path.c_str());
    ReadDocument(root, directory, deployment);
  } else {
    deployment.m_warning = "config.json " + log_escape(path.data(), path.size()) + " is not used (" +
                           log_escape(why.data(), why.size()) + "); " + if_unusable;
    ORVEX_LOG("warn: %s", deployment.m_warning.c_str());
  }
  ORVEX_LOG("load config file done");
  return true;
}

bool OnPaserConfigFile(std::string path) { return OnPaserConfigFile(std::move(path), nullptr); }

// A file that is there but is no usable document keeps the built-in list: a
// typo must not put the placeholders in service without a word. The settings
// start-up keeps in process-wide variables are set from here.
bool OnPaserConfigFile(std::string path, S_DeploymentSettings* deployment) {
  S_DeploymentSettings read;
  const bool opened = ReadConfigFile(path, m_server_list, read,
                                     "the built-in server list is in service; mend the file and start again");
  if (deployment == nullptr) return opened;
  if (read.m_metrics_listen) m_metrics_endpoint = read.m_metrics_listen;
  if (read.m_cluster) m_cluster_settings = read.m_cluster;
  if (read.m_unproven_silence_seconds) m_unproven_silence_seconds = *read.m_unproven_silence_seconds;
  *deployment = read;
  return opened;
}
