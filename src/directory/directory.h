// The server directory and the two ready-made reply packets built from it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Json {
class Value;
}

struct S_ServerItem {
  std::string m_area;
  std::string m_ip;
  bool operator==(const S_ServerItem&) const = default;
};

struct S_ServerConfig {
  std::string m_server_type;
  std::vector<S_ServerItem> m_servers;
};

struct S_Serveritem {
  char m_area[16];
  char m_ip[16];
};

struct S_ServerlistPack {
  char m_head[4] = {};
  std::uint8_t m_length = 0;
  std::uint8_t m_reserved = 0;
  std::uint8_t m_command = 0;
  std::uint16_t m_count = 0;  // N: sizes every connection's delay-report window (20 * N + 11)
  std::vector<S_Serveritem> m_items;
  std::uint16_t m_crc = 0;
  char m_tail[4] = {};
  std::vector<unsigned char> m_bytes;  // what is sent
};

struct S_ServerPingPack {
  char m_head[4] = {};
  std::uint8_t m_length = 0;
  std::uint8_t m_reserved = 0;
  std::uint8_t m_command = 0;
  char m_tail[4] = {};
  std::vector<unsigned char> m_bytes;  // what is sent
};

extern S_ServerlistPack& m_server_list_pack;
extern S_ServerPingPack& m_server_ping_pack;
extern S_ServerConfig& m_server_list;

// The most servers one list packet carries: its length must fit 11 bits.
inline constexpr std::size_t kMaxPackedServers = 39;
// The widest text the packet's ip field holds with its terminating zero.
inline constexpr std::size_t kMaxServerIpLength = 15;

// An address and port to listen on, as "metrics_listen" gives them.
struct S_ListenAddress {
  std::string m_host;  // a numeric IPv4 or IPv6 address, without brackets
  std::uint16_t m_port = 0;
  bool operator==(const S_ListenAddress&) const = default;
};

// "cluster": several servers as one meeting point, over a NATS engine.
struct S_ClusterSettings {
  std::vector<std::string> m_urls;  // nats://host[:port] or tls://host[:port], in the order given
  std::string m_name;               // this server's label: letters, digits, '-' and '_'
  std::string m_credentials;        // a credentials file, or empty
  std::string m_password_file;      // a file holding the password of the engine user m_name, or empty
  std::string m_tls_ca;             // a CA file the engine's certificate must chain to, or empty
  // How long after a device's interest was made a seek that found nobody is
  // asked again, on an engine of several nodes (interest takes the routes'
  // time to reach the other nodes).
  std::uint32_t m_settle_ms = 250;
  // Whether to join an engine without a user when neither file above is
  // given: only when config.json says so in plain words, as anyone who
  // reaches such an engine can read and forge the cluster's traffic.
  bool m_allow_unauthenticated_engine = false;
  bool operator==(const S_ClusterSettings&) const = default;
};

// A server's name on the engine: 1 to 32 letters, digits, '-' or '_'.
bool IsClusterName(std::string_view name);
// Reads the "cluster" object into `out`; an empty result, or what is wrong
// with it (one line naming the key and how to mend it).
std::string ReadClusterSettings(const Json::Value& value, S_ClusterSettings& out);

// The deployment settings config.json may carry next to the directory.
// Unset members keep the built-in defaults.
struct S_DeploymentSettings {
  std::optional<std::uint32_t> m_frame_key;
  std::optional<std::array<std::uint8_t, 256>> m_frame_table;
  std::optional<S_ListenAddress> m_metrics_listen;  // unset: no metrics endpoint
  std::optional<std::uint32_t> m_unproven_silence_seconds;
  std::optional<S_ClusterSettings> m_cluster;  // unset: a single server, no engine
  std::string m_error;  // set when a key is present but unusable: what is wrong and how to mend it
  std::string m_warning;  // set when the file is there but is no usable document
};

// Where the metrics endpoint listens: set from config.json at start-up, unset
// (no endpoint) unless it holds a valid "metrics_listen".
extern std::optional<S_ListenAddress> m_metrics_endpoint;

// The cluster this server joins: set from config.json at start-up, unset
// (a single server, nothing of the cluster loaded) unless it holds "cluster".
extern std::optional<S_ClusterSettings> m_cluster_settings;

// How long a connection that has not sent a valid frame may stay silent
// before it is closed: "unproven_silence_seconds" in config.json, 60 by default.
extern std::uint32_t m_unproven_silence_seconds;

// Reads the config.json at `path` into `directory` (its server list replaces
// the one there when the file has one) and `deployment`, touching nothing
// else, with the lines start-up writes. False when there is no file to read;
// a file that is no usable document leaves `directory` as it was and sets
// `deployment.m_warning` (also logged) to what is wrong and `if_unusable`,
// what follows from it.
bool ReadConfigFile(const std::string& path, S_ServerConfig& directory, S_DeploymentSettings& deployment,
                    const char* if_unusable);
// The directory with no config.json: the built-in placeholder servers.
S_ServerConfig BuiltInDirectory();

// Reads config.json into m_server_list. True when the file could be opened,
// whether or not its contents were usable.
bool OnPaserConfigFile(std::string path);
// The same, also collecting "frame_key" / "frame_table" into `deployment`.
bool OnPaserConfigFile(std::string path, S_DeploymentSettings* deployment);

// One what-is-my-address web service, asked with GET m_path over HTTPS.
struct s_PublicIP_Server {
  std::string m_host;
  std::string m_path;
  std::uint16_t m_port = 443;
};

// Where the certificates that a service must chain to come from.
// Both empty: the system's trusted store.
struct S_TrustedCerts {
  std::string m_ca_file;
  std::string m_ca_dir;
};

// The services discovery asks, in order.
extern const std::array<s_PublicIP_Server, 4> ip_server;

// Learns this service's public IPv4 address; the directory then lists it alone.
bool pushPublicIP();
bool pushPublicIP(std::span<const s_PublicIP_Server> services, const S_TrustedCerts& trust);

// Builds m_server_list_pack and m_server_ping_pack from the directory.
bool OnInitialServerConfigPack();
// The server list packet devices are sent: m_server_list_pack from start-up,
// or the one the last reload published. A reader gets one list or the other, whole.
const S_ServerlistPack& CurrentListPack();
// Builds the packet for `directory` and puts it in force (a reload).
void PublishServerList(const S_ServerConfig& directory);

// The configuration file from the working directory, discovery when it
// cannot be opened, then the packets. Returns 0 to go on,
// otherwise the exit status start-up must end with (1: a deployment setting in
// config.json is unusable; 255: no config.json and no public address).
int setup_server_directory();
// config.json beside the executable (the working directory by then).
std::string ConfigFilePath();
int setup_server_directory(const std::string& config_path, std::span<const s_PublicIP_Server> services,
                           const S_TrustedCerts& trust);
