// The service log. Every module writes its messages through ORVEX_LOG: only while
// the log is enabled, printf-style, one debug record per message, one line
// each in ./logs/orvex_server.log (see rolling_sink.h and orvex_formater.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

// Whether messages are written. On from the start, so start-up can report;
// the service sets it from its -l option once the options are parsed.
void log_set_enabled(bool enabled);
inline std::atomic<bool> g_log_enabled{true};
inline bool log_enabled() { return g_log_enabled.load(std::memory_order_relaxed); }

// The log file is closed and opened again with the next line: after an
// outside rotation (logrotate) moved it, lines go to a new file of the name.
void log_reopen();

// Sets up ./logs/orvex_server.log relative to the current working directory.
// Creates ./logs/ when missing; a directory or file that cannot be made means
// no log, never a failed start. Runs once: later calls change nothing.
void initial_log();

// The same with the directory and the size at which a file rolls chosen by
// the caller (tests use a temporary directory and a few hundred bytes).
void initial_log(const std::string& directory, std::size_t max_file_size);

// Writes one message; use ORVEX_LOG, which checks log_enabled() first. A text
// of any length is written whole.
void orvex_log_write(const char* function, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Text that a device or config.json supplied, made safe for one log line:
// read up to the first NUL and at most max_len bytes; readable text, UTF-8
// included, as it is; control characters (C0, DEL, C1, line and paragraph
// separators, bidirectional controls), backslashes and bytes that are not
// well-formed UTF-8 as \xHH, byte by byte, so nobody can forge, split or
// turn a log line.
std::string log_escape(const void* text, std::size_t max_len);

#define ORVEX_LOG(...)                                             \
  do {                                                             \
    if (log_enabled()) orvex_log_write(__PRETTY_FUNCTION__, __LINE__, __VA_ARGS__); \
  } while (0)
