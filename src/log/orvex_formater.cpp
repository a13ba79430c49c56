/*
 * Turns one spdlog record into a line of text: local time to the millisecond, padded severity name
 * and thread id, then the message and a newline. Only the head passes through a fixed buffer; the
 * payload is appended by its own length, so it is never cut here.
 */
#include "log/orvex_formater.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace {
const char* severity_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical: return "FATAL";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::warn: return "WARN";
    case spdlog::level::info: return "INFO";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::trace: return "VERB";
    default: return "NONE";
  }
}
}  // namespace

void OrvexFormater::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto since_epoch = duration_cast<milliseconds>(msg.time.time_since_epoch()).count();
  // Floor division, so a time before the epoch still gets 000..999.
  long long secs = since_epoch / 1000;
  long long millis = since_epoch % 1000;
  // C++ division truncates toward zero: -1500 ms gives secs -1 and millis -500, which become -2
  // and 500.
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm lt{};
  localtime_r(&t, &lt);
  char head[96];
  const int n = std::snprintf(head, sizeof(head), "[%d-%02d-%02d %02d:%02d:%02d.%03d] %-5s [%zu]", lt.tm_year + 1900,
                              lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, static_cast<int>(millis),
                              severity_name(msg.level), msg.thread_id);
  // snprintf returns the length it wanted, which may exceed the buffer; the clamp to 95 leaves out
  // the terminating zero and keeps the append inside head.
  if (n > 0) dest.append(head, head + (n < static_cast<int>(sizeof(head)) ? n : static_cast<int>(sizeof(head)) - 1));
  dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
  dest.push_back('\n');
}

std::unique_ptr<spdlog::formatter> OrvexFormater::clone() const { return std::make_unique<OrvexFormater>(); }
