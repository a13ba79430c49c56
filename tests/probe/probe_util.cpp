/*
 * Runs the probe binary as a child, reads a service's metrics page into a map, and builds the
 * configuration that turns that page on. A test puts the configuration into a service directory
 * made without the shipped one, starts the service, then compares scrapes taken before and after
 * its own actions. A probe that overruns its limit and an endpoint that does not answer are
 * reported through the returned values, not by an assertion, so callers have to check them.
 */
#include "probe_util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <sstream>
#include <thread>

#include "support/support.h"

namespace probetest {

testsupport::ServerProcess::Options WithoutConfig() {
  testsupport::ServerProcess::Options options;
  options.copy_config = false;
  return options;
}

ProbeRun RunProbe(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  testsupport::TempDir dir;
  const std::string out = dir.file("out.txt");
  const std::string err = dir.file("err.txt");
  std::vector<std::string> argv_s = {ORVEX_PROBE_BIN};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  ProbeRun run;
  const pid_t pid = fork();
  if (pid < 0) return run;
  if (pid == 0) {
    // Files and not pipes: a child with much to say cannot block on a full pipe while the parent
    // only polls for its exit.
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
    // from the test process.
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int st = 0;
  for (;;) {
    if (waitpid(pid, &st, WNOHANG) == pid) {
      // A signal is reported as a shell does it: SIGABRT, 6, gives 134.
      run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed child, so it no longer writes to the files read below; status stays -1.
      waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run.out = testsupport::ReadFile(out);
  run.err = testsupport::ReadFile(err);
  return run;
}

std::map<std::string, double> Scrape(std::uint16_t port) {
  std::map<std::string, double> samples;
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  auto res = client.Get("/metrics");
  if (!res || res->status != 200) return samples;
  std::istringstream in(res->body);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Splits at the last space because label values may hold spaces. A line must therefore end in
    // its value, with no timestamp after it.
    const std::size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

// `extra_members` is pasted behind a complete member, so unless empty it must begin with a comma.
std::string ConfigWithMetrics(std::uint16_t metrics_port, const std::string& extra_members) {
  return "{\"server_list\": [{\"area\": \"Local\", \"ip\": \"127.0.0.1\"}], \"metrics_listen\": \"127.0.0.1:" +
         std::to_string(metrics_port) + "\"" + extra_members + "}";
}

}  // namespace probetest
