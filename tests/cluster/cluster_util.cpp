/*
 * Starts servers with a generated configuration, connects TCP or UDP devices to them, and checks
 * what the devices receive. StartServer gives each process its own metrics port, and Sample reads
 * that port, so tests wait on published counts instead of fixed delays. Device hides the transport
 * behind one set of calls. For long relayed streams, WritePattern sends bytes computed from their
 * offset, and ReadPatternOrTold recomputes them on the other side, so neither end keeps the
 * stream; both must use the same seed and start at offset 0.
 */
#include "cluster_util.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sstream>

#include "support/device_client.h"

namespace clustertest {

// `cluster` goes in as raw JSON, not as a quoted string; when it is empty the key is left out
// altogether.
std::string Config(std::uint16_t metrics_port, const std::string& cluster) {
  std::string doc = R"({"server_list": [{"area": "One", "ip": "127.0.0.1"}, {"area": "Two", "ip": "127.0.0.2"},)"
                    R"( {"area": "Three", "ip": "127.0.0.3"}], "metrics_listen": "127.0.0.1:)" +
                    std::to_string(metrics_port) + "\"";
  if (!cluster.empty()) doc += ", \"cluster\": " + cluster;
  return doc + "}";
}

// `more` is raw JSON members without a leading comma, as the comma is added here. Nothing is
// escaped, so a quote or backslash in `url` or `name` would break the document.
std::string ClusterValue(const std::string& url, const std::string& name, const std::string& more) {
  return R"({"nats": ")" + url + R"(", "name": ")" + name + "\"" + (more.empty() ? "" : ", " + more) + "}";
}

// The configuration has to be in the process's directory before the start. A null result means
// that the start failed or UDP did not begin serving.
std::unique_ptr<Server> StartServer(const std::string& cluster) {
  auto server = std::make_unique<Server>();
  server->process = std::make_unique<testsupport::ServerProcess>(
      testsupport::ServerProcess::Options{.copy_config = false, .start_dir = {}});
  server->metrics_port = testsupport::FreePort();
  testsupport::WriteFile(server->process->dir() + "/config.json", Config(server->metrics_port, cluster));
  if (!server->process->StartOnFreePorts()) return nullptr;
  if (!testsupport::WaitUdpServing(server->port())) return nullptr;
  return server;
}


// A missing series gives -1, so a wait for a count of 0 or more goes on until the series appears.
double Sample(std::uint16_t port, const std::string& series) {
  const auto samples = Scrape(port);
  const auto it = samples.find(series);
  return it == samples.end() ? -1 : it->second;
}

}  // namespace clustertest

namespace clustertest {

// The engine starts first because both configurations carry its URL. Success means that both
// servers report the engine up, not just that they run.
bool Pair::Start() {
  if (!engine.Start()) return false;
  a = StartServer(ClusterValue(engine.url(), "a"));
  b = StartServer(ClusterValue(engine.url(), "b"));
  if (a == nullptr || b == nullptr) return false;
  return testsupport::WaitUntil([&] {
    return Sample(a->metrics_port, "orvex_cluster_engine_up") == 1 && Sample(b->metrics_port, "orvex_cluster_engine_up") == 1;
  }, 10s);
}

const char* Name(Transport t) { return t == Transport::kTcp ? "tcp" : "udp"; }

Device::Device(Transport transport, std::uint16_t port) : transport_(transport) {
  ok_ = transport == Transport::kTcp ? tcp_.Connect(port) : udp_.Open(port);
}

bool Device::Send(const testsupport::Bytes& bytes) {
  return transport_ == Transport::kTcp ? tcp_.Send(bytes) : udp_.Send(bytes);
}

bool Device::Frame(testsupport::Bytes& frame, std::chrono::milliseconds timeout) {
  return transport_ == Transport::kTcp ? tcp_.ReadFrame(frame, timeout) : udp_.Receive(frame, timeout);
}

// -1 stands both for silence and for a frame that is not a status; in the second case the frame
// has been consumed.
int Device::Status(std::chrono::milliseconds timeout) {
  testsupport::Bytes frame;
  if (!Frame(frame, timeout)) return -1;
  return testsupport::ParseStatusFrame(frame).value_or(-1);
}

bool Device::Raw(std::size_t n, testsupport::Bytes& out, std::chrono::milliseconds timeout) {
  return transport_ == Transport::kTcp && tcp_.ReadExact(n, out, timeout);
}

// A frame that breaks the silence is consumed, so a later read does not see it.
bool Device::Quiet(std::chrono::milliseconds wait) {
  testsupport::Bytes frame;
  return !Frame(frame, wait);
}

std::uint16_t Device::LocalPort() const {
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  if (getsockname(fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return ntohs(local.sin_port);
}

int Device::fd() const { return transport_ == Transport::kTcp ? tcp_.fd() : udp_.fd(); }

// Closing a UDP socket tells the peer nothing, so the notify goes out first, while the socket is
// still open.
void Device::Close() {
  if (transport_ == Transport::kTcp) return tcp_.Close();
  udp_.Send(testsupport::UdpCloseNotify());
  udp_.Close();
}

// `n` fills the last two bytes, high byte first: 0x0102 ends the address in 01 02.
testsupport::Mac MacOf(std::uint8_t kind, std::uint16_t n) {
  return {0x02, 0xC1, kind, 0x00, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

}  // namespace clustertest

namespace clustertest {

// The product alone repeats every 256 bytes; the shifted term adds one per 64 KiB, so a lost or
// doubled 64 KiB block shows. With seed 5, offset 0 gives 5 and offset 65536 gives 6.
std::uint8_t PatternByte(std::size_t at, std::uint8_t seed) {
  return static_cast<std::uint8_t>(at * 31 + (at >> 16) + seed);
}

testsupport::Bytes PatternBlock(std::size_t from, std::size_t n, std::uint8_t seed) {
  testsupport::Bytes block(n);
  for (std::size_t i = 0; i < n; ++i) block[i] = PatternByte(from + i, seed);
  return block;
}

// `written` grows only after a block was sent, so another thread can follow the progress; the
// first failed send ends the stream.
void WritePattern(Device& device, std::size_t total, std::uint8_t seed, std::atomic<std::size_t>& written) {
  constexpr std::size_t kBlock = 64u << 10;
  for (std::size_t sent = 0; sent < total; sent += kBlock) {
    if (!device.Send(PatternBlock(sent, std::min(kBlock, total - sent), seed))) return;
    written += std::min(kBlock, total - sent);
  }
}

namespace {

constexpr std::size_t kStatusSize = 12;

// What came of a pattern stream and is not checked yet: at most a status
// frame's worth is ever kept.
class PatternCheck {
 public:
  PatternCheck(std::uint8_t seed, S_Received& r) : seed_(seed), r_(r) {}
  // False once the stream can take no more: a byte that is neither the
  // pattern nor the start of a status frame that ends what came.
  bool Add(const testsupport::Bytes& chunk) {
    // The first byte of tail_ is at stream offset r_.bytes; both move together below.
    tail_.insert(tail_.end(), chunk.begin(), chunk.end());
    std::size_t i = 0;
    while (i < tail_.size() && tail_[i] == PatternByte(r_.bytes + i, seed_)) ++i;
    const bool mismatch = i < tail_.size();
    // Keep what may be a status frame whose first bytes matched the pattern.
    const std::size_t keep = mismatch ? tail_.size() - i : std::min(tail_.size(), kStatusSize - 1);
    const std::size_t checked = mismatch ? i : tail_.size() - keep;
    r_.bytes += checked;
    tail_.erase(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(checked));
    if (!mismatch) return true;
    if (tail_.size() < kStatusSize) return true;  // perhaps a status frame still arriving
    // Exactly one status frame with status 0 may follow the pattern; any further byte makes the
    // stream not intact.
    r_.told = tail_.size() == kStatusSize && testsupport::ParseStatusFrame(tail_) == 0;
    r_.intact = r_.told;
    return false;
  }
  // At the end: what is kept is the pattern's, or a status frame some of
  // whose first bytes matched the pattern.
  void Finish() {
    // tail_ is shorter than a status frame here, so the subtractions below cannot wrap. Suppose a
    // frame at offset 1000 had two first bytes equal to the pattern: Add counted them, leaving
    // bytes at 1002 and 10 in tail_. The two are rebuilt from offset 1002 + 10 - 12 = 1000, and
    // bytes goes back to 1000.
    if (r_.told || !r_.intact) return;
    if (r_.bytes + tail_.size() >= kStatusSize) {
      testsupport::Bytes last = PatternBlock(r_.bytes + tail_.size() - kStatusSize, kStatusSize - tail_.size(), seed_);
      last.insert(last.end(), tail_.begin(), tail_.end());
      if (testsupport::ParseStatusFrame(last) == 0) {
        r_.told = true;
        r_.bytes -= kStatusSize - tail_.size();
        return;
      }
    }
    for (std::size_t i = 0; i < tail_.size(); ++i) r_.intact = r_.intact && tail_[i] == PatternByte(r_.bytes + i, seed_);
    if (r_.intact) r_.bytes += tail_.size();
  }
  // Counts the unchecked tail too; otherwise the read loop would wait for bytes that have already
  // come.
  std::size_t seen() const { return r_.bytes + tail_.size(); }

 private:
  const std::uint8_t seed_;
  S_Received& r_;
  testsupport::Bytes tail_;
};

}  // namespace

S_Received ReadPatternOrTold(Device& device, std::size_t total, std::uint8_t seed, std::chrono::milliseconds limit) {
  S_Received r;
  PatternCheck check(seed, r);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (check.seen() < total && std::chrono::steady_clock::now() < deadline) {
    testsupport::Bytes chunk;
    // Asks for up to a status frame beyond `total`, so one right behind the pattern can be read as
    // well. The result is ignored because an empty chunk leaves the check as it was. Raw reads
    // nothing from a UDP device, so this needs TCP.
    device.Raw(std::min<std::size_t>(1u << 16, total + kStatusSize - check.seen()), chunk, 200ms);
    if (!check.Add(chunk)) return r;
  }
  check.Finish();
  return r;
}

// Sizes run from 16 to 1215 bytes, so `n` fits at the front in host byte order: n = 40 gives 16 +
// 1480 % 1200 = 296.
testsupport::Bytes PatternDatagram(std::uint32_t n, std::uint8_t seed) {
  testsupport::Bytes d(16 + (n * 37) % 1200);
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = PatternByte(i + n, seed);
  std::memcpy(d.data(), &n, sizeof(n));
  return d;
}

// The thread holds a reference, so `device` must outlive the sender. Sending ends by itself after
// 1000 pieces, about ten seconds.
SteadySender::SteadySender(Device& device)
    : thread_([this, &device] {
        const testsupport::Bytes piece(100, 0x42);
        for (int i = 0; i < 1000 && !stop_; ++i) {
          device.Send(piece);
          std::this_thread::sleep_for(10ms);
        }
      }) {}

// The flag comes before the join, which would otherwise last until all the pieces are sent.
SteadySender::~SteadySender() {
  stop_ = true;
  thread_.join();
}

// `series` offsets the addresses, so calls with ranges that do not overlap use different devices.
// The servers must have no other paired TCP devices, as the counts are compared exactly.
void ExpectAllPairAtOnce(const Server& a, const Server& b, int pairs, std::uint16_t series) {
  constexpr int kConnect = 1;
  std::vector<std::unique_ptr<Device>> xs, ys;
  for (int i = 0; i < pairs; ++i) {
    xs.push_back(std::make_unique<Device>(Transport::kTcp, a.port()));
    ys.push_back(std::make_unique<Device>(Transport::kTcp, b.port()));
    ASSERT_TRUE(xs.back()->ok() && ys.back()->ok());
  }
  // Sides are 1 and 2, so 3 - side is the partner's.
  auto mac = [&](int side, int i) { return MacOf(static_cast<std::uint8_t>(side), static_cast<std::uint16_t>(series + i)); };
  // Both sides wait for each other, then send every frame they have at once.
  std::atomic<int> ready{0};
  auto configure = [&](std::vector<std::unique_ptr<Device>>& devices, int side) {
    std::vector<testsupport::Bytes> frames;
    // Frames are built before the barrier, so that only sends follow it and the two sides overlap
    // as much as possible.
    for (int i = 0; i < pairs; ++i) frames.push_back(testsupport::ConfigFrame(mac(side, i), mac(3 - side, i)));
    ++ready;
    while (ready < 2) std::this_thread::yield();
    for (int i = 0; i < pairs; ++i) devices[i]->Send(frames[i]);
  };
  std::thread on_a([&] { configure(xs, 1); });
  std::thread on_b([&] { configure(ys, 2); });
  on_a.join();
  on_b.join();
  const std::string paired = "orvex_devices_paired{transport=\"tcp\"}";
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return Sample(a.metrics_port, paired) == pairs && Sample(b.metrics_port, paired) == pairs;
  }, 20s)) << Sample(a.metrics_port, paired) << " of " << pairs << " paired";
  // Every seek has ended by now (the settle time and a second at most): whatever a device was to hear is there.
  std::this_thread::sleep_for(1500ms);
  for (auto* side : {&xs, &ys}) {
    for (int i = 0; i < pairs; ++i) {
      std::vector<int> heard;
      // Drains the queued statuses; only the last has to be kConnect, so earlier ones may differ.
      for (int status; (status = (*side)[i]->Status(5ms)) >= 0;) heard.push_back(status);
      EXPECT_TRUE(!heard.empty() && heard.back() == kConnect) << "device " << i << " heard " << ::testing::PrintToString(heard);
    }
  }
}

std::string TestPassword(const std::string& server) { return "test-password-of-" + server; }

std::string ShippedUsers(const std::string& passwords) {
  static const std::string kInclude = "include ./orvex-passwords.conf";
  std::string users = testsupport::ReadFile(std::string(ORVEX_SOURCE_DIR) + "/deploy/nats/orvex-users.conf");
  // The newline in the search ties the match to the start of a line, and at + 1 keeps it in place.
  // Without a match the file is returned unchanged.
  const std::size_t at = users.find("\n" + kInclude);
  if (at != std::string::npos) users.replace(at + 1, kInclude.size(), passwords);
  return users;
}

std::string ShippedUsers() {
  std::string passwords;
  for (const char* server : {"eu-1", "us-1", "ap-1"})
    passwords += std::string(server) + "_password: \"" + TestPassword(server) + "\"\n";
  return ShippedUsers(passwords);
}

}  // namespace clustertest
