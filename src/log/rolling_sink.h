// The rolling file behind the service log.
//
// The current file is <base>.<ext>; older ones are <base>.1.<ext> (newest) up
// to <base>.<max_files-1>.<ext> (oldest). The file is opened on the first
// record. Before every later record, a file already larger than max_size is
// closed and the numbered files move up one, the oldest dropped, so a file
// ends with the record that took it over the limit. A new empty file starts
// with a UTF-8 byte-order mark. Each line goes out in one write call under
// the sink's mutex. When an open fails the sink writes nothing from then on
// and never tries again: the service runs on without a log.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <cstddef>
#include <mutex>
#include <string>

class OrvexRollingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr std::size_t kMaxFileSize = 1048576;
  static constexpr int kMaxFiles = 32;

  OrvexRollingSink(std::string base, std::string ext, std::size_t max_size = kMaxFileSize,
                   int max_files = kMaxFiles);
  ~OrvexRollingSink() override;

  // <base>.<ext> for n == 0, <base>.<n>.<ext> otherwise.
  std::string file_name(int n) const;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  void open_file();
  void roll();

  const std::string base_;
  const std::string ext_;
  const long long max_size_;
  const int max_files_;
  int fd_ = -1;
  long long size_ = 0;  // -1 after a failed open
  bool first_write_ = true;
};
