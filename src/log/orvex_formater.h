// The line format of the service log:
//   [YYYY-MM-DD HH:MM:SS.mmm] DEBUG [tid]text\n
// local time with milliseconds, the severity padded to five characters, the
// kernel thread id of the writer, then the message with no blank before it.
#pragma once

#include <spdlog/formatter.h>

#include <memory>
#include <string>

class OrvexFormater final : public spdlog::formatter {
 public:
  // Written once at the top of a new file, after the byte-order mark.
  static std::string header() { return {}; }

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;
};
