#include "log/log.h"

#include <spdlog/logger.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <vector>

#include "log/rolling_sink.h"

namespace {

// spdlog caches the thread id per thread; after the daemon's fork the main
// thread would still show the parent's id. Ask the kernel for every record.
class OrvexLogger final : public spdlog::logger {
 public:
  using spdlog::logger::logger;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::details::log_msg own = msg;
    own.thread_id = static_cast<std::size_t>(::syscall(SYS_gettid));
    spdlog::logger::sink_it_(own);
  }
};

// Set once before any worker thread exists and never destroyed: workers may
// still log while exit() runs the static destructors.
std::atomic<spdlog::logger*> g_logger{nullptr};

}  // namespace

void log_set_enabled(bool enabled) { g_log_enabled.store(enabled, std::memory_order_relaxed); }

void log_reopen() {
  spdlog::logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  for (const auto& sink : logger->sinks())
    if (auto* rolling = dynamic_cast<OrvexRollingSink*>(sink.get())) rolling->reopen();
}

void initial_log() { initial_log("./logs", OrvexRollingSink::kMaxFileSize); }

void initial_log(const std::string& directory, std::size_t max_file_size) {
  if (g_logger.load(std::memory_order_acquire) != nullptr) return;
  // The file opens with the first record, after start-up has moved to the
  // executable's directory: pin the path to the directory we start in now.
  std::string where = directory;
  if (where.empty() || where[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof(cwd)) != nullptr) where = std::string(cwd) + "/" + where;
  }
  (void)::mkdir((where + "/").c_str(), 0777);
  auto sink = std::make_shared<OrvexRollingSink>(where + "/orvex_server", "log", max_file_size);
  auto* logger = new OrvexLogger("orvex_server", std::move(sink));
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::off);
  g_logger.store(logger, std::memory_order_release);
}

void orvex_log_write(const char* function, int line, const char* fmt, ...) {
  spdlog::logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  char small[100];
  std::vector<char> big;
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(small, sizeof(small), fmt, ap);
  va_end(ap);
  const char* text = small;
  if (n >= static_cast<int>(sizeof(small))) {
    // Longer texts grow the buffer instead of losing their end.
    big.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), fmt, again);
    text = big.data();
  }
  va_end(again);
  if (n < 0) return;
  logger->log(spdlog::source_loc{"", line, function}, spdlog::level::debug,
              spdlog::string_view_t(text, static_cast<std::size_t>(n)));
}

namespace {

// The length of the well-formed UTF-8 sequence at p (at most `left` bytes),
// and its code point; 0 when there is none (a stray, overlong, surrogate or
// cut sequence).
std::size_t Utf8Sequence(const unsigned char* p, std::size_t left, std::uint32_t& code) {
  const unsigned char c = p[0];
  std::size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    code = c & 0x0F;
    low = c == 0xE0 ? 0xA0 : 0x80;
    high = c == 0xED ? 0x9F : 0xBF;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    code = c & 0x07;
    low = c == 0xF0 ? 0x90 : 0x80;
    high = c == 0xF4 ? 0x8F : 0xBF;
  }
  if (n == 0 || n > left) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned char b = p[k];
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return 0;
    code = code << 6 | (b & 0x3F);
  }
  return n;
}

// Characters that are not text: C1 controls, and those that break or turn a
// line as shown (line and paragraph separators, bidirectional controls).
bool IsControl(std::uint32_t code) {
  return code < 0xA0 || code == 0x2028 || code == 0x2029 || (code >= 0x202A && code <= 0x202E) ||
         (code >= 0x2066 && code <= 0x2069);
}

void AppendEscaped(std::string& out, const unsigned char* p, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    char esc[5];
    std::snprintf(esc, sizeof(esc), "\\x%02X", p[k]);
    out.append(esc);
  }
}

}  // namespace

std::string log_escape(const void* text, std::size_t max_len) {
  const auto* p = static_cast<const unsigned char*>(text);
  std::size_t len = 0;
  while (len < max_len && p[len] != 0) ++len;
  std::string out;
  for (std::size_t i = 0; i < len;) {
    const unsigned char c = p[i];
    std::uint32_t code = 0;
    const std::size_t n = c < 0x80 ? 1 : Utf8Sequence(p + i, len - i, code);
    if (n == 1 && c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else if (n > 1 && !IsControl(code)) {
      out.append(reinterpret_cast<const char*>(p + i), n);
    } else {
      AppendEscaped(out, p + i, n == 0 ? 1 : n);
    }
    i += n == 0 ? 1 : n;
  }
  return out;
}
