#include "orvex_bench/engine_floor.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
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
  if (auto floor = Open(s.engine_url, Shape{}, error)) return floor;
  std::fprintf(stderr, "orvex_bench: the engine at %s cannot be reached (%s): its floor is left out; start the "
               "engine there or give --engine the cluster's engine URL\n",
               s.engine_url.c_str(), error.c_str());
  unreachable = true;
  return nullptr;
}

std::unique_ptr<EngineFloor> EngineFloor::Open(const std::string& url, const Shape& shape, std::string& error) {
  std::unique_ptr<EngineFloor> floor(new EngineFloor(shape));
  if (const natsStatus s = floor->Connect(url); s != NATS_OK) {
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

natsStatus EngineFloor::Connect(const std::string& url) {
  natsStatus s = ConnectClient(url, shape_.iobuf, &sender_);
  if (s == NATS_OK) s = ConnectClient(url, shape_.iobuf, &receiver_);
  if (s == NATS_OK) s = Subscribe();
  return s;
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
  const std::uint64_t round = BeginRound(end);
  const std::uint64_t dropped = Dropped(data_);
  std::vector<char> message(shape_.message, 0x5a);
  std::memcpy(message.data(), &round, sizeof(round));
  const int size = static_cast<int>(message.size());
  Stream out;
  while (TakeCredit(end) && natsConnection_Publish(sender_, data_subject_.c_str(), message.data(), size) == NATS_OK)
    ++out.sent;
  AwaitDrained(out.sent);
  out.seconds = std::chrono::duration<double>(end - start).count();
  out.received_bytes = round_bytes_.load();
  out.arrived = round_arrived_.load();
  out.client_dropped = Dropped(data_) - dropped;
  out.client_queued = Queued(data_);
  out.receiver_closed = natsConnection_IsClosed(receiver_);
  return out;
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
    if (!AwaitPong(seq)) break;
    if (k >= 20) rtt.push_back(Us(Clock::now() - t0));
  }
  return rtt;
}

// The answer to round `seq`; a late answer to an earlier round is skipped.
// False after 2 s without it.
bool EngineFloor::AwaitPong(std::uint64_t seq) {
  const auto limit = After(2);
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

}  // namespace bench
