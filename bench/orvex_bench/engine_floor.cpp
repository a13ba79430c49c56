#include "orvex_bench/engine_floor.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <thread>

#include "orvex_bench/pairs.h"

namespace bench {
namespace {

// Without a window nothing bounds the receiving client's queue but this; what
// it drops is counted apart from what the engine loses.
constexpr int kUnwindowedPendingBytes = 256 << 20;

struct Grant {
  std::uint64_t round;
  std::uint64_t bytes;
};

natsStatus ConnectClient(const std::string& url, int iobuf, natsConnection** connection) {
  natsOptions* options = nullptr;
  natsStatus s = natsOptions_Create(&options);
  if (s == NATS_OK) s = natsOptions_SetURL(options, url.c_str());
  // As the service's engine client: each message leaves at once.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(options, true);
  if (s == NATS_OK && iobuf > 0) s = natsOptions_SetIOBufSize(options, iobuf);
  if (s == NATS_OK) s = natsOptions_SetTimeout(options, 2000);
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(options, false);
  if (s == NATS_OK) s = natsConnection_Connect(connection, options);
  natsOptions_Destroy(options);
  return s;
}

std::uint64_t Leading(const char* data, int length) {
  std::uint64_t v = 0;
  if (length >= static_cast<int>(sizeof(v))) std::memcpy(&v, data, sizeof(v));
  return v;
}

// Waits for the callbacks still running, so none outlives the floor.
void Finish(natsSubscription* sub) {
  if (sub == nullptr) return;
  if (natsSubscription_Drain(sub) == NATS_OK) natsSubscription_WaitForDrainCompletion(sub, 2000);
  natsSubscription_Destroy(sub);
}

void Finish(natsConnection* connection) {
  if (connection == nullptr) return;
  natsConnection_Close(connection);
  natsConnection_Destroy(connection);
}

std::uint64_t Dropped(natsSubscription* sub) {
  int64_t dropped = 0;
  natsSubscription_GetDropped(sub, &dropped);
  return static_cast<std::uint64_t>(std::max<int64_t>(dropped, 0));
}

std::uint64_t Queued(natsSubscription* sub) {
  int queued = 0;
  natsSubscription_GetPending(sub, &queued, nullptr);
  return static_cast<std::uint64_t>(std::max(queued, 0));
}

}  // namespace

// Unique per run, and outside the servers' "orvex." subjects.
std::string EngineFloor::NewPrefix() {
  std::random_device random;
  return "bench.floor." + std::to_string(getpid()) + "." + std::to_string(random()) + ".";
}

std::unique_ptr<EngineFloor> EngineFloor::For(const Settings& s) {
  static bool unreachable = false;
  if (s.engine_url.empty() || s.partner_port == 0 || unreachable) return nullptr;
  std::string error;
  if (auto floor = Open(s.engine_url, "", Shape{}, error)) return floor;
  std::fprintf(stderr, "orvex_bench: the engine at %s cannot be reached (%s): its floor is left out; start the "
               "engine there or give --engine the cluster's engine URL\n",
               s.engine_url.c_str(), error.c_str());
  unreachable = true;
  return nullptr;
}

std::unique_ptr<EngineFloor> EngineFloor::Open(const std::string& url, const std::string& receiver_url,
                                               const Shape& shape, std::string& error) {
  std::unique_ptr<EngineFloor> floor(new EngineFloor(shape));
  if (const natsStatus s = floor->Connect(url, receiver_url.empty() ? url : receiver_url); s != NATS_OK) {
    error = natsStatus_GetText(s);
    return nullptr;
  }
  const std::int64_t max = natsConnection_GetMaxPayload(floor->sender_);
  if (static_cast<std::int64_t>(shape.message) <= max) return floor;
  error = "a message of " + std::to_string(shape.message) + " bytes is over the engine's max_payload of " +
          std::to_string(max);
  return nullptr;
}

std::int64_t EngineFloor::MaxPayload(const std::string& url, std::string& error) {
  natsConnection* connection = nullptr;
  const natsStatus s = ConnectClient(url, 0, &connection);
  const std::int64_t max = s == NATS_OK ? natsConnection_GetMaxPayload(connection) : -1;
  if (s != NATS_OK) error = natsStatus_GetText(s);
  Finish(connection);
  return max;
}

natsStatus EngineFloor::Connect(const std::string& url, const std::string& receiver_url) {
  natsStatus s = ConnectClient(url, shape_.iobuf, &sender_);
  if (s == NATS_OK) s = ConnectClient(receiver_url, shape_.iobuf, &receiver_);
  if (s == NATS_OK) s = Subscribe();
  if (s == NATS_OK) s = AwaitInterest();
  return s;
}

// Between servers of a cluster, interest travels on after the flush. Each
// side subscribes to data or grants before pings or pongs, and a server
// passes them on in that order: a ping answered shows all known. At most 2 s.
natsStatus EngineFloor::AwaitInterest() {
  const auto limit = After(2);
  while (Clock::now() < limit) {
    const std::uint64_t seq = next_seq_++;
    natsStatus s = natsConnection_Publish(sender_, ping_subject_.c_str(), &seq, sizeof(seq));
    if (s != NATS_OK) return s;
    if (AwaitPong(seq, 20)) return NATS_OK;
  }
  return NATS_TIMEOUT;
}

natsStatus EngineFloor::Subscribe() {
  natsStatus s = natsConnection_Subscribe(&data_, receiver_, data_subject_.c_str(), &Deliver<&EngineFloor::OnData>, this);
  if (s == NATS_OK) s = natsConnection_Subscribe(&pings_, receiver_, ping_subject_.c_str(), &Deliver<&EngineFloor::OnPing>, this);
  if (s == NATS_OK) s = natsConnection_Subscribe(&grants_, sender_, grant_subject_.c_str(), &Deliver<&EngineFloor::OnGrant>, this);
  if (s == NATS_OK) s = natsConnection_SubscribeSync(&pongs_, sender_, pong_subject_.c_str());
  for (natsSubscription* sub : {data_, pings_, grants_, pongs_})
    if (s == NATS_OK) s = natsSubscription_SetPendingLimits(sub, -1, -1);
  if (s == NATS_OK && shape_.window == 0) s = natsSubscription_SetPendingLimits(data_, -1, kUnwindowedPendingBytes);
  // The engine knows both sides' interest before the first message.
  if (s == NATS_OK) s = natsConnection_FlushTimeout(receiver_, 2000);
  if (s == NATS_OK) s = natsConnection_FlushTimeout(sender_, 2000);
  return s;
}

EngineFloor::~EngineFloor() {
  for (natsSubscription* sub : {data_, pings_, grants_, pongs_}) Finish(sub);
  Finish(sender_);
  Finish(receiver_);
}

template <void (EngineFloor::*Handle)(const char*, int)>
void EngineFloor::Deliver(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
  (static_cast<EngineFloor*>(self)->*Handle)(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
  natsMsg_Destroy(msg);
}

// ---- throughput under the credit window ---------------------------------

// A new round starts with a full window; grants and data of an earlier round
// that arrive late are not counted.
std::uint64_t EngineFloor::BeginRound(Clock::time_point end) {
  std::lock_guard<std::mutex> lock(mutex_);
  credit_ = shape_.window;
  round_bytes_ = 0;
  round_arrived_ = 0;
  round_end_ = end.time_since_epoch().count();
  return ++round_;
}

EngineFloor::Stream EngineFloor::StreamFor(double seconds) {
  const auto start = Clock::now();
  const auto end = After(seconds);
  const std::uint64_t dropped = Dropped(data_);
  Stream out;
  out.sent = PublishUntil(end, BeginRound(end));
  AwaitDrained(out.sent);
  out.seconds = std::chrono::duration<double>(end - start).count();
  out.received_bytes = round_bytes_.load();
  out.arrived = round_arrived_.load();
  out.client_dropped = Dropped(data_) - dropped;
  out.client_queued = Queued(data_);
  out.receiver_closed = natsConnection_IsClosed(receiver_);
  return out;
}

// Messages of round `round` published until `end`, as the credit allows.
std::uint64_t EngineFloor::PublishUntil(Clock::time_point end, std::uint64_t round) {
  std::vector<char> message(shape_.message, 0x5a);
  std::memcpy(message.data(), &round, sizeof(round));
  const int size = static_cast<int>(message.size());
  std::uint64_t sent = 0;
  while (TakeCredit(end) && natsConnection_Publish(sender_, data_subject_.c_str(), message.data(), size) == NATS_OK)
    ++sent;
  return sent;
}

// False once `end` has passed. Without a window the library's own pace is
// the only limit: its publish returns when the socket took the message.
bool EngineFloor::TakeCredit(Clock::time_point end) {
  if (shape_.window == 0) return Clock::now() < end;
  const auto need = static_cast<std::int64_t>(shape_.message);
  std::unique_lock<std::mutex> lock(mutex_);
  if (!granted_.wait_until(lock, end, [this, need] { return credit_ >= need; })) return false;
  credit_ -= need;
  return Clock::now() < end;
}

// What is still on its way is not left to weigh on the next measurement, and
// is not counted lost: waits while messages keep arriving, at most 10 s.
void EngineFloor::AwaitDrained(std::uint64_t sent) {
  const auto limit = After(10);
  auto quiet = After(1);
  std::uint64_t seen = round_arrived_.load();
  while (seen < sent && Clock::now() < std::min(limit, quiet) && !natsConnection_IsClosed(receiver_)) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (const std::uint64_t now = round_arrived_.load(); now != seen) {
      seen = now;
      quiet = After(1);
    }
  }
}

void EngineFloor::OnData(const char* data, int length) {
  const std::uint64_t round = Leading(data, length);
  if (round != round_.load()) return;
  ++round_arrived_;
  if (Clock::now().time_since_epoch().count() < round_end_.load()) round_bytes_ += static_cast<std::uint64_t>(length);
  if (shape_.window == 0) return;
  ungranted_ += static_cast<std::uint64_t>(length);
  if (ungranted_ < shape_.grant_step) return;
  const Grant grant{round, ungranted_};
  ungranted_ = 0;
  natsConnection_Publish(receiver_, grant_subject_.c_str(), &grant, sizeof(grant));
}

void EngineFloor::OnGrant(const char* data, int length) {
  Grant grant{};
  if (length != static_cast<int>(sizeof(grant))) return;
  std::memcpy(&grant, data, sizeof(grant));
  std::lock_guard<std::mutex> lock(mutex_);
  if (grant.round != round_.load()) return;
  credit_ += static_cast<std::int64_t>(grant.bytes);
  granted_.notify_one();
}

// ---- round trips ----------------------------------------------------------

std::vector<double> EngineFloor::RoundTrips(std::size_t size, std::size_t count, double seconds) {
  std::vector<double> rtt;
  rtt.reserve(count);
  std::vector<char> out(std::max(size, sizeof(std::uint64_t)), 0x77);
  const auto end = After(seconds);
  for (std::size_t k = 0; k < count + 20 && Clock::now() < end; ++k) {
    const std::uint64_t seq = next_seq_++;
    std::memcpy(out.data(), &seq, sizeof(seq));
    const auto t0 = Clock::now();
    if (natsConnection_Publish(sender_, ping_subject_.c_str(), out.data(), static_cast<int>(out.size())) != NATS_OK) break;
    if (!AwaitPong(seq, 2000)) break;
    if (k >= 20) rtt.push_back(Us(Clock::now() - t0));
  }
  return rtt;
}

// The answer to round `seq`; a late answer to an earlier round is skipped.
// False after `timeout_ms` without it.
bool EngineFloor::AwaitPong(std::uint64_t seq, std::int64_t timeout_ms) {
  const auto limit = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < limit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
    natsMsg* msg = nullptr;
    if (natsSubscription_NextMsg(&msg, pongs_, std::max<std::int64_t>(left, 1)) != NATS_OK) return false;
    const bool answer = Leading(natsMsg_GetData(msg), natsMsg_GetDataLength(msg)) == seq;
    natsMsg_Destroy(msg);
    if (answer) return true;
  }
  return false;
}

void EngineFloor::OnPing(const char* data, int length) {
  natsConnection_Publish(receiver_, pong_subject_.c_str(), data, length);
}

// ---- the sweep (scenario "engine") ----------------------------------------

namespace {

using Shape = EngineFloor::Shape;

// Refuses, with one line on stderr, what cannot run.
__attribute__((format(printf, 2, 3))) bool Refused(bool refuse, const char* fmt, ...) {
  if (!refuse) return false;
  std::va_list ap;
  va_start(ap, fmt);
  std::fputs("orvex_bench: engine: ", stderr);
  std::vfprintf(stderr, fmt, ap);
  std::fputs("; left out\n", stderr);
  va_end(ap);
  return true;
}

// A window's grant steps: the bytes given, or (negative -N) its N-th part.
// Without a window nothing is granted.
std::vector<std::uint64_t> GrantsFor(const Settings& s, std::size_t window) {
  if (window == 0) return {0};
  std::vector<std::uint64_t> out;
  for (std::int64_t g : s.engine_grants) {
    const std::uint64_t step = g < 0 ? window / static_cast<std::uint64_t>(-g) : static_cast<std::uint64_t>(g);
    if (!Refused(step == 0 || step > window, "a grant step of %llu bytes in a window of %zu never comes",
                 static_cast<unsigned long long>(step), window))
      out.push_back(step);
  }
  return out;
}

// The message sizes the engine takes: the round tag's 8 bytes up to its max_payload.
std::vector<std::size_t> Messages(const Settings& s, std::int64_t max_payload) {
  std::vector<std::size_t> out;
  for (std::size_t m : s.engine_messages)
    if (!Refused(m < 8 || m > static_cast<std::uint64_t>(max_payload),
                 "a message of %zu bytes is refused: the engine takes 8 to its max_payload of %lld bytes", m,
                 static_cast<long long>(max_payload)))
      out.push_back(m);
  return out;
}

void AddShape(std::vector<Shape>& out, const Shape& shape) {
  const auto same = [&shape](const Shape& o) {
    return o.window == shape.window && o.grant_step == shape.grant_step && o.message == shape.message &&
           o.iobuf == shape.iobuf;
  };
  if (std::none_of(out.begin(), out.end(), same)) out.push_back(shape);
}

// The shapes of one window: every grant step, message and buffer that fit.
void AddWindow(std::vector<Shape>& out, const Settings& s, std::size_t window, const std::vector<std::size_t>& messages) {
  std::vector<std::size_t> fit;
  for (std::size_t m : messages)
    if (!Refused(window > 0 && m > window, "a message of %zu bytes never fits a window of %zu", m, window))
      fit.push_back(m);
  for (std::uint64_t grant : GrantsFor(s, window))
    for (std::size_t message : fit)
      for (std::size_t iobuf : s.engine_iobufs)
        AddShape(out, {static_cast<std::int64_t>(window), grant, message,
                       static_cast<int>(std::min<std::size_t>(iobuf, 1u << 30))});
}

}  // namespace

std::vector<Shape> EngineShapes(const Settings& s) {
  std::string error;
  const std::int64_t max = EngineFloor::MaxPayload(s.engine_url, error);
  if (max < 0) {
    std::fprintf(stderr, "orvex_bench: the engine at %s cannot be reached (%s)\n", s.engine_url.c_str(), error.c_str());
    return {};
  }
  std::vector<Shape> out;
  const std::vector<std::size_t> messages = Messages(s, max);
  for (std::size_t window : s.engine_windows) AddWindow(out, s, window, messages);
  return out;
}

namespace {

// The stream's figures; a note when messages were lost or late, and where.
void StreamFigures(Result& out, const EngineFloor::Stream& st) {
  const std::uint64_t late = std::min(st.client_queued, st.sent - std::min(st.arrived, st.sent));
  const std::uint64_t lost = st.sent - std::min(st.arrived, st.sent) - late;
  out.Set("MBps", st.seconds > 0 ? static_cast<double>(st.received_bytes) / st.seconds / 1e6 : 0);
  out.Set("sent", static_cast<double>(st.sent));
  out.Set("lost", static_cast<double>(lost));
  out.Set("late", static_cast<double>(late));
  out.Set("receiver_closed", st.receiver_closed ? 1 : 0);
  if (lost == 0 && late == 0 && !st.receiver_closed) return;
  char note[256];
  std::snprintf(note, sizeof(note), "LOST %llu of %llu messages (%llu dropped by the receiving client's queue); "
                "%llu still queued there after the wait%s",
                static_cast<unsigned long long>(lost), static_cast<unsigned long long>(st.sent),
                static_cast<unsigned long long>(st.client_dropped), static_cast<unsigned long long>(late),
                st.receiver_closed ? "; the engine closed the receiver as a slow consumer" : "");
  out.note = note;
}

// The stream, and the shares of one core the engine (--pid) and this
// program's two clients spent meanwhile: what bounds the rate on this machine.
void MeasureStream(Result& out, const Settings& s, EngineFloor& floor) {
  const double engine0 = CpuSeconds(s.pid), own0 = CpuSeconds(getpid());
  const auto start = Clock::now();
  StreamFigures(out, floor.StreamFor(s.seconds));
  const double wall = SecondsSince(start);
  if (s.pid > 0) out.Set("engine_cpu_pct", 100 * (CpuSeconds(s.pid) - engine0) / wall);
  out.Set("clients_cpu_pct", 100 * (CpuSeconds(getpid()) - own0) / wall);
}

void RoundTripFigures(Result& out, const Settings& s, EngineFloor& floor) {
  const std::vector<double> rtt = floor.RoundTrips(64, s.latency_count, s.seconds);
  out.Set("rtt_p50_us", Percentile(rtt, 0.5));
  out.Set("rtt_p99_us", Percentile(rtt, 0.99));
  out.Set("round_trips", static_cast<double>(rtt.size()));
}

// Fresh clients per row, so a receiver the engine closed, or what one row
// left queued, does not touch the next. The round trips get fresh ones too
// when the engine closed the receiver.
Result EngineRow(const Settings& s, const Shape& shape) {
  Result out;
  out.scenario = "engine";
  out.transport = "nats";
  out.Param("window", static_cast<double>(shape.window));
  out.Param("grant", static_cast<double>(shape.grant_step));
  out.Param("message", static_cast<double>(shape.message));
  out.Param("iobuf", shape.iobuf);
  std::string error;
  const auto open = [&] { return EngineFloor::Open(s.engine_url, s.engine_receiver_url, shape, error); };
  auto floor = open();
  if (floor) MeasureStream(out, s, *floor);
  if (floor && out.Get("receiver_closed") > 0) floor = open();
  if (floor) RoundTripFigures(out, s, *floor);
  if (!floor) out.note += (out.note.empty() ? "" : "; ") + error;
  return out;
}

}  // namespace

std::vector<Result> EngineSweep(const Settings& s, const std::vector<Shape>& shapes) {
  std::vector<Result> out;
  for (const Shape& shape : shapes) {
    out.push_back(EngineRow(s, shape));
    const Result& r = out.back();
    Progress("%s: %.1f MB/s, lost %.0f of %.0f; round trip p50 %.1f us, p99 %.1f us%s%s", r.Key().c_str(),
             r.Get("MBps"), r.Get("lost"), r.Get("sent"), r.Get("rtt_p50_us"), r.Get("rtt_p99_us"),
             r.note.empty() ? "" : "  note: ", r.note.c_str());
  }
  return out;
}

// ---- the sweep's table ------------------------------------------------------

namespace {

// 1048576 as 1M, 65536 as 64K, 0 as `zero`.
std::string SizeText(double bytes, const char* zero) {
  const auto b = static_cast<unsigned long long>(bytes);
  char text[32];
  if (b == 0) return zero;
  if (b % (1 << 20) == 0) std::snprintf(text, sizeof(text), "%lluM", b >> 20);
  else if (b % 1024 == 0) std::snprintf(text, sizeof(text), "%lluK", b >> 10);
  else std::snprintf(text, sizeof(text), "%llu", b);
  return text;
}

double ParamOf(const Result& r, const std::string& name) {
  for (const auto& [k, v] : r.params)
    if (k == name) return v;
  return 0;
}

// The repeats of each shape, in first-seen order.
std::vector<std::vector<const Result*>> ByShape(const std::vector<Result>& runs) {
  std::vector<std::vector<const Result*>> out;
  std::map<std::string, std::size_t> index;
  for (const Result& r : runs) {
    if (r.scenario != "engine") continue;
    const auto [it, fresh] = index.try_emplace(r.Key(), out.size());
    if (fresh) out.emplace_back();
    out[it->second].push_back(&r);
  }
  return out;
}

// One figure of the repeats that have it.
std::vector<double> Figures(const std::vector<const Result*>& rows, const char* name) {
  std::vector<double> out;
  for (const Result* r : rows)
    if (const double v = r->Get(name, std::nan("")); std::isfinite(v)) out.push_back(v);
  return out;
}

double Sum(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return sum;
}

std::string LossText(const std::vector<const Result*>& rows) {
  const double lost = Sum(Figures(rows, "lost")), sent = Sum(Figures(rows, "sent"));
  if (lost == 0) return "0";
  char text[64];
  std::snprintf(text, sizeof(text), "%.0f/%.0f (%.2g%%)", lost, sent, sent > 0 ? 100 * lost / sent : 100.0);
  return text;
}

// Median MB/s, the repeats' lowest and highest and that range over the median.
std::string RateText(const std::vector<const Result*>& rows) {
  const std::vector<double> mbps = Figures(rows, "MBps");
  if (mbps.empty()) return "-";
  const double median = Median(mbps);
  const auto [lo, hi] = std::minmax_element(mbps.begin(), mbps.end());
  char text[80];
  std::snprintf(text, sizeof(text), "%8.1f %8.1f %8.1f %6.1f%%", median, *lo, *hi,
                median > 0 ? 100 * (*hi - *lo) / median : 0.0);
  return text;
}

// The median of one figure of the repeats, "-" when none has it.
std::string MedianText(const std::vector<const Result*>& rows, const char* name) {
  const std::vector<double> v = Figures(rows, name);
  char text[32] = "-";
  if (!v.empty()) std::snprintf(text, sizeof(text), "%.1f", Median(v));
  return text;
}

std::string RowText(const std::vector<const Result*>& rows) {
  const Result& r = *rows.front();
  char text[256];
  std::snprintf(text, sizeof(text), "%-6s %-6s %-8s %-8s %s %8s %8s %7s %7s  %s\n",
                SizeText(ParamOf(r, "window"), "none").c_str(), SizeText(ParamOf(r, "grant"), "-").c_str(),
                SizeText(ParamOf(r, "message"), "-").c_str(), SizeText(ParamOf(r, "iobuf"), "default").c_str(),
                RateText(rows).c_str(), MedianText(rows, "rtt_p50_us").c_str(), MedianText(rows, "rtt_p99_us").c_str(),
                MedianText(rows, "engine_cpu_pct").c_str(), MedianText(rows, "clients_cpu_pct").c_str(),
                LossText(rows).c_str());
  std::string out = text;
  for (std::size_t k = 0; k < rows.size(); ++k)
    if (!rows[k]->note.empty()) out += "       run " + std::to_string(k + 1) + ": " + rows[k]->note + "\n";
  return out;
}

}  // namespace

std::string EngineTable(const std::vector<Result>& runs) {
  const auto shapes = ByShape(runs);
  if (shapes.empty()) return "";
  char head[256];
  std::snprintf(head, sizeof(head), "%-6s %-6s %-8s %-8s %8s %8s %8s %7s %8s %8s %7s %7s  %s\n", "window", "grant",
                "message", "iobuf", "MB/s", "min", "max", "spread", "rtt_p50", "rtt_p99", "eng_cpu", "cli_cpu",
                "lost/sent");
  std::string out = head;
  for (const auto& rows : shapes) out += RowText(rows);
  return out;
}

}  // namespace bench
