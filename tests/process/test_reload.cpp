// The service under systemd: what it says on the notify socket (ready once
// both servers listen, reloading and ready around a SIGHUP, stopping at a
// stop of its own, the watchdog's pings), and what a SIGHUP reload does to a
// running service: a new server list for devices while a relaying pair keeps
// relaying, settings only a start changes kept with a line, an unusable file
// changing nothing, the log file opened anew.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "main/systemd_notify.h"
#include "support/device_client.h"
#include "support/device_frames.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Bytes;
using testsupport::CountLines;
using testsupport::ServerProcess;
using testsupport::WaitUntil;

constexpr int kConnect = 1, kRelay = 2;

// A notify socket of the test's own, named to the service in NOTIFY_SOCKET
// (with a watchdog of `watchdog_usec`, when not 0) while it lives.
class NotifySocket {
 public:
  explicit NotifySocket(long watchdog_usec = 0) : path_(dir_.file("notify")) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path_.c_str());
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    timeval wait{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    if (watchdog_usec != 0) setenv("WATCHDOG_USEC", std::to_string(watchdog_usec).c_str(), 1);
  }
  ~NotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    close(fd_);
  }
  bool bound() const { return bound_; }
  // The next message that is not a watchdog ping (with `pings` counted), or "" after `timeout`.
  std::string Next(std::chrono::milliseconds timeout, int* pings = nullptr) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    char buffer[512];
    while (std::chrono::steady_clock::now() < end) {
      const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) continue;
      const std::string message(buffer, static_cast<std::size_t>(n));
      if (message != "WATCHDOG=1") return message;
      if (pings != nullptr) ++*pings;
    }
    return "";
  }

 private:
  testsupport::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

std::string Config(const std::string& servers, const std::string& more = "") {
  return R"({"server_list": [)" + servers + "]" + (more.empty() ? "" : ", " + more) + "}";
}
const char kTwoServers[] = R"({"area": "One", "ip": "127.0.0.1"}, {"area": "Two", "ip": "127.0.0.2"})";
const char kThreeServers[] =
    R"({"area": "One", "ip": "127.0.0.1"}, {"area": "Two", "ip": "127.0.0.2"}, {"area": "Z\u00fcrich", "ip": "127.0.0.3"})";

// The servers a device is told of: the list packet's length says how many.
int ServersListed(std::uint16_t port) {
  testsupport::TcpDeviceClient device;
  Bytes list;
  if (!device.Connect(port) || !device.Send(testsupport::IpListTag()) || !device.ReadFrame(list)) return -1;
  const auto envelope = testsupport::ParseEnvelope(list);
  return envelope ? static_cast<int>((envelope->length - 7) / 32) : -1;
}

// A service with its own config.json on free ports.
struct Service {
  ServerProcess process{ServerProcess::Options{.copy_config = false, .start_dir = {}}};
  explicit Service(const std::string& config) { testsupport::WriteFile(process.dir() + "/config.json", config); }
  void Rewrite(const std::string& config) { testsupport::WriteFile(process.dir() + "/config.json", config); }
  // Sends SIGHUP and waits for the reload's last line.
  bool Reload(const std::string& last_line) {
    const int before = CountLines(process.Log(), last_line);
    process.Signal(SIGHUP);
    return WaitUntil([&] { return CountLines(process.Log(), last_line) > before; }, 10s);
  }
};

TEST(Systemd, ReadyOnceBothServersListenReloadingAroundAReloadAndThePings) {
  NotifySocket notify(300000);
  ASSERT_TRUE(notify.bound());
  Service service(Config(kTwoServers));
  const std::string port = std::to_string(testsupport::FreePort());
  ASSERT_TRUE(service.process.Start({"-p", port, "-u", port}));
  int pings = 0;
  EXPECT_EQ(notify.Next(20s, &pings), "READY=1");
  testsupport::TcpDeviceClient tcp;
  EXPECT_TRUE(tcp.Connect(static_cast<std::uint16_t>(std::stoi(port)), "127.0.0.1", 1s)) << "TCP listens when ready";
  EXPECT_TRUE(testsupport::WaitUdpServing(static_cast<std::uint16_t>(std::stoi(port)), 1s)) << "and UDP";
  service.process.Signal(SIGHUP);
  const std::string reloading = notify.Next(10s, &pings);
  EXPECT_EQ(reloading.rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << reloading;
  EXPECT_EQ(notify.Next(10s, &pings), "READY=1");
  EXPECT_TRUE(notify.Next(1s, &pings).empty());
  EXPECT_GE(pings, 3) << "a ping every third of the watchdog's time while no thread is stuck";
}

// A server thread in one turn for too long stops the pings (systemd then
// restarts the service); once it is out of it, they go on.
TEST(Systemd, AStuckThreadStopsThePings) {
  NotifySocket notify(30000);
  ASSERT_TRUE(notify.bound());
  static std::atomic<std::int64_t> oldest_turn{0};
  // Lives as long as its watchdog's thread, which is never joined.
  static SystemdNotify& systemd = *new SystemdNotify;
  systemd.StartWatchdog([] { return oldest_turn.load(); });
  int pings = 0;
  notify.Next(300ms, &pings);
  EXPECT_GT(pings, 0);
  oldest_turn = SystemdNotify::kStuckMs;
  notify.Next(50ms);  // a ping already on its way
  pings = 0;
  notify.Next(300ms, &pings);
  EXPECT_EQ(pings, 0);
  oldest_turn = 0;
  notify.Next(300ms, &pings);
  EXPECT_GT(pings, 0);
}

// The UDP port is taken: TCP started, UDP could not, the service stops
// itself: never ready, and systemd hears the stop.
TEST(Systemd, AStopOfItsOwnIsSaid) {
  NotifySocket notify;
  ASSERT_TRUE(notify.bound());
  const std::uint16_t port = testsupport::FreePort();
  const int taken = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  Service service(Config(kTwoServers));
  ASSERT_TRUE(service.process.Start({"-p", std::to_string(port), "-u", std::to_string(port)}));
  EXPECT_EQ(notify.Next(20s), "STOPPING=1");
  EXPECT_EQ(service.process.WaitExit(20s), 0);
  close(taken);
}

struct RelayingPair {
  testsupport::TcpDeviceClient x, y;
  bool Make(std::uint16_t port) {
    const testsupport::Mac xm{2, 0xAA, 0, 0, 0, 1}, ym{2, 0xAA, 0, 0, 0, 2};
    Bytes frame;
    return x.Connect(port) && y.Connect(port) && x.Send(testsupport::ConfigFrame(xm, ym)) && x.ReadFrame(frame) &&
           y.Send(testsupport::ConfigFrame(ym, xm)) && Status(y) == kConnect && Status(x) == kConnect &&
           x.Send(testsupport::BridgeTag()) && Status(x) == kRelay && Status(y) == kRelay;
  }
  static int Status(testsupport::TcpDeviceClient& device) {
    Bytes frame;
    return device.ReadFrame(frame) ? testsupport::ParseStatusFrame(frame).value_or(-1) : -1;
  }
  // Bytes each way arrive as they were sent, and nothing else with them.
  bool Relays(const std::string& text) {
    const Bytes there = testsupport::ToBytes("x: " + text), back = testsupport::ToBytes("y: " + text);
    Bytes got_y, got_x;
    return x.Send(there) && y.ReadExact(there.size(), got_y) && got_y == there && y.Send(back) &&
           x.ReadExact(back.size(), got_x) && got_x == back && x.ExpectSilence(100ms) && y.ExpectSilence(10ms);
  }
};

TEST(Reload, TheServerListChangesWhileARelayingPairKeepsRelaying) {
  Service service(Config(kTwoServers));
  ASSERT_TRUE(service.process.StartOnFreePorts());
  const std::uint16_t port = service.process.tcp_port();
  RelayingPair pair;
  ASSERT_TRUE(pair.Make(port));
  ASSERT_TRUE(pair.Relays("before"));
  EXPECT_EQ(ServersListed(port), 2);
  service.Rewrite(Config(kThreeServers, R"("unproven_silence_seconds": 30, "frame_key": 7)"));
  ASSERT_TRUE(service.Reload("info: reload: "));
  EXPECT_TRUE(pair.Relays("after")) << "the pair noticed nothing";
  EXPECT_EQ(ServersListed(port), 3);
  const std::string log = service.process.Log();
  EXPECT_EQ(CountLines(log, "info: reload: server_list: 3 servers (One 127.0.0.1, Two 127.0.0.2, Z\xC3\xBCrich 127.0.0.3), "
                            "2 before; unproven_silence_seconds: 30, 60 before"),
            1)
      << log;
  EXPECT_EQ(CountLines(log, "warn: reload: \"frame_key\" changed in config.json: it takes effect at the next start"), 1);
  // The running frame key stays: a device of the deployment still pairs.
  RelayingPair another;
  EXPECT_TRUE(another.x.Connect(port));
  EXPECT_TRUE(another.x.Send(testsupport::ConfigFrame({2, 0xBB, 0, 0, 0, 1}, {2, 0xBB, 0, 0, 0, 2})));
  EXPECT_EQ(RelayingPair::Status(another.x), 0) << "a checked frame: the running key";
}

struct Unusable {
  const char* name;
  const char* content;  // nullptr: the file is removed
  const char* said;     // a line the reload writes
};

const Unusable kUnusable[] = {
    {"missing", nullptr, "warn: reload: there is no config.json to read: the running configuration stays"},
    {"no JSON (a trailing comma)", "\xEF\xBB\xBF{\"server_list\": [{\"area\": \"A\", \"ip\": \"1.1.1.1\"},]}",
     "is not used (line 1, column"},
    {"an unusable value", "{\"server_list\": [], \"frame_key\": \"0xZZ\"}", "error: config.json: \"frame_key\""},
};

TEST(Reload, AnUnusableFileChangesNothing) {
  Service service(Config(kTwoServers, R"("unproven_silence_seconds": 30)"));
  ASSERT_TRUE(service.process.StartOnFreePorts());
  for (const Unusable& c : kUnusable) {
    SCOPED_TRACE(c.name);
    if (c.content == nullptr) {
      std::remove((service.process.dir() + "/config.json").c_str());
    } else {
      service.Rewrite(c.content);
    }
    ASSERT_TRUE(service.Reload(c.said)) << service.process.Log();
    EXPECT_EQ(ServersListed(service.process.tcp_port()), 2);
  }
  const std::string log = service.process.Log();
  EXPECT_EQ(CountLines(log, "info: reload: "), 0) << "nothing was put in force: " << log;
}

// logrotate moves the file, then sends SIGHUP.
TEST(Reload, TheLogFileIsOpenedAnew) {
  Service service(Config(kTwoServers));
  ASSERT_TRUE(service.process.StartOnFreePorts());
  const std::string log_file = service.process.dir() + "/logs/orvex_server.log";
  ASSERT_EQ(std::rename(log_file.c_str(), (log_file + ".rotated").c_str()), 0);
  ASSERT_TRUE(service.Reload("info: reload: nothing that a reload changes was changed"));
  EXPECT_TRUE(testsupport::FileExists(log_file));
  EXPECT_EQ(CountLines(testsupport::ReadFile(log_file + ".rotated"), "reload:"), 0);
}

}  // namespace
