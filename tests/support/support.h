// Test support: temporary directories, the service as a child process, free ports.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh directory under /tmp, removed with everything in it when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);

// A port that is free for both TCP and UDP on 127.0.0.1 right now, below the
// range the kernel picks outgoing connections' ports from.
std::uint16_t FreePort();

// Polls `done` every few milliseconds until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// The built service copied into its own directory (with the shipped
// config.json unless told otherwise), started as a child process. Its
// standard output and error go to files in that directory.
class ServerProcess {
 public:
  struct Options {
    bool copy_config = true;
    std::string start_dir;  // working directory at start; default: the service's directory
    // When set, the child's open-file limit (soft and hard) before exec, so
    // the service cannot raise it.
    unsigned long open_file_limit = 0;
    // A command the service runs under, its arguments included (for one,
    // {"unshare", "-rn"}); a name without a slash is looked up in PATH.
    std::vector<std::string> launcher = {};
  };
  ServerProcess();
  explicit ServerProcess(const Options& options);
  ~ServerProcess();  // kills the child if it still runs

  const std::string& dir() const { return dir_.path(); }
  std::string binary() const { return dir_.file("orvex_server"); }

  // Starts the service with these arguments. False if fork/exec failed.
  bool Start(const std::vector<std::string>& args);
  // Starts on fresh ports (-p, -u) plus extra args and waits until TCP accepts.
  bool StartOnFreePorts(const std::vector<std::string>& extra = {});
  std::uint16_t tcp_port() const { return tcp_port_; }
  std::uint16_t udp_port() const { return udp_port_; }
  pid_t pid() const { return pid_; }

  // Waits for the child to end; its exit status, or -1 on time-out (the child
  // keeps running), or 128 + signal number when a signal ended it.
  int WaitExit(std::chrono::milliseconds timeout);
  bool Running();
  void Signal(int sig);
  void Kill();

  std::string Stdout() const;
  std::string Stderr() const;
  std::string Log() const;  // logs/orvex_server.log under the start directory
  // The current log and its rolled predecessors, oldest first.
  std::string AllLogs() const;

 private:
  TempDir dir_;
  Options options_;
  pid_t pid_ = -1;
  int status_ = -1;
  std::uint16_t tcp_port_ = 0;
  std::uint16_t udp_port_ = 0;

  std::string StartDir() const;
  // Until `timeout`: true once TCP accepts on tcp_port_ while the child runs.
  bool AcceptsOnItsPort(std::chrono::milliseconds timeout);
};

// The path of an installed program `name` (/usr/sbin, /usr/bin, /usr/local/bin),
// or "" when none is there.
std::string InstalledProgram(const std::string& name);
// Forks and execs `args` (a name without a slash is looked up in PATH) with
// standard input from /dev/null and standard output and error appended to the
// file `output`. The child's pid, or -1.
pid_t SpawnProgram(const std::vector<std::string>& args, const std::string& output);

// Connects to 127.0.0.1:port over TCP, retrying until `timeout`. -1 on failure.
int ConnectTcp(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Count of the lines of `text` that contain `needle`.
int CountLines(const std::string& text, const std::string& needle);

// Descriptors process `pid` holds open (/proc/<pid>/fd), or -1.
int OpenDescriptorCount(pid_t pid);
// Processor time (user + system) process `pid` has used so far, in seconds, or -1.
double CpuSeconds(pid_t pid);
// Resident memory of process `pid` (VmRSS), in KiB, or -1.
long RssKiB(pid_t pid);
// Datagrams the kernel dropped on the UDP sockets bound to local `port`
// (/proc/net/udp): a full receive buffer, for one.
long UdpDrops(std::uint16_t port);
// Raises this process's open-file soft limit to at least `count` (up to the hard limit).
bool RaiseOwnOpenFileLimit(unsigned long count);

}  // namespace testsupport
