// config.json's "cluster" object: the engine's addresses, this server's
// label and the files that let it in.
#include <jsoncpp/json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "directory/directory.h"

namespace {

// Turns the "cluster" object into an S_ClusterSettings, or into one message saying which key is
// wrong and what to write instead. The readers share one convention: an empty string means
// success, anything else is the finished error text, and the first error ends the reading.
// ReadClusterSettings checks the value's kind and hands it to ReadMembers, which has the key names
// checked before any value is read. The values land in a local copy that replaces the caller's
// settings only when everything was accepted.
const char kClusterHint[] =
    "write {\"nats\": \"nats://host:port\", \"name\": \"this-server\", \"password_file\": \"/path\"} (or "
    "\"credentials\" instead of \"password_file\") with the optional \"tls_ca\" and \"settle_ms\", or leave "
    "\"cluster\" out to serve as a single server";
const char kSettleHint[] = "write a whole number of milliseconds 0 to 10000, or leave the key out for 250";
const char kLoginHint[] =
    "write either \"password_file\" (for the engine user named as \"name\") or \"credentials\", not both";
const char kUrlHint[] =
    "write one or more \"nats://host:port\" (or \"tls://host:port\") separated by commas, without user or "
    "password (use \"credentials\")";
const char kNameHint[] = "write 1 to 32 letters, digits, '-' or '_', different on every server";
const char kFileHint[] = "write the path of a readable file, or leave the key out";
const char kAllowHint[] =
    "write true to join an engine without users (whoever reaches it can read and forge the cluster's traffic), "
    "false, or leave the key out";

std::string Invalid(const std::string& key, const std::string& what, const char* hint) {
  return "config.json: \"" + key + "\" " + what + "; " + hint;
}

// The length and digit tests come first so that std::stoul neither throws nor sees more than
// 99999. "65536" passes them and fails the range; "00080" counts as 80.
bool IsPort(const std::string& s) {
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long port = std::stoul(s);
  return port >= 1 && port <= 65535;
}

// What may follow a host: nothing, or ":port".
bool IsPortSuffix(const std::string& s) { return s.empty() || (s[0] == ':' && IsPort(s.substr(1))); }

// "host", "host:port", "[v6]" or "[v6]:port".
bool IsHostAndPort(const std::string& s) {
  // There is no '/' here, so an address with a path, such as "host:4222/x", is refused, and so is
  // a trailing slash.
  static const char kAllowed[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_:[]";
  if (s.empty() || s.find_first_not_of(kAllowed) != std::string::npos) return false;
  if (s.front() == '[') {
    const std::size_t bracket = s.find(']');
    // For "[::1]:4222" the bracket is at 4 and ":4222" is left as the suffix. Requiring more than
    // 1 refuses the empty "[]".
    return bracket != std::string::npos && bracket > 1 && IsPortSuffix(s.substr(bracket + 1));
  }
  // The first colon counts, so an IPv6 address without brackets fails: "fe80::1" leaves "::1", and
  // ":1" is no port.
  const std::size_t colon = s.find(':');
  if (colon == 0) return false;
  return colon == std::string::npos || IsPortSuffix(s.substr(colon));
}

// Strips spaces only; a tab stays and makes CheckUrl refuse the address. A blank string returns
// early, since substr would throw for a start of npos.
std::string TrimSpaces(const std::string& s) {
  const std::size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

std::string CheckUrl(const std::string& url) {
  for (const char* scheme : {"nats://", "tls://"}) {
    const std::string prefix = scheme;
    if (url.compare(0, prefix.size(), prefix) != 0) continue;
    // IsHostAndPort would refuse '@' as well; testing it first gives the message that points to
    // "credentials". The address is not quoted, which keeps a password out of the text.
    if (url.find('@') != std::string::npos) return Invalid("cluster.nats", "holds a user or password", kUrlHint);
    if (!IsHostAndPort(url.substr(prefix.size())))
      return Invalid("cluster.nats", "has an address that is not host or host:port 1..65535", kUrlHint);
    return {};
  }
  return Invalid("cluster.nats", "has an address that starts with neither nats:// nor tls://", kUrlHint);
}

std::string ReadUrls(const Json::Value& v, std::vector<std::string>& urls) {
  if (!v.isString() || v.asString().empty()) return Invalid("cluster.nats", "is not a non-empty string", kUrlHint);
  const std::string all = v.asString();
  for (std::size_t start = 0; start <= all.size();) {
    std::size_t comma = all.find(',', start);
    if (comma == std::string::npos) comma = all.size();
    const std::string url = TrimSpaces(all.substr(start, comma - start));
    if (std::string error = CheckUrl(url); !error.empty()) return error;
    urls.push_back(url);
    start = comma + 1;
  }
  return {};
}

std::string ReadName(const Json::Value& v, std::string& name) {
  if (!v.isString()) return Invalid("cluster.name", "is not a string", kNameHint);
  name = v.asString();
  if (name.empty() || name.size() > 32) return Invalid("cluster.name", "is not 1 to 32 characters long", kNameHint);
  // The length has already passed, so only a wrong character can fail here and the message fits.
  if (!IsClusterName(name))
    return Invalid("cluster.name", "holds a character other than letters, digits, '-' and '_'", kNameHint);
  return {};
}

std::string ReadFile(const Json::Value& v, const char* key, std::string& path) {
  if (!v.isString() || v.asString().empty()) return Invalid(key, "is not a file name", kFileHint);
  path = v.asString();
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), R_OK) != 0)
    return Invalid(key, "does not name a readable regular file", kFileHint);
  return {};
}

std::string ReadSettle(const Json::Value& v, std::uint32_t& out) {
  // isUInt goes first because asUInt throws on a negative number or a string.
  if (!v.isUInt() || v.asUInt() > 10000) return Invalid("cluster.settle_ms", "is not 0 to 10000", kSettleHint);
  out = v.asUInt();
  return {};
}

std::string ReadAllowUnauthenticated(const Json::Value& v, bool& out) {
  // Strict on purpose of asBool, which would also turn numbers into a bool: 1 or "true" is
  // refused.
  if (!v.isBool()) return Invalid("cluster.allow_unauthenticated_engine", "is not true or false", kAllowHint);
  out = v.asBool();
  return {};
}

std::string CheckMemberNames(const Json::Value& v) {
  static const char* const kKnown[] = {"nats",   "name",      "credentials", "password_file",
                                       "tls_ca", "settle_ms", "allow_unauthenticated_engine"};
  // Unknown names are reported before missing ones, so a misspelt "nat" is named itself instead of
  // showing up as a missing "nats".
  for (const std::string& member : v.getMemberNames()) {
    if (std::find(std::begin(kKnown), std::end(kKnown), member) == std::end(kKnown))
      return Invalid("cluster." + member, "is not a cluster setting", kClusterHint);
  }
  if (!v.isMember("nats")) return Invalid("cluster.nats", "is missing", kUrlHint);
  if (!v.isMember("name")) return Invalid("cluster.name", "is missing", kNameHint);
  // Presence counts, not value: a key written as null still conflicts. Giving neither key passes.
  if (v.isMember("credentials") && v.isMember("password_file"))
    return Invalid("cluster.password_file", "is given with \"credentials\"", kLoginHint);
  return {};
}

// Each optional file key: read when present.
std::string ReadFiles(const Json::Value& v, S_ClusterSettings& out) {
  const std::pair<const char*, std::string*> files[] = {
      {"credentials", &out.m_credentials}, {"password_file", &out.m_password_file}, {"tls_ca", &out.m_tls_ca}};
  for (const auto& [key, path] : files) {
    if (!v.isMember(key)) continue;
    // The temporary key string lives until ReadFile has returned, long enough for Invalid to copy
    // it.
    if (std::string error = ReadFile(v[key], ("cluster." + std::string(key)).c_str(), *path); !error.empty())
      return error;
  }
  return {};
}

// An absent optional key leaves the default of S_ClusterSettings in place. On an error, out may be
// partly filled, for example with the addresses before a bad one.
std::string ReadMembers(const Json::Value& v, S_ClusterSettings& out) {
  if (std::string error = CheckMemberNames(v); !error.empty()) return error;
  if (std::string error = ReadUrls(v["nats"], out.m_urls); !error.empty()) return error;
  if (std::string error = ReadName(v["name"], out.m_name); !error.empty()) return error;
  if (v.isMember("settle_ms")) {
    if (std::string error = ReadSettle(v["settle_ms"], out.m_settle_ms); !error.empty()) return error;
  }
  if (v.isMember("allow_unauthenticated_engine")) {
    const Json::Value& allow = v["allow_unauthenticated_engine"];
    if (std::string error = ReadAllowUnauthenticated(allow, out.m_allow_unauthenticated_engine); !error.empty())
      return error;
  }
  return ReadFiles(v, out);
}

}  // namespace

// Compares plain ASCII ranges, so the locale has no say and bytes of UTF-8 letters are refused.
// The limit of 32 must agree with ReadName.
bool IsClusterName(std::string_view name) {
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  return !name.empty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), allowed);
}

std::string ReadClusterSettings(const Json::Value& value, S_ClusterSettings& out) {
  if (!value.isObject()) return Invalid("cluster", "is not an object", kClusterHint);
  S_ClusterSettings read;
  std::string error = ReadMembers(value, read);
  if (error.empty()) out = read;
  return error;
}
