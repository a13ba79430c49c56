#include "support/nats_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <thread>
#include <vector>

namespace testsupport {
namespace {

const char* const kCandidates[] = {"/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"};

std::string Binary() {
  for (const char* path : kCandidates)
    if (access(path, X_OK) == 0) return path;
  return {};
}

}  // namespace

NatsProcess::NatsProcess() : port_(FreePort()), monitor_port_(FreePort()) {}

NatsProcess::~NatsProcess() { Kill(); }

bool NatsProcess::Available() { return !Binary().empty(); }

bool NatsProcess::Start(std::chrono::milliseconds timeout) {
  const std::string binary = Binary();
  if (binary.empty()) return false;
  const std::string log = dir_.file("nats.log");
  std::vector<std::string> args = {binary, "-a", "127.0.0.1", "-p", std::to_string(port_),
                                   "-m", std::to_string(monitor_port_), "-l", log};
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  pid_ = pid;
  return WaitUntil([this] { return ClientCount() >= 0; }, timeout);
}

void NatsProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool NatsProcess::Running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

int NatsProcess::ClientCount() { return static_cast<int>(Monitor("/connz", "\"num_connections\":")); }

int NatsProcess::SubscriptionCount() { return static_cast<int>(Monitor("/subsz", "\"num_subscriptions\":")); }

// One number from the monitoring endpoint's JSON, found by its key.
long NatsProcess::Monitor(const std::string& path, const std::string& field) {
  httplib::Client client("127.0.0.1", monitor_port_);
  client.set_connection_timeout(1);
  client.set_read_timeout(2);
  auto res = client.Get(path.c_str());
  if (!res || res->status != 200) return -1;
  std::string body = res->body;
  body.erase(std::remove_if(body.begin(), body.end(), [](char c) { return c == ' ' || c == '\n'; }), body.end());
  const std::size_t at = body.find(field);
  if (at == std::string::npos) return -1;
  return std::strtol(body.c_str() + at + field.size(), nullptr, 10);
}

}  // namespace testsupport
