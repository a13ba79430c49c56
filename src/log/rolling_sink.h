// The rolling file behind the service log.
//
// The current file is <base>.<ext>; older ones are <base>.1.<ext> (newest) up
// to <base>.<max_files-1>.<ext> (oldest). The file is opened on the first
// record. Before every later record, a file already larger than max_size is
// closed and the numbered files move up one, the oldest dropped, so a file
// ends with the record that took it over the limit. A new empty file starts
// with a UTF-8 byte-order mark. Each line goes out in one write call under
// the sink's mutex. When an open fails (descriptors run out, the directory is
// gone) the lines are dropped and counted, and the open is tried again at the
// first line a second later; once it works, one line says how many were
// lost. The sink keeps one descriptor in reserve for that open, so a process
// that has run out of descriptors can still reopen its log.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

class OrvexRollingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr std::size_t kMaxFileSize = 1048576;
  static constexpr int kMaxFiles = 32;
  // How long after a failed open the next one is tried.
  static constexpr std::chrono::milliseconds kRetryAfter{1000};

  OrvexRollingSink(std::string base, std::string ext, std::size_t max_size = kMaxFileSize,
                   int max_files = kMaxFiles, std::chrono::milliseconds retry_after = kRetryAfter);
  ~OrvexRollingSink() override;

  // <base>.<ext> for n == 0, <base>.<n>.<ext> otherwise.
  std::string file_name(int n) const;
  // Closes the file; the next line opens <base>.<ext> anew (after an outside
  // rotation moved the file away).
  void reopen();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  bool ready_to_write();
  void open_file();
  int open_with_reserve(const std::string& name);
  void roll();
  void write_line(const spdlog::details::log_msg& msg, spdlog::string_view_t text);

  const std::string base_;
  const std::string ext_;
  const long long max_size_;
  const int max_files_;
  const std::chrono::milliseconds retry_after_;
  int fd_ = -1;
  int reserve_fd_ = -1;  // a descriptor given up for the log's own open
  long long size_ = 0;
  bool first_write_ = true;
  std::chrono::steady_clock::time_point retry_at_{};  // while fd_ < 0 after a failed open
  unsigned long long lost_ = 0;                        // lines dropped since the open failed
};
