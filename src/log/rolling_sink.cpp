#include "log/rolling_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "log/orvex_formater.h"

OrvexRollingSink::OrvexRollingSink(std::string base, std::string ext, std::size_t max_size, int max_files)
    : base_(std::move(base)),
      ext_(std::move(ext)),
      max_size_(static_cast<long long>(max_size)),
      max_files_(max_files < 1 ? 1 : max_files) {
  formatter_ = std::make_unique<OrvexFormater>();
}

OrvexRollingSink::~OrvexRollingSink() {
  if (fd_ >= 0) ::close(fd_);
}

std::string OrvexRollingSink::file_name(int n) const {
  if (n == 0) return base_ + "." + ext_;
  return base_ + "." + std::to_string(n) + "." + ext_;
}

void OrvexRollingSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (first_write_) {
    first_write_ = false;
    open_file();
  } else if (size_ != -1 && size_ > max_size_) {
    roll();
  }
  if (fd_ < 0) return;
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  const ssize_t written = ::write(fd_, line.data(), line.size());
  if (written > 0) size_ += written;
}

void OrvexRollingSink::open_file() {
  const std::string name = file_name(0);
  // O_APPEND: a line is one write, so even a second writer of the same file
  // cannot cut into it.
  fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    size_ = -1;
    return;
  }
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  size_ = end > 0 ? end : 0;
  if (size_ == 0) {
    const std::string mark = "\xEF\xBB\xBF" + OrvexFormater::header();
    const ssize_t written = ::write(fd_, mark.data(), mark.size());
    if (written > 0) size_ += written;
  }
}

void OrvexRollingSink::roll() {
  ::close(fd_);
  fd_ = -1;
  // Missing files are normal while fewer than max_files exist.
  (void)::unlink(file_name(max_files_ - 1).c_str());
  for (int n = max_files_ - 2; n >= 1; --n) (void)::rename(file_name(n).c_str(), file_name(n + 1).c_str());
  if (max_files_ > 1) (void)::rename(file_name(0).c_str(), file_name(1).c_str());
  else (void)::unlink(file_name(0).c_str());
  open_file();
}
