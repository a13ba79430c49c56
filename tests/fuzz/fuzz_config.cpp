// libFuzzer target for the configuration reader: the input is config.json.
// Each run starts from the built-in directory and the default frame values,
// reads the file as start-up does (directory and frame settings, then the
// reply packets) and checks the result against the file's rules, with
// jsoncpp itself as the judge of what the text holds.
#include <jsoncpp/json/json.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "fuzz_check.h"
#include "directory/directory.h"
#include "log/log.h"
#include "protocol/deployment.h"

namespace {


std::string g_path;

void RemoveFile() { std::remove(g_path.c_str()); }

bool IsString(const Json::Value& obj, const char* key) {
  return obj.isMember(key) && !obj[key].isNull() && obj[key].isString();
}

bool SameServers(const std::vector<S_ServerItem>& a, const std::vector<S_ServerItem>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const S_ServerItem& x, const S_ServerItem& y) {
    return x.m_area == y.m_area && x.m_ip == y.m_ip;
  });
}

// What the directory must be after reading `text` over `builtin`.
S_ServerConfig Expected(std::string text, const S_ServerConfig& builtin) {
  S_ServerConfig out = builtin;
  // A byte-order mark some editors write is not part of the JSON text.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  Json::Value root;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::Reader reader;
  bool parsed = false;
  try {
    parsed = reader.parse(text, root, true);
  } catch (const std::exception&) {
    // Nested past the reader's limit: the service refuses it the same way.
  }
#pragma GCC diagnostic pop
  if (!parsed || !root.isObject()) return out;
  if (IsString(root, "server_type")) out.m_server_type = root["server_type"].asString();
  const Json::Value& list = static_cast<const Json::Value&>(root)["server_list"];
  if (list.isNull() || !list.isArray()) return out;
  out.m_servers.clear();
  for (const Json::Value& item : list) {
    if (!item.isObject() || !IsString(item, "ip") || !IsString(item, "area")) continue;
    if (item["ip"].asString().size() > kMaxServerIpLength) continue;
    out.m_servers.push_back({item["area"].asString(), item["ip"].asString()});
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char name[] = "/tmp/orvex_fuzz_config_XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) std::abort();
  close(fd);
  g_path = name;
  std::atexit(RemoveFile);
  // Log arguments (escaped texts) are built only while logging is on; no log
  // file is set up, so nothing is written.
  log_set_enabled(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const S_ServerConfig builtin = m_server_list;
  m_server_list = builtin;
  deployment::SetFrameKey(deployment::kDefaultFrameKey);
  deployment::SetFrameTable(deployment::kDefaultFrameTable);

  const std::string text(reinterpret_cast<const char*>(data), size);
  std::FILE* f = std::fopen(g_path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);

  S_DeploymentSettings settings;
  Check(OnPaserConfigFile(g_path, &settings), "a file that exists counts as read");
  const S_ServerConfig want = Expected(text, builtin);
  Check(m_server_list.m_server_type == want.m_server_type, "server type");
  Check(SameServers(m_server_list.m_servers, want.m_servers), "server list");
  for (const S_ServerItem& s : m_server_list.m_servers) Check(s.m_ip.size() <= kMaxServerIpLength, "ip length");
  Check(settings.m_error.empty() || settings.m_error.rfind("config.json: \"", 0) == 0, "error names the key");

  // Start-up applies the frame values only when both are usable, then builds the packets.
  if (settings.m_error.empty()) {
    if (settings.m_frame_key) deployment::SetFrameKey(*settings.m_frame_key);
    if (settings.m_frame_table) deployment::SetFrameTable(settings.m_frame_table->data());
  }
  Check(OnInitialServerConfigPack(), "packets built");
  const std::size_t k = std::min(m_server_list.m_servers.size(), kMaxPackedServers);
  Check(m_server_list_pack.m_count == k, "packet server count");
  Check(m_server_list_pack.m_bytes.size() == 32 * k + 15, "packet size");
  const auto& b = m_server_list_pack.m_bytes;
  const std::size_t length = b[4] | (static_cast<std::size_t>(b[6] >> 5) << 8);
  Check(length + 8 == b.size(), "packet length field");
  Check(std::string(b.end() - 4, b.end()) == "XRVO", "packet tail");
  Check(m_server_ping_pack.m_bytes.size() == 11, "ping packet size");
  return 0;
}
