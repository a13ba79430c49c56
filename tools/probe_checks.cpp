/*
 * Plays one or two simulated devices against a service and turns each step of the conversation
 * into a Check. Device hides the transport: OpenDevice returns a TCP or UDP version, and the
 * scripts send tags and frames through it and get every read outcome back as a Wait, which
 * WaitText puts into words. The three Run functions test TCP reachability first and then run the
 * scripts. The pairing script is strictly ordered, since its later stages rely on the state that
 * earlier ones set up in the service. Enciphered answers are read with the process-wide deployment
 * key, which must be set beforehand.
 */
#include "probe_checks.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <tuple>

#include "protocol/cipher.h"
#include "protocol/deployment.h"
#include "protocol/device_record.h"
#include "protocol/frames.h"
#include "support/device_client.h"
#include "support/device_frames.h"

namespace probe {
namespace {

using Clock = std::chrono::steady_clock;

const char* TransportName(bool udp) { return udp ? "udp" : "tcp"; }

// For the readable text only; the JSON figures keep the unrounded double until they are written.
// 1.238 becomes "1.24".
std::string Ms(double ms) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f", ms);
  return text;
}

// Returns an empty string for kOk alone, so callers can treat a non-empty text as the failure.
// `what` is a noun phrase placed in mid-sentence, such as "ping reply": "no ping reply within 3000
// ms".
std::string WaitText(Wait w, const std::string& what, const Target& target, bool udp, Millis timeout) {
  switch (w) {
    case Wait::kOk:
      return {};
    case Wait::kTimeout:
      return "no " + what + " within " + std::to_string(timeout.count()) + " ms";
    case Wait::kClosed:
      return "the service closed the connection instead of sending " + what;
    case Wait::kRefused:
      return "UDP port unreachable: nothing listens on " + target.Shown(true) +
             " over UDP; start orvex_server or check its UDP port (-u, --udp-port here)";
    // Leaves the switch for the sentence below, which also serves callers that set kError
    // themselves after receiving a frame of the wrong kind.
    case Wait::kError:
      break;
  }
  return "a malformed answer instead of " + what + " from " + target.Shown(udp) + "; is that an orvex_server port?";
}

// A simulated device on one transport: frames from the service, and relayed bytes.
class Device {
 public:
  // Devices are held and deleted through std::unique_ptr<Device>, which requires the virtual
  // destructor.
  virtual ~Device() = default;
  virtual bool Send(const Bytes& bytes) = 0;
  virtual Wait ReadFrame(Bytes& frame, Millis timeout) = 0;
  // TCP: exactly n bytes of the stream; UDP: one datagram.
  virtual Wait ReadRelayed(std::size_t n, Bytes& out, Millis timeout) = 0;
  // Ends the conversation: TCP closes the stream, while UDP, having no connection to close, first
  // sends a close notification.
  virtual void Finish() = 0;
};

// The device client reports reads as plain true or false; this class adds the reason, which it
// works out afterwards from the state of the socket.
class TcpDevice final : public Device {
 public:
  // Connects with the device client; the caller has checked the port answers.
  bool Connect(const Target& target, Millis timeout) {
    return client_.Connect(target.tcp_port, target.address.c_str(), timeout);
  }
  bool Send(const Bytes& bytes) override { return client_.Send(bytes); }
  Wait ReadFrame(Bytes& frame, Millis timeout) override {
    if (client_.ReadFrame(frame, timeout)) return Wait::kOk;
    return Why();
  }
  Wait ReadRelayed(std::size_t n, Bytes& out, Millis timeout) override {
    if (client_.ReadExact(n, out, timeout)) return Wait::kOk;
    return Why();
  }
  void Finish() override { client_.Close(); }

 private:
  // After a failed read: end of stream, or time-out / malformed frame.
  Wait Why() {
    pollfd p{client_.fd(), POLLIN, 0};
    std::uint8_t byte;
    // A closed stream also polls as readable, so it has to be told apart first: recv() gives 0 at
    // end of stream and a negative value after a reset. MSG_PEEK leaves a waiting byte in the
    // stream, and the zero poll time-out avoids a second wait.
    if (poll(&p, 1, 0) > 0 && recv(client_.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return Wait::kClosed;
    // Bytes still waiting although the read failed point to data that was not a proper frame. With
    // nothing waiting, the read simply ran out of time.
    return p.revents != 0 ? Wait::kError : Wait::kTimeout;
  }
  testsupport::TcpDeviceClient client_;
};

class UdpDevice final : public Device {
 public:
  bool Open(const Target& target, std::string& error) { return socket_.Open(target.address, target.udp_port, error); }
  bool Send(const Bytes& bytes) override { return socket_.Send(bytes); }
  Wait ReadFrame(Bytes& frame, Millis timeout) override {
    const Wait w = socket_.Receive(frame, timeout);
    // A datagram that arrives but does not parse as an envelope is reported as kError, so a kOk
    // frame has a valid envelope on this transport.
    if (w == Wait::kOk && !testsupport::ParseEnvelope(frame)) return Wait::kError;
    return w;
  }
  // The expected length is ignored because a datagram keeps its own boundaries. A short or long
  // one shows up when the caller compares it with the payload it sent.
  Wait ReadRelayed(std::size_t, Bytes& out, Millis timeout) override { return socket_.Receive(out, timeout); }
  void Finish() override {
    // The notification needs the open socket, so it has to go out before Close(), after which
    // sending does nothing.
    socket_.SendCloseNotification();
    socket_.Close();
  }

 private:
  UdpSocket socket_;
};

// Opens a device on the transport; null with `error` set when it cannot.
std::unique_ptr<Device> OpenDevice(const Target& target, bool udp, const Settings& settings, std::string& error) {
  // Opening a UDP device exchanges nothing with the service, so success here does not show that
  // something listens. That comes out at a later read, as kRefused or kTimeout.
  if (udp) {
    auto device = std::make_unique<UdpDevice>();
    if (!device->Open(target, error)) return nullptr;
    return device;
  }
  auto device = std::make_unique<TcpDevice>();
  if (!device->Connect(target, settings.timeout)) {
    error = "cannot connect to " + target.Shown(false) + " over TCP within " +
            std::to_string(settings.timeout.count()) + " ms";
    return nullptr;
  }
  return device;
}

// A ping reply is a bare envelope: the ping command and no payload, hence the exact size. The
// service answers "lanipp:" with the same frame, so PairOver uses this test as well.
bool IsPingReply(const Bytes& frame) {
  auto h = testsupport::ParseEnvelope(frame);
  return h && h->command == framePing && frame.size() == kEnvelopeOverhead;
}

// Sends one ping at a time and waits for its answer before the next. With a count of 3 and the
// second reply lost, UDP goes on and passes with "2 of 3 answered" plus the reason, while TCP
// stops at the loss and fails.
Check PingOver(const Target& target, bool udp, const Settings& settings) {
  Check check;
  check.name = std::string(TransportName(udp)) + " ping";
  std::string error;
  std::unique_ptr<Device> device = OpenDevice(target, udp, settings, error);
  if (!device) {
    check.detail = error;
    return check;
  }
  std::vector<double> rtts;
  std::string last_error;
  for (int i = 0; i < settings.count; ++i) {
    const auto start = Clock::now();
    Bytes reply;
    // A send that fails is treated like a connection closed by the service, so both take the same
    // path below.
    Wait w = device->Send(testsupport::IpPingTag()) ? device->ReadFrame(reply, settings.timeout) : Wait::kClosed;
    if (w == Wait::kOk && !IsPingReply(reply)) w = Wait::kError;
    if (w != Wait::kOk) {
      last_error = WaitText(w, "ping reply", target, udp, settings.timeout);
      // A TCP stream is out of step after a lost answer; UDP goes on.
      if (!udp || w == Wait::kRefused) break;
      continue;
    }
    // Reached by valid replies only, so lost or malformed answers do not distort the minimum,
    // average and maximum.
    rtts.push_back(ElapsedMs(start));
  }
  device->Finish();

  Json::Value list(Json::arrayValue);
  for (double r : rtts) list.append(r);
  check.data["sent"] = settings.count;
  check.data["answered"] = static_cast<int>(rtts.size());
  check.data["rtt_ms"] = list;
  // UDP may lose a datagram now and then; one answer shows the path works.
  check.ok = udp ? !rtts.empty() : static_cast<int>(rtts.size()) == settings.count;
  std::string text = std::to_string(rtts.size()) + " of " + std::to_string(settings.count) + " answered";
  // Guards the division and the dereferenced iterators below, which need at least one value. Times
  // of 1, 2 and 6 ms give "1.00/3.00/6.00".
  if (!rtts.empty()) {
    const double lo = *std::min_element(rtts.begin(), rtts.end());
    const double hi = *std::max_element(rtts.begin(), rtts.end());
    double sum = 0;
    for (double r : rtts) sum += r;
    text += ", round trip min/avg/max " + Ms(lo) + "/" + Ms(sum / rtts.size()) + "/" + Ms(hi) + " ms";
  }
  if (!last_error.empty()) text += "; " + last_error;
  check.detail = text;
  return check;
}

// Low byte first: the bytes 08 0D give 0x0D08, which is 3336. The caller must make sure that two
// bytes are there.
std::uint16_t GetU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Reads a fixed-width field that ends at its first zero byte or, when completely filled, at
// `width`. Bytes outside printable ASCII become '?', so that what a server sends cannot put
// control characters on the terminal.
std::string Text(const std::uint8_t* at, std::size_t width) {
  std::size_t n = 0;
  while (n < width && at[n] != 0) ++n;
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (at[i] >= 0x20 && at[i] < 0x7F) ? static_cast<char>(at[i]) : '?';
  return out;
}

// Random identities in the locally administered range, so that a probe never
// takes the place of a real device (a UDP "config:" clears older connections
// of the same identity).
testsupport::Mac RandomMac(std::mt19937& rng) {
  testsupport::Mac mac;
  for (auto& b : mac) b = static_cast<std::uint8_t>(rng());
  // Clears the two lowest bits and sets the second: 0xFF becomes 0xFE and 0x01 becomes 0x02. In a
  // MAC address that means a single device, not a group, with a locally administered address.
  mac[0] = static_cast<std::uint8_t>((mac[0] & 0xFC) | 0x02);
  return mac;
}

// Reads one frame from `device` and checks it is a status frame with `want`.
std::string ExpectStatus(Device& device, int want, const char* who, const Target& target, bool udp,
                         const Settings& settings) {
  // Returns an empty string when the expected status arrives, otherwise a sentence to which the
  // caller adds the step it was at. The frame is consumed either way, so the order of these calls
  // must match the order in which the service sends its status frames.
  Bytes frame;
  const Wait w = device.ReadFrame(frame, settings.timeout);
  const std::string what = std::string("status ") + std::to_string(want) + " for device " + who;
  if (w != Wait::kOk) return WaitText(w, what, target, udp, settings.timeout);
  auto status = testsupport::ParseStatusFrame(frame);
  if (!status) return "device " + std::string(who) + " got another frame instead of a status frame";
  if (*status != want) {
    return "device " + std::string(who) + " got status " + std::to_string(*status) + " instead of " +
           std::to_string(want);
  }
  return {};
}

// What a device reports reaches its partner's server on another server within this.
constexpr Millis kAcrossServersSettle{300};

// Device A talks to `target`, device B to `partner` (the same server, or
// another server of the same cluster).
std::vector<Check> PairOver(const Target& target, const Target& partner, bool udp, const Settings& settings,
                            std::mt19937& rng) {
  const std::string t = TransportName(udp);
  std::vector<Check> checks(4);
  checks[0].name = t + " pairing";
  checks[1].name = t + " address exchange";
  checks[2].name = t + " bridge";
  checks[3].name = t + " relay";
  // Index of the check in progress. It has to be advanced at the start of each part below, because
  // fail() uses it to decide which check gets the blame.
  std::size_t stage = 0;
  // Checks start with ok == false, so only the texts need filling in. A failure at stage 1 leaves
  // the pairing passed, gives the reason to the address exchange and marks bridge and relay "not
  // run: tcp address exchange failed".
  auto fail = [&](const std::string& why) {
    checks[stage].detail = why;
    for (std::size_t i = stage + 1; i < checks.size(); ++i) checks[i].detail = "not run: " + checks[stage].name + " failed";
    return checks;
  };
  // Added to those failures below for which a differing key or table is a possible cause.
  const std::string key_hint = "; if the service runs with its own frame_key or frame_table, give its config.json "
                               "with --config (using: " + settings.key_source + ")";

  std::string error;
  std::unique_ptr<Device> a = OpenDevice(target, udp, settings, error);
  // B is not opened when A failed, so `error` still holds A's reason.
  std::unique_ptr<Device> b = a ? OpenDevice(partner, udp, settings, error) : nullptr;
  if (!a || !b) return fail(error);
  // Ends both conversations on every way out, the early returns included. It is declared after a
  // and b and therefore destroyed before them, while its plain pointers are still valid.
  struct Finisher {
    Device* a;
    Device* b;
    ~Finisher() {
      if (a) a->Finish();
      if (b) b->Finish();
    }
  } finisher{a.get(), b.get()};

  // 1. Pairing: A announces itself and waits (status 0), B names A: both get 1.
  const testsupport::Mac mac_a = RandomMac(rng);
  const testsupport::Mac mac_b = RandomMac(rng);
  if (!a->Send(testsupport::ConfigFrame(mac_a, mac_b))) return fail("cannot send \"config:\" for device A");
  // A's status 0 is awaited before B speaks. The two devices use separate sockets, so without this
  // wait B's "config:" could be handled first and the statuses would come out differently.
  error = ExpectStatus(*a, 0, "A", target, udp, settings);
  if (!error.empty()) return fail(error + " after its \"config:\"" + key_hint);
  if (!b->Send(testsupport::ConfigFrame(mac_b, mac_a))) return fail("cannot send \"config:\" for device B");
  error = ExpectStatus(*b, 1, "B", partner, udp, settings);
  // Read only when B got its status, so the message names the first thing that went wrong.
  if (error.empty()) error = ExpectStatus(*a, 1, "A", target, udp, settings);
  if (!error.empty()) return fail(error + " after B's \"config:\"" + key_hint);
  checks[0].ok = true;
  checks[0].detail = "devices " + ToMacString(mac_a.data(), 6) + " and " + ToMacString(mac_b.data(), 6) + " paired";

  // 2. Addresses: each reports a LAN address (answered with a ping reply), then
  // B asks for the exchange: both get the same pair-address frame.
  ++stage;
  // Both devices report the same LAN address, so these two different ports are what tells A from B
  // in the pair-address frame.
  const std::uint16_t lan_port_a = 40001, lan_port_b = 40002;
  // The server in each tuple is the one that device talks to; it is used for the error text alone.
  for (auto [device, port, server] :
       {std::tuple{a.get(), lan_port_a, &target}, std::tuple{b.get(), lan_port_b, &partner}}) {
    Bytes reply;
    if (!device->Send(testsupport::LanippFrame("192.0.2.1", port))) return fail("cannot send \"lanipp:\"");
    const Wait w = device->ReadFrame(reply, settings.timeout);
    if (w != Wait::kOk) return fail(WaitText(w, "answer to \"lanipp:\"", *server, udp, settings.timeout) + key_hint);
    if (!IsPingReply(reply)) return fail("\"lanipp:\" was answered with another frame than the ping reply");
  }
  // Across servers A's report reaches B's server through the cluster a moment later.
  const bool across = partner.address != target.address || partner.tcp_port != target.tcp_port;
  // Two servers on one host count as different when their TCP ports differ, e.g. 3336 and 3337.
  // With a single server there is nothing to wait for.
  if (across) std::this_thread::sleep_for(kAcrossServersSettle);
  // B alone asks, yet the service sends a frame to both. A's copy has to be read as well, or it
  // would be taken for the status frame expected in the bridge stage.
  if (!b->Send(testsupport::IpPortTag())) return fail("cannot send \"ipport:\"");
  Bytes frame_a, frame_b;
  Wait w = b->ReadFrame(frame_b, settings.timeout);
  if (w != Wait::kOk) return fail(WaitText(w, "pair-address frame for B", partner, udp, settings.timeout));
  w = a->ReadFrame(frame_a, settings.timeout);
  if (w != Wait::kOk) return fail(WaitText(w, "pair-address frame for A", target, udp, settings.timeout));
  // Compares the frames as received, still enciphered, so parsing one of them below covers both.
  if (frame_a != frame_b) return fail("the two devices got different pair-address frames");
  auto pair = testsupport::ParsePairAddressFrame(frame_a, deployment::FrameKey());
  if (!pair) return fail("the pair-address frame fails its checksum" + key_hint);
  // The frame may list the devices in either order. If its first entry has port 40001 it is A,
  // otherwise the entries are swapped; when neither entry has that port, the comparison below
  // fails on side_a.
  const bool a_first = pair->a.lan_port == lan_port_a;
  const auto& side_a = a_first ? pair->a : pair->b;
  const auto& side_b = a_first ? pair->b : pair->a;
  if (side_a.lan_ip != "192.0.2.1" || side_a.lan_port != lan_port_a || side_b.lan_port != lan_port_b) {
    return fail("the pair-address frame does not carry the LAN addresses the devices reported");
  }
  checks[1].ok = true;
  checks[1].detail = "the service sees A at " + side_a.public_ip + ":" + std::to_string(side_a.public_port) +
                     " and B at " + side_b.public_ip + ":" + std::to_string(side_b.public_port) +
                     "; LAN addresses passed on";
  checks[1].data["a_public"] = side_a.public_ip + ":" + std::to_string(side_a.public_port);
  checks[1].data["b_public"] = side_b.public_ip + ":" + std::to_string(side_b.public_port);

  // 3. Bridge: both get status 2 and from then on every byte is relayed.
  ++stage;
  if (!a->Send(testsupport::BridgeTag())) return fail("cannot send \"bridge:\"");
  error = ExpectStatus(*a, 2, "A", target, udp, settings);
  // Both status frames must be taken off before the relay starts. ReadRelayed takes whatever comes
  // next, so a leftover frame would be compared with the payload.
  if (error.empty()) error = ExpectStatus(*b, 2, "B", partner, udp, settings);
  if (!error.empty()) return fail(error + " after \"bridge:\"");
  checks[2].ok = true;
  checks[2].detail = "relay mode on for both devices";

  // 4. Relay: a random payload each way arrives unchanged.
  ++stage;
  constexpr std::size_t kPayload = 256;
  // The server named here is the receiver's, because a missing payload is noticed on the
  // connection to that server.
  for (auto [from, to, name, server] : {std::tuple{a.get(), b.get(), "A to B", &partner},
                                         std::tuple{b.get(), a.get(), "B to A", &target}}) {
    Bytes payload(kPayload);
    for (auto& byte : payload) byte = static_cast<std::uint8_t>(rng());
    // Started before the send, so the figure covers the whole way through the service. Both
    // devices live in this process, so one clock measures a one-way time.
    const auto start = Clock::now();
    if (!from->Send(payload)) return fail(std::string("cannot send the payload ") + name);
    Bytes got;
    w = to->ReadRelayed(payload.size(), got, settings.timeout);
    if (w != Wait::kOk) return fail(WaitText(w, std::string("relayed payload ") + name, *server, udp, settings.timeout));
    if (got != payload) return fail(std::string("the payload relayed ") + name + " arrived changed");
    // The first letter of the name selects the key: "A to B" is stored as a_to_b_ms.
    checks[3].data[name[0] == 'A' ? "a_to_b_ms" : "b_to_a_ms"] = ElapsedMs(start);
  }
  checks[3].ok = true;
  checks[3].detail = std::to_string(kPayload) + " bytes relayed each way unchanged";
  return checks;
}

}  // namespace

// Returns two checks, TCP before UDP. An empty text from CheckTcpReachable means the port answers;
// otherwise that text, which is more specific than a failed device connect, becomes the TCP
// result. The UDP ping runs in both cases.
std::vector<Check> RunPing(const Target& target, const Settings& settings) {
  std::vector<Check> checks;
  Check tcp;
  tcp.name = "tcp ping";
  tcp.detail = CheckTcpReachable(target, settings.timeout);
  checks.push_back(tcp.detail.empty() ? PingOver(target, false, settings) : tcp);
  checks.push_back(PingOver(target, true, settings));
  return checks;
}

// Returns a single check and adds to `servers` only after the frame has passed its length and
// checksum tests, so a failure leaves the vector as it was.
std::vector<Check> RunServers(const Target& target, const Settings& settings, std::vector<ServerEntry>& servers) {
  Check check;
  check.name = "tcp server list";
  check.detail = CheckTcpReachable(target, settings.timeout);
  if (!check.detail.empty()) return {check};
  std::string error;
  std::unique_ptr<Device> device = OpenDevice(target, false, settings, error);
  if (!device) {
    check.detail = error;
    return {check};
  }
  Bytes frame;
  Wait w = device->Send(testsupport::IpListTag()) ? device->ReadFrame(frame, settings.timeout) : Wait::kClosed;
  device->Finish();
  auto h = w == Wait::kOk ? testsupport::ParseEnvelope(frame) : std::nullopt;
  // 15 bytes is the smallest possible list: 7 before the payload, 4 after it, 2 for the count and
  // 2 for the checksum. Anything shorter would make the size arithmetic below wrap around.
  if (w == Wait::kOk && (!h || h->command != frameServerList || frame.size() < 15)) w = Wait::kError;
  if (w != Wait::kOk) {
    check.detail = WaitText(w, "server list", target, false, settings.timeout);
    return {check};
  }
  // The payload: count, entries and checksum, all enciphered.
  Bytes payload(frame.begin() + 7, frame.end() - 4);
  // Deciphers in place, ahead of the checksum test. The checksum covers the plain bytes, so it
  // also shows whether the key and table match those of the service.
  orvex_decrypt(payload.data(), payload.size(), deployment::FrameKey());
  const std::size_t body = payload.size() - 2;
  if (crc16(payload.data(), static_cast<int>(body)) != GetU16(payload.data() + body)) {
    check.detail = "the server list fails its checksum with the " + settings.key_source +
                   ": the service runs with another frame_key or frame_table; give the service's own config.json "
                   "with --config";
    return {check};
  }
  const std::size_t count = GetU16(payload.data());
  // Ties the announced count to the real length, which keeps the loop below inside the payload.
  // Three servers need 2 + 96 = 98 bytes; with a body of 66 the message says 3 servers but 2
  // carried.
  if (2 + 32 * count != body) {
    check.detail = "the server list says " + std::to_string(count) + " servers but carries " +
                   std::to_string((body - 2) / 32);
    return {check};
  }
  Json::Value list(Json::arrayValue);
  for (std::size_t i = 0; i < count; ++i) {
    // Entries are 32 bytes, two text fields of 16. Entry 1 starts at offset 34, with its area in
    // bytes 34 to 49 and its address in 50 to 65.
    const std::uint8_t* at = payload.data() + 2 + 32 * i;
    ServerEntry entry{Text(at, 16), Text(at + 16, 16)};
    Json::Value item;
    item["area"] = entry.area;
    item["address"] = entry.address;
    list.append(item);
    servers.push_back(entry);
  }
  // An empty list with a valid checksum passes too, reported as 0 servers.
  check.ok = true;
  check.detail = std::to_string(count) + " servers announced, checksum valid with the " + settings.key_source;
  check.data["servers"] = list;
  return {check};
}

std::vector<Check> RunPair(const Target& target, const Target& partner, const Settings& settings) {
  // One generator serves both transports, so the UDP run draws new identities instead of repeating
  // those of the TCP run.
  std::mt19937 rng(std::random_device{}());
  std::vector<Check> checks;
  std::string unreachable = CheckTcpReachable(target, settings.timeout);
  if (unreachable.empty()) unreachable = CheckTcpReachable(partner, settings.timeout);
  if (unreachable.empty()) {
    checks = PairOver(target, partner, false, settings, rng);
  } else {
    // Stands in for the TCP run with the names PairOver would use, so the result has eight checks
    // whether TCP answers or not. The first one carries the reason. A stage renamed or added there
    // must be changed here too.
    for (const char* stage : {"pairing", "address exchange", "bridge", "relay"}) {
      Check c;
      c.name = std::string("tcp ") + stage;
      c.detail = checks.empty() ? unreachable : "not run: tcp pairing failed";
      checks.push_back(c);
    }
  }
  // Runs even after TCP failed, so that a fault of one transport can be told from a service that
  // is down.
  for (Check& c : PairOver(target, partner, true, settings, rng)) checks.push_back(std::move(c));
  return checks;
}

}  // namespace probe
