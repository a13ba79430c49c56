/*
 * Measures a service from outside, through its /proc entries and its log, and turns samples into
 * figures for result records. CpuSeconds is a running total, so callers subtract two readings;
 * WaitQuiet does the same in a loop to see when the process goes idle. Device identities depend on
 * a run tag shared by the whole program, which has to be set before the first identity is made.
 * Failed readings come back as -1 or NaN rather than as errors, so callers check before doing
 * arithmetic.
 */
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
  // With 5 samples and q = 0.5, ceil(2.5) is rank 3, index 2 after the step to zero-based; q = 0
  // keeps rank 0, the smallest.
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sample.size())));
  if (rank > 0) --rank;
  return sample[std::min(rank, sample.size() - 1)];
}

// An even count gives the lower middle value, not an average: {1, 2, 3, 4} yields 2.
double Median(std::vector<double> sample) { return Percentile(std::move(sample), 0.5); }

long RssKiB(pid_t pid) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // strtol skips the padding after the six characters of the label and stops before the unit.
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
  // Skips the parenthesis and the space, so the first field read is number 3; 14 and 15 are user
  // and system time in clock ticks.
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
    // A negative reading means the process has gone, so there is nothing left to wait for.
    if (now < 0 || now - last < 0.01) return;
    last = now;
  }
}

long ServiceOnline(pid_t pid, bool udp) {
  if (pid <= 0) return -1;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::string log;
  for (int fd = 0; fd < 64 && log.empty(); ++fd) {
    char target[4096];
    ssize_t n = readlink((dir + "/" + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    // readlink does not terminate what it writes; the buffer size passed above leaves room for
    // this byte.
    target[n] = '\0';
    std::string t(target);
    if (t.size() >= 16 && t.compare(t.size() - 16, 16, "orvex_server.log") == 0) log = t;
  }
  if (log.empty()) return -1;
  std::ifstream in(log, std::ios::binary);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // Reads at most the last MiB, so a long log costs no more than a short one.
  const std::streamoff take = std::min<std::streamoff>(size, 1 << 20);
  in.seekg(size - take);
  std::string tail(static_cast<std::size_t>(take), '\0');
  in.read(tail.data(), take);
  const std::string mark = "total online device : ";
  // Walks the lines backwards, `end` being exclusive: "ab\ncd\n" gives an empty line, then "cd",
  // then "ab". The newest matching line wins.
  for (std::size_t end = tail.size(); end > 0;) {
    std::size_t start = tail.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    const std::string line = tail.substr(start, end - start);
    end = start == 0 ? 0 : start - 1;
    const auto at = line.find(mark);
    if (at == std::string::npos) continue;
    const bool is_udp = line.find("udp") != std::string::npos;
    if (is_udp != udp) continue;
    long n = std::strtol(line.c_str() + at + mark.size(), nullptr, 10);
    // A close line still counts the connection that is closing.
    return line.find("diconnected") != std::string::npos ? n - 1 : n;
  }
  return -1;
}

unsigned long RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    // Read again so the result is the limit in force, even if raising it failed.
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur;
}

namespace {
std::uint16_t g_run_tag = 0;
}

void SetRunTag(std::uint16_t tag) { g_run_tag = tag; }

// Roles below 64 and indexes below 2^24 stay distinct; role 8 gives first byte 0x22, role 9 gives
// 0x26.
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
  // Names are not resolved: anything but a dotted IPv4 address becomes 127.0.0.1.
  if (inet_pton(AF_INET, host.c_str(), &out) != 1) out.s_addr = htonl(INADDR_LOOPBACK);
  return out;
}

// Set appends without replacing, so the first value stored under a name is the one returned.
double Result::Get(const std::string& k, double fallback) const {
  for (const auto& [name, v] : values)
    if (name == k) return v;
  return fallback;
}

// Parameters count in insertion order, so repeats must add them alike; P = 50 over tcp gives
// "across/tcp P=50".
std::string Result::Key() const {
  std::string key = scenario + "/" + transport;
  for (const auto& [k, v] : params) {
    char buf[64];
    // Every digit of a byte count, so that close sizes stay apart.
    std::snprintf(buf, sizeof(buf), " %s=%.12g", k.c_str(), v);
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
