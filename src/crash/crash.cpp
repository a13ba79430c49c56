#include "crash/crash.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

const std::map<int, const char*>& gsc_mp4Signals = *new std::map<int, const char*>{
    {SIGINT, "SIGINT"}, {SIGILL, "SIGILL"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},
    {SIGFPE, "SIGFPE"}, {SIGSEGV, "SIGSEGV"}, {SIGSYS, "SIGSYS"}};

#if defined(__SANITIZE_THREAD__)
// The handler allocates (symbols, demangler) and ends in exit(), which runs
// the static destructors from signal context; that is its job, not a bug for
// ThreadSanitizer to report.
extern "C" const char* __tsan_default_options() { return "report_signal_unsafe=0"; }
#endif

namespace {

// Appends into a fixed buffer; cuts what does not fit.
class Text {
 public:
  Text(char* out, std::size_t cap) : out_(out), cap_(cap) {
    if (cap_ > 0) out_[0] = '\0';
  }
  Text& put(const char* s, std::size_t n) {
    if (cap_ == 0) return *this;
    const std::size_t room = cap_ - 1 - len_;
    if (n > room) n = room;
    std::memcpy(out_ + len_, s, n);
    len_ += n;
    out_[len_] = '\0';
    return *this;
  }
  Text& put(const char* s) { return put(s, std::strlen(s)); }
  Text& num(long v, int width = 0) {
    char digits[24];
    int n = 0;
    const bool negative = v < 0;
    unsigned long u = negative ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    while (n < width) digits[n++] = '0';
    if (negative) digits[n++] = '-';
    char forward[24];
    for (int i = 0; i < n; ++i) forward[i] = digits[n - 1 - i];
    return put(forward, static_cast<std::size_t>(n));
  }
  std::size_t size() const { return len_; }
  // Room for another writer to fill in place, terminator included.
  char* tail() { return out_ + len_; }
  std::size_t room() const { return cap_ - len_; }
  void advance(std::size_t n) {
    if (cap_ == 0) return;
    len_ += n < room() ? n : room() - 1;
  }

 private:
  char* out_;
  std::size_t cap_;
  std::size_t len_ = 0;
};

// Filled at install time: strsignal may load translations, which is no work
// for a signal handler.
char g_descriptions[65][80];

// The report and paths live here rather than on a stack that may be nearly
// used up; one thread writes them at a time (g_handler_thread).
char g_report[128 * 1024];
char g_exe[1024];
char g_path[1024];
std::atomic<long> g_handler_thread{0};

long current_thread() { return static_cast<long>(::syscall(SYS_gettid)); }

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::size_t crash_format_frame(int index, const char* symbol, char* out, std::size_t cap) {
  Text line(out, cap);
  line.put("[Bt").num(index).put("] ");
  const char* close = symbol != nullptr ? std::strchr(symbol, ')') : nullptr;
  const char* open = nullptr;
  const char* plus = nullptr;
  for (const char* p = symbol; close != nullptr && p < close; ++p) {
    if (*p == '(') open = p;
    if (*p == '+') plus = p;
  }
  if (open == nullptr || plus == nullptr || plus < open) {
    line.put("status(-4), ").put(symbol != nullptr ? symbol : "").put("\n");
    return line.size();
  }
  char name[4096];
  std::size_t name_len = static_cast<std::size_t>(plus - open - 1);
  if (name_len >= sizeof(name)) name_len = sizeof(name) - 1;
  std::memcpy(name, open + 1, name_len);
  name[name_len] = '\0';
  int status = -3;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  line.put("status(").num(status).put("), ");
  line.put(symbol, static_cast<std::size_t>(open - symbol)).put(": ");
  line.put(status == 0 && demangled != nullptr ? demangled : name);
  line.put(" + ").put(plus + 1, static_cast<std::size_t>(close - plus - 1));
  line.put(close + 1).put("\n");
  std::free(demangled);
  return line.size();
}

std::size_t crash_format_report(int sig, const char* description, char* const* symbols, int count, char* out,
                                std::size_t cap) {
  Text report(out, cap);
  report.put("Usage: \n");
  report.put("1: find fuction address(functionaddress)\n");
  report.put("\texample: \"nm -C orvex_server | grep SendDeviceNotify\"\n");
  report.put("2: get coding line(functionaddress + offset)\n");
  report.put("\texample:\"addr2line -e orvex_server 00000000000b4f48\"\r\n\n");
  report.put("Stack Trace: \n");
  report.put("Signal (").num(sig).put("), ").put(description != nullptr ? description : "").put("\n");
  for (int i = 0; i < count; ++i) report.advance(crash_format_frame(i, symbols[i], report.tail(), report.room()));
  report.put("\n");
  return report.size();
}

std::size_t crash_format_stamp(const timeval& now, char* out, std::size_t cap) {
  std::tm lt{};
  const std::time_t secs = now.tv_sec;
  localtime_r(&secs, &lt);
  Text stamp(out, cap);
  stamp.num(lt.tm_year + 1900).num(lt.tm_mon + 1, 2).num(lt.tm_mday, 2).put("_");
  stamp.num(lt.tm_hour, 2).num(lt.tm_min, 2).num(lt.tm_sec, 2).put("_").num(now.tv_usec / 1000, 3);
  return stamp.size();
}

namespace {

// One thread writes a report at a time. False when this thread is not to
// write: a fault inside the handler itself (the default action follows). A
// second thread waits for the first to exit(1) rather than run exit() twice,
// bounded, should that thread hang.
bool ClaimHandler() {
  const long self = current_thread();
  long busy = 0;
  if (g_handler_thread.compare_exchange_strong(busy, self)) return true;
  if (busy == self) return false;
  for (int i = 0; i < 3000; ++i) {
    timespec pause{0, 10 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  ::_exit(1);
}

// The executable's directory and file name, into g_exe.
void LocateExecutable(char* dir, std::size_t dir_size, char* name, std::size_t name_size) {
  std::memset(g_exe, 0, sizeof(g_exe));
  const ssize_t len = ::readlink("/proc/self/exe", g_exe, sizeof(g_exe));
  if (len < 1 || len > static_cast<ssize_t>(sizeof(g_exe)) - 1) return;
  if (const char* slash = std::strrchr(g_exe, '/'); slash != nullptr) {
    Text(dir, dir_size).put(g_exe, static_cast<std::size_t>(slash - g_exe));
    Text(name, name_size).put(slash + 1);
  }
}

// The dump directory, made when missing. 0755 and, for the file, 0644: the
// daemon runs with umask 0 and dumps must not become world-writable.
bool MakeDumpDirectory(const char* path) {
  struct stat st{};
  if (::stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return true;
  return ::mkdir(path, 0755) == 0;
}

// The report for `sig` into g_report; its size, or 0 when the stack cannot be symbolised.
std::size_t BuildReport(int sig) {
  void* frames[32];
  const int count = ::backtrace(frames, 32);
  char** symbols = ::backtrace_symbols(frames, count);
  if (symbols == nullptr) return 0;
  const char* description =
      sig > 0 && sig < 65 && g_descriptions[sig][0] != '\0' ? g_descriptions[sig] : ::strsignal(sig);
  const std::size_t size = crash_format_report(sig, description, symbols, count, g_report, sizeof(g_report));
  std::free(symbols);  // the report holds the text now; exit() would otherwise report it as leaked
  return size;
}

void WriteDump(const char* path, std::size_t size) {
  // O_NOFOLLOW: a link planted in the dump directory cannot redirect the write.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)write_all(fd, g_report, size);
  ::close(fd);
}

}  // namespace

void pfnExceptionHandler_linux(int sig, siginfo_t* info, void* context) {
  (void)info;
  (void)context;
  // The interrupted code may be between a call and its errno check.
  const int saved_errno = errno;
  // A second occurrence of this signal takes the default action.
  ::signal(sig, SIG_DFL);
  if (!ClaimHandler()) {
    errno = saved_errno;
    return;
  }
  char dir[sizeof(g_exe)] = "";
  char name[128] = "unknown";
  LocateExecutable(dir, sizeof(dir), name, sizeof(name));
  Text dump_path(g_path, sizeof(g_path));
  dump_path.put(dir).put("/dump/");
  const std::size_t size = MakeDumpDirectory(g_path) ? BuildReport(sig) : 0;
  if (size == 0) {
    g_handler_thread.store(0);
    errno = saved_errno;
    return;
  }
  timeval now{};
  ::gettimeofday(&now, nullptr);
  char stamp[32];
  crash_format_stamp(now, stamp, sizeof(stamp));
  dump_path.put("core-").put(name).put("-").put(stamp);
  WriteDump(g_path, size);
  std::exit(1);
}

void install_crash_handler() {
  // Load the unwinder and the time zone now, not inside the first handler.
  void* warm[2];
  (void)::backtrace(warm, 2);
  ::tzset();

  struct sigaction action{};
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO;
  action.sa_sigaction = pfnExceptionHandler_linux;
  for (const auto& [sig, signal_name] : gsc_mp4Signals) {
    (void)signal_name;
    if (sig > 0 && sig < 65) {
      const char* text = ::strsignal(sig);
      Text(g_descriptions[sig], sizeof(g_descriptions[sig])).put(text != nullptr ? text : "");
    }
    if (::sigaction(sig, &action, nullptr) != 0) std::printf("Error: sigaction failed!\n");
  }
}
