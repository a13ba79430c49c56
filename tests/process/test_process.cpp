// The service process run for real: usage text, refused command lines, port
// settings, the log's switch, the crash handler's dump and the daemon.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/device_client.h"
#include "support/support.h"
#include "support/usage_text.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ServerProcess;

const char kKeepAlive[] = "info: TCP KeepAlive";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The message part of each log line, after "[date time] DEBUG [tid]".
std::vector<std::string> Messages(const std::string& log) {
  static const std::regex shape(R"((?:\xEF\xBB\xBF)?\[[^\]]*\] DEBUG \[\d+\](.*))");
  std::vector<std::string> out;
  for (const auto& line : Lines(log)) {
    std::smatch m;
    if (std::regex_match(line, m, shape)) out.push_back(m[1]);
    else ADD_FAILURE() << "not a log line: " << line;
  }
  return out;
}

bool UdpPortTaken(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0;
  close(fd);
  return taken;
}

std::vector<std::string> DumpFiles(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/dump", ec))
    names.push_back(entry.path().filename().string());
  return names;
}

TEST(Process, HelpPrintsOnlyTheUsageText) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"}, {"--help", "-p", "1", "-d", "1"}}) {
    ServerProcess server;
    ASSERT_TRUE(server.Start(args));
    EXPECT_EQ(server.WaitExit(20s), 0);
    EXPECT_EQ(server.Stdout(), testsupport::kUsageText);
    EXPECT_EQ(server.Stderr(), "");
    EXPECT_EQ(testsupport::CountLines(server.Log(), kKeepAlive), 0);
  }
}

TEST(Process, RefusedCommandLineStopsBeforeAnyServer) {
  const std::vector<std::vector<std::string>> refused = {
      {"--bogus"}, {"-p"}, {"-t", "abc"}, {"--port=12ab"}, {"-x", "5"},
  };
  for (const auto& bad : refused) {
    ServerProcess server;
    const std::uint16_t port = testsupport::FreePort();
    std::vector<std::string> args = {"-p", std::to_string(port), "-u", std::to_string(port)};
    args.insert(args.end(), bad.begin(), bad.end());
    ASSERT_TRUE(server.Start(args));
    const int status = server.WaitExit(20s);
    std::string shown;
    for (const auto& a : bad) shown += a + " ";
    EXPECT_NE(status, 0) << shown;
    EXPECT_NE(status, -1) << shown;
    EXPECT_EQ(server.Stdout(), "") << shown;
    const auto err = Lines(server.Stderr());
    ASSERT_EQ(err.size(), 1u) << shown << server.Stderr();
    EXPECT_NE(err[0].find("-h"), std::string::npos) << err[0];
    // Start-up stopped before configuring the servers.
    EXPECT_EQ(testsupport::CountLines(server.Log(), kKeepAlive), 0) << shown;
    EXPECT_TRUE(testsupport::FileExists(server.dir() + "/dump") == false) << shown;
  }
}

TEST(Process, PortsKeepTheirLowSixteenBits) {
  ServerProcess server;
  const std::uint16_t port = testsupport::FreePort();
  ASSERT_NE(port, 0);
  const std::string wide = std::to_string(port + 65536);
  ASSERT_TRUE(server.Start({"-p", wide, "-u", wide}));
  const int fd = testsupport::ConnectTcp(port, 20s);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return UdpPortTaken(port); }, 5s));
}

TEST(Process, LogSwitchKeepsTheLinesWrittenBeforeTheOptions) {
  ServerProcess on;
  ASSERT_TRUE(on.StartOnFreePorts({"-l", "1"}));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::CountLines(on.Log(), kKeepAlive) == 2; }, 10s));
  const auto with_log = Messages(on.Log());
  ASSERT_GE(with_log.size(), 2u);
  EXPECT_EQ(on.Log().substr(0, 3), "\xEF\xBB\xBF");

  // Everything logged before the keep-alive lines comes before the options.
  std::vector<std::string> early;
  for (const auto& m : with_log) {
    if (m.rfind(kKeepAlive, 0) == 0) break;
    early.push_back(m);
  }
  ASSERT_FALSE(early.empty()) << "the configuration step logs before the options are read";
  EXPECT_NE(std::find(with_log.begin(), with_log.end(), "info: TCP KeepAlive Interval: 5000 ms"), with_log.end());
  EXPECT_NE(std::find(with_log.begin(), with_log.end(), "info: TCP KeepAlive : 15000 ms"), with_log.end());

  ServerProcess off;
  ASSERT_TRUE(off.StartOnFreePorts({"-l", "0"}));
  const auto without = Messages(off.Log());
  EXPECT_EQ(testsupport::CountLines(off.Log(), kKeepAlive), 0);
  for (const auto& m : early) {
    // The configuration step names the service's own directory; compare the rest.
    std::string expect = m;
    const auto at = expect.find(on.dir());
    if (at != std::string::npos) expect.replace(at, on.dir().size(), off.dir());
    EXPECT_NE(std::find(without.begin(), without.end(), expect), without.end()) << expect;
  }
}

TEST(Process, LogGoesUnderTheStartDirectory) {
  testsupport::TempDir start;
  ServerProcess::Options options;
  options.start_dir = start.path();
  ServerProcess server(options);
  ASSERT_TRUE(server.StartOnFreePorts());
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return testsupport::CountLines(testsupport::ReadFile(start.file("logs/orvex_server.log")), kKeepAlive) == 2; },
      10s));
  // The configuration step ran in the executable's directory and still logged here.
  EXPECT_NE(testsupport::ReadFile(start.file("logs/orvex_server.log")).find(server.dir() + "/config.json"),
            std::string::npos);
  EXPECT_FALSE(testsupport::FileExists(server.dir() + "/logs"));
}

// Runs `program -h` from `start_dir` and returns its exit status (-1: still
// running after 20 s, then killed).
int RunHelpFrom(const std::string& program, const std::string& start_dir) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(start_dir.c_str()) != 0) _exit(120);
    if (!freopen("/dev/null", "w", stdout)) _exit(121);
    execl(program.c_str(), program.c_str(), "-h", static_cast<char*>(nullptr));
    _exit(122);
  }
  int status = 0;
  for (int i = 0; i < 2000; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// config.json is read beside the executable however long the executable's
// path is; the one in the start directory (an unusable frame key here, which
// would end the start with status 1) is never looked at.
TEST(Process, ConfigBesideAnExecutableWithALongPath) {
  for (std::size_t length : {200u, 255u, 256u, 600u}) {
    SCOPED_TRACE(length);
    testsupport::TempDir root, start;
    const std::string name = "/orvex_server";
    std::string dir = root.path();
    while (length - name.size() - dir.size() >= 2) {
      const std::size_t room = length - name.size() - dir.size() - 1;
      std::size_t part = std::min<std::size_t>(room, 100);
      if (room - part == 1) --part;  // a last component needs two bytes
      dir += "/" + std::string(part, 'd');
    }
    ASSERT_EQ(dir.size() + name.size(), length);
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(ORVEX_SERVER_BIN, dir + name);
    std::filesystem::copy_file(std::string(ORVEX_SOURCE_DIR) + "/config.json", dir + "/config.json");
    testsupport::WriteFile(start.file("config.json"), R"({"frame_key": "not a key"})");
    EXPECT_EQ(RunHelpFrom(dir + name, start.path()), 0);
  }
}

// SIGINT while devices keep the workers busy: status 1 and one readable dump.
TEST(Crash, InterruptWritesOneDumpAndExitsWithOne) {
  for (int round = 0; round < 3; ++round) {
    ServerProcess server;
    ASSERT_TRUE(server.StartOnFreePorts());
    std::vector<testsupport::TcpDeviceClient> devices(4);
    for (auto& d : devices) ASSERT_TRUE(d.Connect(server.tcp_port()));
    std::atomic<bool> stop{false};
    std::thread traffic([&] {
      const std::string noise(512, 'z');
      for (int i = 0; i < 20000 && !stop; ++i)
        for (auto& d : devices) (void)d.Send(noise);
    });
    std::this_thread::sleep_for(50ms);
    server.Signal(SIGINT);
    const int status = server.WaitExit(20s);
    stop = true;
    traffic.join();
    ASSERT_EQ(status, 1) << "round " << round << "\n" << server.Stderr();

    const auto names = DumpFiles(server.dir());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(core-orvex_server-\d{8}_\d{6}_\d{3})"))) << names[0];
    struct stat st{};
    ASSERT_EQ(stat((server.dir() + "/dump").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat((server.dir() + "/dump/" + names[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    const std::string text = testsupport::ReadFile(server.dir() + "/dump/" + names[0]);
    const std::string head =
        "Usage: \n"
        "1: find fuction address(functionaddress)\n"
        "\texample: \"nm -C orvex_server | grep SendDeviceNotify\"\n"
        "2: get coding line(functionaddress + offset)\n"
        "\texample:\"addr2line -e orvex_server 00000000000b4f48\"\r\n\n"
        "Stack Trace: \n"
        "Signal (2), " + std::string(strsignal(SIGINT)) + "\n";
    ASSERT_EQ(text.substr(0, head.size()), head);
    const auto lines = Lines(text.substr(head.size()));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "");
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
      EXPECT_EQ(lines[i].rfind("[Bt" + std::to_string(i) + "] status(", 0), 0u) << lines[i];
    // The handler's own frame, demangled.
    EXPECT_NE(text.find("] status(0), "), std::string::npos);
    EXPECT_NE(text.find("pfnExceptionHandler_linux(int, siginfo_t*, void*) + 0x"), std::string::npos) << text;
  }
}

TEST(Crash, TerminateIsNotHandled) {
  ServerProcess server;
  ASSERT_TRUE(server.StartOnFreePorts());
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(20s), 128 + SIGTERM);
  EXPECT_TRUE(DumpFiles(server.dir()).empty());
}

TEST(Crash, NoDumpDirectoryMeansTheFirstInterruptIsIgnored) {
  ServerProcess server;
  // The dump directory cannot be made: a read-only directory, or for root
  // (whom permissions do not stop) a plain file where it would go.
  const bool root = geteuid() == 0;
  if (root) testsupport::WriteFile(server.dir() + "/dump", "");
  else chmod(server.dir().c_str(), 0555);
  ASSERT_TRUE(server.StartOnFreePorts());
  // The interrupt is blocked until both servers run: wait for the UDP side
  // to answer, or two interrupts sent during a slow start would merge.
  testsupport::UdpDeviceClient udp;
  ASSERT_TRUE(udp.Open(server.udp_port()));
  testsupport::Bytes answer;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return udp.Send("ipping:") && udp.Receive(answer, 200ms); }, 10s));
  std::this_thread::sleep_for(100ms);
  server.Signal(SIGINT);
  // Still serving after the first interrupt.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(server.Running());
  const int fd = testsupport::ConnectTcp(server.tcp_port(), 5s);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  // The second takes the default action.
  server.Signal(SIGINT);
  EXPECT_EQ(server.WaitExit(20s), 128 + SIGINT);
  if (!root) chmod(server.dir().c_str(), 0755);
  struct stat st{};
  ASSERT_EQ(stat((server.dir() + "/dump").c_str(), &st), root ? 0 : -1);
  if (root) {
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
}

// Processes whose executable is `binary` (a copy in a test's own directory,
// so nothing else can match).
std::vector<pid_t> ProcessesOf(const std::string& binary) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path() / "exe", link_ec).string() != binary) continue;
    // A zombie no longer serves.
    std::ifstream stat_file(entry.path() / "stat");
    std::string stat_line;
    std::getline(stat_file, stat_line);
    const auto close_paren = stat_line.rfind(')');
    if (close_paren != std::string::npos && close_paren + 2 < stat_line.size() && stat_line[close_paren + 2] == 'Z')
      continue;
    pids.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return pids;
}

TEST(Daemon, ParentReturnsAtOnceAndChildServesInItsOwnSession) {
  for (const char* value : {"1", "2"}) {
    ServerProcess server;
    const std::uint16_t port = testsupport::FreePort();
    ASSERT_TRUE(server.Start({"-p", std::to_string(port), "-u", std::to_string(port), "-d", value}));
    const pid_t parent = server.pid();
    EXPECT_EQ(server.WaitExit(20s), 0) << value;

    std::vector<pid_t> children;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !(children = ProcessesOf(server.binary())).empty(); }, 10s));
    ASSERT_EQ(children.size(), 1u);
    const pid_t child = children[0];
    EXPECT_NE(child, parent);
    // The parent returns right after the fork: the child may be found before its setsid.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return getsid(child) == child; }, 10s)) << getsid(child);
    const int fd = testsupport::ConnectTcp(port, 20s);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);

    kill(child, SIGKILL);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return ProcessesOf(server.binary()).empty(); }, 10s));
  }
}

}  // namespace
