#include "log/rolling_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "log/orvex_formater.h"

namespace {
int OpenReserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
}  // namespace

OrvexRollingSink::OrvexRollingSink(std::string base, std::string ext, std::size_t max_size, int max_files,
                                   std::chrono::milliseconds retry_after)
    : base_(std::move(base)),
      ext_(std::move(ext)),
      max_size_(static_cast<long long>(max_size)),
      max_files_(max_files < 1 ? 1 : max_files),
      retry_after_(retry_after),
      reserve_fd_(OpenReserve()) {
  formatter_ = std::make_unique<OrvexFormater>();
}

OrvexRollingSink::~OrvexRollingSink() {
  if (fd_ >= 0) ::close(fd_);
  if (reserve_fd_ >= 0) ::close(reserve_fd_);
}

std::string OrvexRollingSink::file_name(int n) const {
  if (n == 0) return base_ + "." + ext_;
  return base_ + "." + std::to_string(n) + "." + ext_;
}

void OrvexRollingSink::reopen() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  first_write_ = true;
}

void OrvexRollingSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (!ready_to_write()) {
    ++lost_;
    return;
  }
  if (lost_ != 0) {
    const std::string note = "warn: " + std::to_string(lost_) + " log lines were lost while the log file could not be opened";
    lost_ = 0;
    write_line(msg, note);
  }
  write_line(msg, msg.payload);
}

// Opens on the first line, rolls a file past the limit, and tries a failed
// open again once retry_after_ has passed. True when a file is open.
bool OrvexRollingSink::ready_to_write() {
  if (first_write_) {
    first_write_ = false;
    open_file();
  } else if (fd_ >= 0 && size_ > max_size_) {
    roll();
  } else if (fd_ < 0 && std::chrono::steady_clock::now() >= retry_at_) {
    open_file();
  }
  return fd_ >= 0;
}

void OrvexRollingSink::write_line(const spdlog::details::log_msg& msg, spdlog::string_view_t text) {
  spdlog::details::log_msg own = msg;
  own.payload = text;
  spdlog::memory_buf_t line;
  formatter_->format(own, line);
  const ssize_t written = ::write(fd_, line.data(), line.size());
  if (written > 0) size_ += written;
}

void OrvexRollingSink::open_file() {
  const std::string name = file_name(0);
  fd_ = open_with_reserve(name);
  if (fd_ < 0) {
    retry_at_ = std::chrono::steady_clock::now() + retry_after_;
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

// O_APPEND: a line is one write, so even a second writer of the same file
// cannot cut into it. Out of descriptors, the reserve is given up for the
// log and taken again afterwards (or at a later open, if the process still
// has none to spare).
int OrvexRollingSink::open_with_reserve(const std::string& name) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  int fd = ::open(name.c_str(), kFlags, 0644);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && reserve_fd_ >= 0) {
    ::close(reserve_fd_);
    reserve_fd_ = -1;
    fd = ::open(name.c_str(), kFlags, 0644);
  }
  if (reserve_fd_ < 0) reserve_fd_ = OpenReserve();
  return fd;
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
