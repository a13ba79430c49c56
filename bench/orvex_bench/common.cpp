#include "orvex_bench/common.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace bench {

double Percentile(std::vector<double> sample, double q) {
  if (sample.empty()) return std::nan("");
  std::sort(sample.begin(), sample.end());
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sample.size())));
  if (rank > 0) --rank;
  return sample[std::min(rank, sample.size() - 1)];
}

double Median(std::vector<double> sample) { return Percentile(std::move(sample), 0.5); }

long RssKiB(pid_t pid) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

double CpuSeconds(pid_t pid) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces: fields are counted after its ')'.
  auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void WaitQuiet(pid_t pid, std::chrono::milliseconds limit) {
  if (pid <= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return;
  }
  auto end = Clock::now() + limit;
  double last = CpuSeconds(pid);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double now = CpuSeconds(pid);
    if (now < 0 || now - last < 0.01) return;
    last = now;
  }
}

unsigned long RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur;
}

namespace {
std::uint16_t g_run_tag = 0;
}

void SetRunTag(std::uint16_t tag) { g_run_tag = tag; }

Mac DeviceMac(std::uint8_t role, std::uint32_t index) {
  // Locally administered unicast first byte; role, run tag, then the index.
  return Mac{static_cast<std::uint8_t>(0x02 | (role << 2)), static_cast<std::uint8_t>(g_run_tag >> 8),
             static_cast<std::uint8_t>(g_run_tag), static_cast<std::uint8_t>(index >> 16),
             static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)};
}

in_addr SpreadAddress(std::uint32_t a) {
  std::uint32_t z = a % 254 + 1;
  std::uint32_t y = (a / 254) % 254 + 1;
  std::uint32_t x = 16 + a / (254 * 254);
  in_addr out{};
  out.s_addr = htonl((127u << 24) | (std::min<std::uint32_t>(x, 254) << 16) | (y << 8) | z);
  return out;
}

in_addr ParseHost(const std::string& host) {
  in_addr out{};
  if (inet_pton(AF_INET, host.c_str(), &out) != 1) out.s_addr = htonl(INADDR_LOOPBACK);
  return out;
}

double Result::Get(const std::string& k, double fallback) const {
  for (const auto& [name, v] : values)
    if (name == k) return v;
  return fallback;
}

std::string Result::Key() const {
  std::string key = scenario + "/" + transport;
  for (const auto& [k, v] : params) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), " %s=%g", k.c_str(), v);
    key += buf;
  }
  return key;
}

void Progress(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "[orvex_bench] %s\n", buf);
}

}  // namespace bench
