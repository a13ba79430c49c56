#include "support/support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace testsupport {

TempDir::TempDir() {
  char tmpl[] = "/tmp/orvex_test_XXXXXX";
  char* p = mkdtemp(tmpl);
  path_ = p != nullptr ? p : "/tmp";
}

TempDir::~TempDir() {
  std::error_code ec;
  if (path_ != "/tmp") std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

namespace {

// The lowest port the kernel hands out to outgoing connections.
int EphemeralLow() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return range >> low && low > 2048 ? low : 32768;
}

// True when `port` is free for a TCP listener on loopback and for UDP on
// every address, as a server started on it needs.
bool BothFree(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int t = socket(AF_INET, SOCK_STREAM, 0);
  bool free = bind(t, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  const int u = socket(AF_INET, SOCK_DGRAM, 0);
  free = free && bind(u, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(u);
  close(t);
  return free;
}

}  // namespace

// Below the ephemeral range: a port the kernel gave out with bind(0) may be
// given again at once as the local port of another test's outgoing
// connection, and the server started on it then cannot listen.
std::uint16_t FreePort() {
  static const int low = EphemeralLow();
  static std::mutex mu;
  static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  std::lock_guard<std::mutex> lock(mu);
  std::uniform_int_distribution<int> ports(low / 2, low - 1);
  // A test often asks for several ports before it binds any: never the same twice.
  static std::set<std::uint16_t> given;
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(ports(pick));
    if (given.count(port) == 0 && BothFree(port)) {
      given.insert(port);
      return port;
    }
  }
  return 0;
}

std::string InstalledProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/usr/local/bin/"})
    if (access((dir + name).c_str(), X_OK) == 0) return dir + name;
  return {};
}

namespace {

// The argv of `args` for exec. Built before fork: the test may run threads,
// so the child must not allocate.
std::vector<char*> ArgvOf(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// In the child: the three descriptors become its standard ones, then `argv`
// runs (a name without a slash is looked up in PATH).
[[noreturn]] void ExecWith(int in, int out, int err, const std::vector<char*>& argv) {
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  execvp(argv[0], argv.data());
  _exit(127);
}

}  // namespace

pid_t SpawnProgram(const std::vector<std::string>& args, const std::string& output) {
  const std::vector<char*> argv = ArgvOf(args);
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const pid_t pid = fork();
  if (pid == 0) ExecWith(in, out, out, argv);
  close(in);
  close(out);
  return pid;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

ServerProcess::ServerProcess() : ServerProcess(Options{}) {}

ServerProcess::ServerProcess(const Options& options) : options_(options) {
  std::error_code ec;
  std::filesystem::copy_file(ORVEX_SERVER_BIN, binary(), ec);
  chmod(binary().c_str(), 0755);
  if (options_.copy_config) {
    std::filesystem::copy_file(std::string(ORVEX_SOURCE_DIR) + "/config.json", dir_.file("config.json"), ec);
  }
}

ServerProcess::~ServerProcess() {
  Kill();
  // A sanitizer build of the service reports on its standard error; a report
  // there fails the test that ran it, even though the child's status is lost.
  std::string err = Stderr();
  for (const char* mark : {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
    if (err.find(mark) != std::string::npos) {
      ADD_FAILURE() << "the service reported a sanitizer finding:\n" << err;
      break;
    }
  }
}

bool ServerProcess::Start(const std::vector<std::string>& args) {
  std::vector<std::string> command = options_.launcher;
  command.push_back(binary());
  command.insert(command.end(), args.begin(), args.end());
  const std::vector<char*> argv = ArgvOf(command);
  const std::string start_dir = StartDir();
  const rlimit lim{options_.open_file_limit, options_.open_file_limit};
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = open(dir_.file("stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = open(dir_.file("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(start_dir.c_str()) != 0) _exit(126);
    if (options_.open_file_limit != 0 && setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(125);
    ExecWith(in, out, err, argv);
  }
  close(in);
  close(out);
  close(err);
  if (pid < 0) return false;
  pid_ = pid;
  status_ = -1;
  return true;
}

// A port free when picked may be taken before the service binds it (by
// another test's server or connection): the service then ends at once and is
// started again on another port, never taken for the one that answers there.
bool ServerProcess::StartOnFreePorts(const std::vector<std::string>& extra) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    tcp_port_ = FreePort();
    udp_port_ = tcp_port_;
    std::vector<std::string> args = {"-p", std::to_string(tcp_port_), "-u", std::to_string(udp_port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!Start(args)) return false;
    if (AcceptsOnItsPort(std::chrono::seconds(20))) return true;
    if (Running()) return false;  // alive but not listening: not a taken port
  }
  return false;
}

bool ServerProcess::AcceptsOnItsPort(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running() && std::chrono::steady_clock::now() < deadline) {
    const int fd = ConnectTcp(tcp_port_, std::chrono::milliseconds(100));
    if (fd < 0) continue;
    close(fd);
    return Running();
  }
  return false;
}

int ServerProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (pid_ < 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool ServerProcess::Running() { return pid_ > 0 && WaitExit(std::chrono::milliseconds(0)) == -1; }

void ServerProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

void ServerProcess::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    WaitExit(std::chrono::seconds(10));
  }
}

std::string ServerProcess::Stdout() const { return ReadFile(dir_.file("stdout.txt")); }
std::string ServerProcess::Stderr() const { return ReadFile(dir_.file("stderr.txt")); }
std::string ServerProcess::StartDir() const { return options_.start_dir.empty() ? dir_.path() : options_.start_dir; }

std::string ServerProcess::Log() const { return ReadFile(StartDir() + "/logs/orvex_server.log"); }

std::string ServerProcess::AllLogs() const {
  const std::string start_dir = StartDir();
  std::string all;
  for (int n = 64; n >= 1; --n) {
    std::string rolled = start_dir + "/logs/orvex_server." + std::to_string(n) + ".log";
    if (FileExists(rolled)) all += ReadFile(rolled);
  }
  return all + Log();
}

int ConnectTcp(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    close(fd);
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int CountLines(const std::string& text, const std::string& needle) {
  int count = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.find(needle) != std::string::npos) ++count;
  return count;
}

int OpenDescriptorCount(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int count = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++count;
  closedir(d);
  return count;
}

long RssKiB(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

double CpuSeconds(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::istringstream in(stat.substr(close_paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long UdpDrops(std::uint16_t port) {
  std::istringstream table(ReadFile("/proc/net/udp"));
  std::string line;
  std::getline(table, line);  // the heading
  long drops = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, field, last;
    fields >> slot >> local;
    const std::size_t colon = local.find(':');
    if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    while (fields >> field) last = field;
    drops += std::atol(last.c_str());
  }
  return drops;
}

bool RaiseOwnOpenFileLimit(unsigned long count) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= count) return true;
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY || lim.rlim_max >= count ? count : lim.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur >= count;
}

}  // namespace testsupport
