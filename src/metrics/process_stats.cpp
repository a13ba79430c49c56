#include "metrics/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace metrics {
namespace {

// The fields of /proc/<pid>/stat after the command's closing parenthesis
// (the command may hold spaces and parentheses itself): field 3 first.
bool StatFields(const std::string& proc, std::vector<std::string>& fields) {
  std::ifstream in(proc + "/self/stat");
  std::string text;
  if (!std::getline(in, text)) return false;
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields.size() >= 22;
}

// Seconds since the epoch at which the machine booted.
double BootTime(const std::string& proc) {
  std::ifstream in(proc + "/stat");
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double seconds = 0;
      in >> seconds;
      return seconds;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

// The entries of /proc/self/fd but the one this count holds open.
std::uint64_t OpenDescriptors(const std::string& proc) {
  DIR* dir = opendir((proc + "/self/fd").c_str());
  if (dir == nullptr) return 0;
  std::uint64_t n = 0;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++n;
  closedir(dir);
  return n > 0 ? n - 1 : 0;
}

}  // namespace

bool ReadProcessStats(S_ProcessStats& out, const std::string& proc) {
  out = {};
  std::vector<std::string> f;  // f[0] is field 3 (state)
  if (!StatFields(proc, f)) return false;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  out.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;  // utime, stime: fields 14, 15
  out.start_time_seconds = BootTime(proc) + std::stod(f[19]) / ticks;  // starttime: field 22
  out.virtual_bytes = std::stoull(f[20]);                              // vsize: field 23
  out.resident_bytes = static_cast<std::uint64_t>(std::stod(f[21]) * page);  // rss in pages: field 24
  out.open_fds = OpenDescriptors(proc);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) out.max_fds = limit.rlim_cur;
  return true;
}

}  // namespace metrics
