// The service log. Every room writes its messages through ORVEX_LOG: only while
// m_enable_log is true, printf-style, one debug record per message.
#pragma once

#include <string>
#include <string_view>

#include "main/settings.h"

// Sets up ./logs/orvex_server.log relative to the current working directory.
void initial_log();

// Writes one message; use ORVEX_LOG, which checks m_enable_log first.
void orvex_log_write(const char* function, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Text that a device supplied, made safe for one log line: read up to the
// first NUL and at most max_len bytes, control bytes and non-ASCII bytes
// written as \xHH, so a device cannot forge or split log lines.
std::string log_escape(const void* text, std::size_t max_len);

#define ORVEX_LOG(...)                                             \
  do {                                                             \
    if (m_enable_log) orvex_log_write(__PRETTY_FUNCTION__, __LINE__, __VA_ARGS__); \
  } while (0)
