#include "utils/utils.h"

#include <unistd.h>

#include <cstring>

namespace utils {

int iniworkdir() {
  char path[256] = {0};
  // One byte short of the buffer, so the text always stays terminated.
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  // A path that fills the buffer may have been cut and could name another
  // directory: stay where we are rather than guess.
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof(path) - 1)) return 0;
  char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return 0;
  *slash = '\0';
  if (path[0] == '\0') {  // the executable sits in "/"
    path[0] = '/';
    path[1] = '\0';
  }
  (void)chdir(path);
  return 0;
}

void WriteToVector(const void* data, unsigned long len, std::vector<unsigned char>& out) {
  if (len == 0) return;
  const auto* p = static_cast<const unsigned char*>(data);
  out.insert(out.end(), p, p + len);
}

}  // namespace utils
