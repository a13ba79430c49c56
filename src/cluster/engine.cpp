#include "cluster/engine.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "cluster/backoff.h"
#include "cluster/worker.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "service/log_budget.h"

namespace cluster {

namespace {

// What the client may hold of one subscription's messages before it drops
// them (and the pairs they were for end on the gap): a flood cannot grow the process.
constexpr int kPendingMessages = 65536;
constexpr int kPendingBytes = 128 * 1024 * 1024;
// The nodes learnt from the engine that later connections also try.
constexpr std::size_t kMostLearnt = 16;

std::string NewInstance(const std::string& name) {
  std::random_device random;
  char suffix[17];
  std::snprintf(suffix, sizeof(suffix), "%08x%08x", random(), random());
  return name + "." + suffix;
}

std::string Joined(const std::vector<std::string>& urls) {
  std::string all;
  for (const std::string& url : urls) all += (all.empty() ? "" : ",") + url;
  return all;
}

// The library's text without the source location it starts with, made safe
// for one log line (it may quote the engine or its certificate).
std::string Reason(const char* text) {
  std::string why = text != nullptr ? text : "";
  if (!why.empty() && why[0] == '(') {
    const std::size_t end = why.find("): ");
    if (end != std::string::npos) why.erase(0, end + 3);
  }
  if (why.empty()) why = "no reason given";
  return log_escape(why.data(), why.size());
}

std::string LastError() {
  natsStatus status = NATS_OK;
  return Reason(nats_GetLastError(&status));
}

bool ReadPassword(const std::string& path, std::string& password) {
  std::ifstream in(path);
  return in && std::getline(in, password) && !password.empty();
}

bool WantsTls(const S_ClusterSettings& s) {
  if (!s.m_tls_ca.empty()) return true;
  for (const std::string& url : s.m_urls)
    if (url.rfind("tls://", 0) == 0) return true;
  return false;
}

}  // namespace

Engine::Engine(const S_ClusterSettings& settings)
    : settings_(settings), instance_(NewInstance(settings.m_name)), multi_node_(settings.m_urls.size() > 1) {}

void Engine::SetHandlers(OnUp on_up, OnLost on_lost) {
  on_up_ = std::move(on_up);
  on_lost_ = std::move(on_lost);
}

bool Engine::Start() {
  metrics::SetClusterEngineUp(false);
  // The pool of the global delivery: one thread (see Configure).
  natsStatus status = nats_SetMessageDeliveryPoolSize(1);
  if (status == NATS_OK) status = natsOptions_Create(&options_);
  if (status == NATS_OK && !settings_.m_password_file.empty() && !ReadPassword(settings_.m_password_file, password_))
    status = NATS_INVALID_ARG;
  if (status == NATS_OK) status = Configure(options_);
  if (status == NATS_OK) {
    // Whether to log in without a user was decided before (engine_login.h).
    std::thread([this] { Run(); }).detach();  // never joined, like the servers' threads
    return true;
  }
  const std::string why = LastError();
  ORVEX_LOG("error: cluster: the engine connection cannot be set up (%s: %s)", natsStatus_GetText(status), why.c_str());
  std::fprintf(stderr, "orvex_server: cluster: the engine connection cannot be set up (%s: %s); check \"cluster\" "
               "in config.json and the files it names\n", natsStatus_GetText(status), why.c_str());
  return false;
}

natsStatus Engine::Configure(natsOptions* options) {
  std::vector<const char*> urls;
  for (const std::string& url : settings_.m_urls) urls.push_back(url.c_str());
  natsStatus s = natsOptions_SetServers(options, urls.data(), static_cast<int>(urls.size()));
  if (s == NATS_OK) s = natsOptions_SetName(options, instance_.c_str());
  // Our own seeks must never come back to us: the local search has run already.
  if (s == NATS_OK) s = natsOptions_SetNoEcho(options, true);
  // One delivery thread for every subscription: messages from one server
  // are handled in the order it sent them, whatever their subject.
  if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(options, true);
  // Each message leaves at once: the client's flusher would hold it for up to
  // a millisecond, in every step of a pairing and every relayed read.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(options, true);
  if (s == NATS_OK) s = ConfigureLink(options);
  return s == NATS_OK ? ConfigureSecurity(options) : s;
}

// The engine is given 2 s to answer a connection; a link whose pings go
// unanswered twice, a second apart, is taken for lost, as is one that takes
// no bytes for a second. A lost link is never resumed by the library: what
// was on it may be gone, so this thread makes a new connection (see Run).
natsStatus Engine::ConfigureLink(natsOptions* options) {
  natsStatus s = natsOptions_SetTimeout(options, 2000);
  if (s == NATS_OK) s = natsOptions_SetPingInterval(options, 1000);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(options, 2);
  if (s == NATS_OK) s = natsOptions_SetWriteDeadline(options, 1000);
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(options, false);
  if (s == NATS_OK) s = natsOptions_SetMaxPendingMsgs(options, kPendingMessages);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(options, &Engine::OnClosed, this);
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(options, &Engine::OnAsyncError, this);
  return s;
}

// A tls:// address or a CA file means TLS, checked against that CA or the
// system's store: never a clear-text link the operator did not ask for.
natsStatus Engine::ConfigureSecurity(natsOptions* options) {
  natsStatus s = NATS_OK;
  if (!settings_.m_credentials.empty())
    s = natsOptions_SetUserCredentialsFromFiles(options, settings_.m_credentials.c_str(), nullptr);
  if (s == NATS_OK && !password_.empty()) s = natsOptions_SetUserInfo(options, settings_.m_name.c_str(), password_.c_str());
  if (s == NATS_OK && WantsTls(settings_)) s = natsOptions_SetSecure(options, true);
  if (s == NATS_OK && !settings_.m_tls_ca.empty())
    s = natsOptions_LoadCATrustedCertificates(options, settings_.m_tls_ca.c_str());
  return s;
}

void Engine::Run() {
  for (int attempt = 1;; ++attempt) {
    if (Connect()) {
      Serve();
      Drop();
      attempt = 0;  // the next try comes at once: the other nodes may be there
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ReconnectDelayMs(attempt)));
  }
}

bool Engine::Connect() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> all = settings_.m_urls;
    all.insert(all.end(), learnt_.begin(), learnt_.end());
    std::vector<const char*> urls;
    for (const std::string& url : all) urls.push_back(url.c_str());
    natsOptions_SetServers(options_, urls.data(), static_cast<int>(urls.size()));
  }
  natsConnection* connection = nullptr;
  if (natsConnection_Connect(&connection, options_) != NATS_OK) {
    SayWhy(reported_ ? "not reachable" : "not reachable yet", LastError());
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connection_ = connection;
    connected_ms_ = NowMs();
    SubscribeAll();
  }
  LearnNodes();
  const std::uint64_t epoch = ++epoch_;
  SetUp(true, epoch == 1 ? "connected" : "connected again", {});
  if (on_up_) on_up_(epoch);
  return true;
}

// Until the library closes the connection: its socket failed, its pings went
// unanswered, or a write missed its deadline.
void Engine::Serve() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    closed_signal_.wait(lock, [this] { return closed_.load(); });
  }
  const char* text = nullptr;
  natsConnection_GetLastError(connection_, &text);
  const std::string why = Reason(text);
  SetUp(false, "connection lost", why);
  if (on_lost_) on_lost_();
}

void Engine::Drop() {
  LearnNodes();
  std::lock_guard<std::mutex> lock(mutex_);
  for (Subscription& subscription : subscriptions_) {
    natsSubscription_Destroy(subscription.handle);
    subscription.handle = nullptr;
  }
  natsConnection_Destroy(connection_);
  connection_ = nullptr;
  closed_ = false;
}

// mutex_ held.
void Engine::SubscribeAll() {
  for (Subscription& subscription : subscriptions_) SubscribeOne(subscription);
}

natsStatus Engine::SubscribeOne(Subscription& subscription) {
  natsStatus s = natsConnection_Subscribe(&subscription.handle, connection_, subscription.subject.c_str(),
                                          &Engine::OnDelivered, subscription.receiver);
  if (s == NATS_OK) s = natsSubscription_SetPendingLimits(subscription.handle, kPendingMessages, kPendingBytes);
  return s;
}

void Engine::LearnNodes() {
  char** servers = nullptr;
  int count = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (connection_ == nullptr || natsConnection_GetDiscoveredServers(connection_, &servers, &count) != NATS_OK) return;
  learnt_.clear();
  for (int i = 0; i < count; ++i) {
    if (learnt_.size() < kMostLearnt && std::strlen(servers[i]) < 256) learnt_.emplace_back(servers[i]);
    std::free(servers[i]);
  }
  std::free(servers);
  multi_node_ = settings_.m_urls.size() > 1 || !learnt_.empty();
}

Engine::Subscription* Engine::Subscribe(const std::string& subject, Receiver& receiver) {
  std::lock_guard<std::mutex> lock(mutex_);
  Subscription& subscription = subscriptions_.emplace_back(Subscription{subject, &receiver});
  if (connection_ != nullptr) SubscribeOne(subscription);
  return &subscription;
}

void Engine::Unsubscribe(Subscription* subscription) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = subscriptions_.begin(); it != subscriptions_.end(); ++it) {
    if (&*it != subscription) continue;
    if (it->handle != nullptr) {
      natsSubscription_Unsubscribe(it->handle);
      natsSubscription_Destroy(it->handle);
    }
    subscriptions_.erase(it);
    return;
  }
}

bool Engine::Publish(const std::string& subject, const std::string& reply, const std::vector<std::uint8_t>& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (connection_ == nullptr || !up_.load()) return false;
  const int length = static_cast<int>(data.size());
  if (reply.empty()) return natsConnection_Publish(connection_, subject.c_str(), data.data(), length) == NATS_OK;
  return natsConnection_PublishRequest(connection_, subject.c_str(), reply.c_str(), data.data(), length) == NATS_OK;
}

void Engine::SayWhy(const char* what, const std::string& why) {
  const bool first = !reported_;
  reported_ = true;
  if (!first && why == last_why_) return;
  last_why_ = why;
  const std::string urls = Joined(settings_.m_urls);
  ORVEX_LOG("warn: cluster: engine %s (%s): %s; local pairs only, trying again", what, urls.c_str(), why.c_str());
}

// One line per change of state; the gauge follows every change, last, so
// whoever sees it changed finds the line and the loss counted.
void Engine::SetUp(bool up, const char* what, const std::string& why) {
  up_.store(up);
  reported_ = true;
  last_why_ = why;
  const std::string urls = Joined(settings_.m_urls);
  if (up) {
    ORVEX_LOG("warn: cluster: engine %s (%s) as %s: pairing across servers", what, urls.c_str(), instance_.c_str());
  } else {
    ORVEX_LOG("warn: cluster: engine %s (%s): %s; local pairs only, trying again", what, urls.c_str(), why.c_str());
    metrics::CountClusterEngineLoss();
  }
  metrics::SetClusterEngineUp(up);
}

void Engine::OnClosed(natsConnection*, void* closure) {
  auto* engine = static_cast<Engine*>(closure);
  {
    std::lock_guard<std::mutex> lock(engine->mutex_);
    engine->closed_ = true;
  }
  engine->closed_signal_.notify_one();
}

void Engine::OnAsyncError(natsConnection* nc, natsSubscription*, natsStatus status, void* closure) {
  auto* engine = static_cast<Engine*>(closure);
  std::uint32_t suppressed = 0;
  if (!TakeLogLine(engine->async_log_, NowMs() / 1000, suppressed, kClusterLogLines)) return;
  if (suppressed != 0) ORVEX_LOG("warn: cluster: %u more errors from the engine were not written", suppressed);
  const char* text = nullptr;
  natsConnection_GetLastError(nc, &text);
  ORVEX_LOG("warn: cluster: the engine reports %s: %s", natsStatus_GetText(status), Reason(text).c_str());
}

void Engine::OnDelivered(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  const S_Delivered delivered{natsMsg_GetSubject(msg), reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(msg)),
                              static_cast<std::size_t>(natsMsg_GetDataLength(msg)), natsMsg_IsNoResponders(msg)};
  static_cast<Receiver*>(closure)->OnMessage(delivered);
  natsMsg_Destroy(msg);
}

}  // namespace cluster
