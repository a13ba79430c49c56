// The server list and ping reply packets: built once from the final directory,
// then sent as they are to every device that asks.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "directory/directory.h"
#include "protocol/cipher.h"
#include "protocol/deployment.h"
#include "utils/utils.h"

namespace {

constexpr std::uint8_t kFrameServerList = 30;
constexpr std::uint8_t kFramePing = 29;

void AppendLe16(std::uint16_t v, std::vector<unsigned char>& out) {
  const unsigned char b[2] = {static_cast<unsigned char>(v & 0xFF), static_cast<unsigned char>(v >> 8)};
  utils::WriteToVector(b, sizeof(b), out);
}

// Copies at most 15 bytes, so the field always ends in a zero byte.
void FillField(char (&field)[16], const std::string& text) {
  std::memset(field, 0, sizeof(field));
  std::memcpy(field, text.data(), std::min(text.size(), sizeof(field) - 1));
}

void BuildServerList(const S_ServerConfig& directory, S_ServerlistPack& p) {
  std::memcpy(p.m_head, "XTVO", 4);
  p.m_reserved = 0;
  std::memcpy(p.m_tail, "XRVO", 4);

  const std::size_t k = std::min(directory.m_servers.size(), kMaxPackedServers);
  p.m_items.assign(k, S_Serveritem{});
  for (std::size_t i = 0; i < k; ++i) {
    FillField(p.m_items[i].m_area, directory.m_servers[i].m_area);
    FillField(p.m_items[i].m_ip, directory.m_servers[i].m_ip);
  }
  p.m_count = static_cast<std::uint16_t>(k);
  const unsigned length = 32 * static_cast<unsigned>(k) + 7;
  p.m_length = static_cast<std::uint8_t>(length & 0xFF);
  p.m_command = static_cast<std::uint8_t>(kFrameServerList | (((length >> 8) & 7) << 5));

  std::vector<unsigned char> payload;
  AppendLe16(p.m_count, payload);
  for (const S_Serveritem& item : p.m_items) {
    utils::WriteToVector(item.m_area, sizeof(item.m_area), payload);
    utils::WriteToVector(item.m_ip, sizeof(item.m_ip), payload);
  }
  p.m_crc = crc16(payload.data(), static_cast<int>(payload.size()));
  AppendLe16(p.m_crc, payload);
  orvex_encrypt(payload.data(), payload.size(), deployment::FrameKey());

  p.m_bytes.clear();
  utils::WriteToVector(p.m_head, sizeof(p.m_head), p.m_bytes);
  utils::WriteToVector(&p.m_length, 1, p.m_bytes);
  utils::WriteToVector(&p.m_reserved, 1, p.m_bytes);
  utils::WriteToVector(&p.m_command, 1, p.m_bytes);
  utils::WriteToVector(payload.data(), payload.size(), p.m_bytes);
  utils::WriteToVector(p.m_tail, sizeof(p.m_tail), p.m_bytes);
}

void BuildPing() {
  S_ServerPingPack& p = m_server_ping_pack;
  std::memcpy(p.m_head, "XTVO", 4);
  p.m_length = 3;
  p.m_reserved = 0;
  p.m_command = kFramePing;
  std::memcpy(p.m_tail, "XRVO", 4);
  p.m_bytes.clear();
  utils::WriteToVector(p.m_head, sizeof(p.m_head), p.m_bytes);
  utils::WriteToVector(&p.m_length, 1, p.m_bytes);
  utils::WriteToVector(&p.m_reserved, 1, p.m_bytes);
  utils::WriteToVector(&p.m_command, 1, p.m_bytes);
  utils::WriteToVector(p.m_tail, sizeof(p.m_tail), p.m_bytes);
}

// The packet in force once a reload put one in place (else m_server_list_pack).
std::atomic<const S_ServerlistPack*> g_current_list{nullptr};

}  // namespace

bool OnInitialServerConfigPack() {
  BuildServerList(m_server_list, m_server_list_pack);
  BuildPing();
  return true;
}

const S_ServerlistPack& CurrentListPack() {
  const S_ServerlistPack* reloaded = g_current_list.load(std::memory_order_acquire);
  return reloaded != nullptr ? *reloaded : m_server_list_pack;
}

// Never freed: a worker may be sending the packet it took a moment ago. A
// reload costs the old packet's few hundred bytes.
void PublishServerList(const S_ServerConfig& directory) {
  auto* pack = new S_ServerlistPack();
  BuildServerList(directory, *pack);
  g_current_list.store(pack, std::memory_order_release);
}
