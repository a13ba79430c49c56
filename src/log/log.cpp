// Minimal log until the rolling sink lands: lines go to ./logs/orvex_server.log.
#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

namespace {
std::mutex g_mu;
int g_fd = -1;
}  // namespace

void initial_log() {
  mkdir("./logs/", 0777);
  g_fd = open("./logs/orvex_server.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

void orvex_log_write(const char* function, int line, const char* fmt, ...) {
  (void)function;
  (void)line;
  char small[100];
  std::vector<char> big;
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = vsnprintf(small, sizeof(small), fmt, ap);
  va_end(ap);
  const char* text = small;
  if (n >= static_cast<int>(sizeof(small))) {
    big.resize(static_cast<std::size_t>(n) + 1);
    vsnprintf(big.data(), big.size(), fmt, ap2);
    text = big.data();
  }
  va_end(ap2);
  if (n < 0) return;

  timeval tv;
  gettimeofday(&tv, nullptr);
  tm lt;
  localtime_r(&tv.tv_sec, &lt);
  std::string out;
  char head[64];
  snprintf(head, sizeof(head), "[%d-%02d-%02d %02d:%02d:%02d.%03d] DEBUG [%ld]", lt.tm_year + 1900,
           lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec,
           static_cast<int>(tv.tv_usec / 1000), static_cast<long>(syscall(SYS_gettid)));
  out.append(head).append(text).push_back('\n');
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_fd >= 0) (void)!write(g_fd, out.data(), out.size());
}

std::string log_escape(const void* text, std::size_t max_len) {
  const auto* p = static_cast<const unsigned char*>(text);
  std::string out;
  for (std::size_t i = 0; i < max_len && p[i] != 0; ++i) {
    unsigned char c = p[i];
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char esc[5];
      snprintf(esc, sizeof(esc), "\\x%02X", c);
      out.append(esc);
    }
  }
  return out;
}
