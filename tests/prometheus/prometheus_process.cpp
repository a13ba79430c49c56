/*
 * Runs command line tools and a Prometheus server as child processes, their output going to files
 * in temporary directories. RunTool waits for its child to end, while Start waits for an HTTP
 * answer and leaves the child running for Api. Between calls a positive pid_ is a child still to
 * be reaped. Start overwrites it, so Kill comes before a second Start.
 */
#include "prometheus_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <memory>
#include <thread>

namespace promtest {
namespace {

// The child's exit status once it ended, or -1 while it runs.
int Ended(pid_t pid) {
  int status = 0;
  // Gives 0 while the child runs and -1 on an error, and both count as not ended. A match reaps
  // the child, so its status can be had only once.
  if (waitpid(pid, &status, WNOHANG) != pid) return -1;
  // Death by a signal is told as shells do: SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The wait blocks, but SIGKILL cannot be caught. The pid must not have been reaped before.
void KillAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

Json::Value ParseJson(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // A half-filled root is dropped, so callers see the whole document or null.
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return Json::Value();
  return root;
}

ToolRun RunTool(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  testsupport::TempDir dir;
  ToolRun run;
  const pid_t pid = testsupport::SpawnProgram(args, dir.file("output"));
  if (pid < 0) return run;
  // Each look stores its answer in run.status, so running out of time leaves -1 there. Output
  // written before the kill is still read.
  if (!testsupport::WaitUntil([&] { return (run.status = Ended(pid)) >= 0; }, limit)) KillAndReap(pid);
  run.output = testsupport::ReadFile(dir.file("output"));
  return run;
}

std::string PromtoolBinary() { return testsupport::InstalledProgram("promtool"); }

bool Poll(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // A last look, for what came true during the final sleep; a zero timeout still checks once.
  return done();
}

PrometheusProcess::PrometheusProcess() : port_(testsupport::FreePort()) {}

PrometheusProcess::~PrometheusProcess() { Kill(); }

bool PrometheusProcess::Available() {
  return !testsupport::InstalledProgram("prometheus").empty() && !PromtoolBinary().empty();
}

bool PrometheusProcess::Start(const std::string& config, std::chrono::milliseconds timeout) {
  testsupport::WriteFile(dir_.file("prometheus.yml"), config);
  pid_ = testsupport::SpawnProgram(
      {testsupport::InstalledProgram("prometheus"), "--config.file=" + dir_.file("prometheus.yml"),
       "--storage.tsdb.path=" + dir_.file("data"), "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
      dir_.file("prometheus.log"));
  if (pid_ < 0) return false;
  bool ended = false;
  // Ended is asked first, so a child that quits early ends the wait at once instead of using up
  // the timeout.
  Poll([&] { return (ended = Ended(pid_) >= 0) || Ready(); }, timeout);
  if (ended) pid_ = -1;  // reaped: its number may belong to someone else now
  return !ended && Ready();
}

// Ready once the configuration, the rules and the storage are loaded.
bool PrometheusProcess::Ready() const {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(1);
  auto res = client.Get("/-/ready");
  return res && res->status == 200;
}

void PrometheusProcess::Kill() {
  if (pid_ <= 0) return;
  KillAndReap(pid_);  // its storage is thrown away with the directory: no clean stop needed
  pid_ = -1;
}

Json::Value PrometheusProcess::Api(const std::string& path,
                                   const std::multimap<std::string, std::string>& params) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(2);
  client.set_read_timeout(10);
  const httplib::Params query(params.begin(), params.end());
  auto res = client.Get(path, query, httplib::Headers{});
  // The HTTP status is not looked at: an error answer with a JSON body reaches the caller, who can
  // read its "error".
  return res ? ParseJson(res->body) : Json::Value();
}

}  // namespace promtest
