#include "utils/utils.h"

#include <unistd.h>

#include <cstring>
#include <string>

namespace utils {

namespace {
// The path of the running executable, read whole however long it is; empty
// when it cannot be read.
std::string ExecutablePath() {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0) return {};
    // A result that fills the buffer may have been cut: read again with more room.
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      return path;
    }
    if (path.size() >= (1u << 20)) return {};
    path.resize(path.size() * 2);
  }
}
}  // namespace

int iniworkdir() {
  std::string path = ExecutablePath();
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return 0;
  // The executable may sit in "/".
  path.resize(slash == 0 ? 1 : slash);
  (void)chdir(path.c_str());
  return 0;
}

void WriteToVector(const void* data, unsigned long len, std::vector<unsigned char>& out) {
  if (len == 0) return;
  const auto* p = static_cast<const unsigned char*>(data);
  out.insert(out.end(), p, p + len);
}

}  // namespace utils
