#include "cluster/engine.h"

#include <cstdio>
#include <random>
#include <vector>

#include "cluster/backoff.h"
#include "log/log.h"
#include "metrics/metrics.h"

namespace cluster {
namespace {

std::string NewInstance(const std::string& name) {
  std::random_device random;
  char suffix[17];
  std::snprintf(suffix, sizeof(suffix), "%08x%08x", random(), random());
  return name + "_" + suffix;
}

std::string Joined(const std::vector<std::string>& urls) {
  std::string all;
  for (const std::string& url : urls) all += (all.empty() ? "" : ",") + url;
  return all;
}

}  // namespace

Engine::Engine(const S_ClusterSettings& settings) : settings_(settings), instance_(NewInstance(settings.m_name)) {}

bool Engine::Start() {
  natsOptions* options = nullptr;
  // The pool of the global delivery: one thread (see Configure).
  natsStatus status = nats_SetMessageDeliveryPoolSize(1);
  if (status == NATS_OK) status = natsOptions_Create(&options);
  if (status == NATS_OK) status = Configure(options);
  if (status == NATS_OK) status = natsConnection_Connect(&connection_, options);
  if (options != nullptr) natsOptions_Destroy(options);
  if (status == NATS_OK) {
    Report(EngineState::kUp, "connected");
    return true;
  }
  if (status == NATS_NOT_YET_CONNECTED) {
    ReportNotYet();
    return true;
  }
  const std::string why = natsStatus_GetText(status);
  ORVEX_LOG("error: cluster: the engine connection cannot be set up (%s)", why.c_str());
  std::fprintf(stderr, "orvex_server: cluster: the engine connection cannot be set up (%s); check \"cluster\" "
               "in config.json\n", why.c_str());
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
  if (s == NATS_OK) s = ConfigureReconnect(options);
  return s == NATS_OK ? ConfigureSecurity(options) : s;
}

// The engine is given 2 s to answer, found dead after two unanswered pings 2 s
// apart, and tried again for as long as the process runs.
natsStatus Engine::ConfigureReconnect(natsOptions* options) {
  natsStatus s = natsOptions_SetTimeout(options, 2000);
  if (s == NATS_OK) s = natsOptions_SetPingInterval(options, 2000);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(options, 2);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(options, -1);
  if (s == NATS_OK) s = natsOptions_SetCustomReconnectDelay(options, &Engine::OnReconnectDelay, this);
  if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(options, true, &Engine::OnConnected, this);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(options, &Engine::OnDisconnected, this);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(options, &Engine::OnReconnected, this);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(options, &Engine::OnClosed, this);
  return s;
}

natsStatus Engine::ConfigureSecurity(natsOptions* options) {
  natsStatus s = NATS_OK;
  if (!settings_.m_credentials.empty())
    s = natsOptions_SetUserCredentialsFromFiles(options, settings_.m_credentials.c_str(), nullptr);
  if (s == NATS_OK && !settings_.m_tls_ca.empty()) {
    s = natsOptions_SetSecure(options, true);
    if (s == NATS_OK) s = natsOptions_LoadCATrustedCertificates(options, settings_.m_tls_ca.c_str());
  }
  return s;
}

void Engine::ReportNotYet() {
  std::lock_guard<std::mutex> lock(report_mutex_);
  if (!reported_) ReportLocked(EngineState::kDown, "not reachable yet");
}

void Engine::Report(EngineState state, const char* why) {
  std::lock_guard<std::mutex> lock(report_mutex_);
  ReportLocked(state, why);
}

// One line per change of state; the gauge follows every change.
void Engine::ReportLocked(EngineState state, const char* why) {
  const EngineState before = state_.exchange(state);
  metrics::SetClusterEngineUp(state == EngineState::kUp);
  const bool first = !reported_;
  reported_ = true;
  if (!first && before == state) return;
  const std::string urls = Joined(settings_.m_urls);
  if (state == EngineState::kUp) {
    ORVEX_LOG("warn: cluster: engine %s (%s) as %s: pairing across servers", why, urls.c_str(), instance_.c_str());
  } else {
    if (before == EngineState::kUp) metrics::CountClusterEngineLoss();
    ORVEX_LOG("warn: cluster: engine %s (%s): local pairs only, trying again", why, urls.c_str());
  }
}

void Engine::OnConnected(natsConnection*, void* closure) {
  static_cast<Engine*>(closure)->Report(EngineState::kUp, "connected");
}
void Engine::OnDisconnected(natsConnection*, void* closure) {
  static_cast<Engine*>(closure)->Report(EngineState::kDown, "connection lost");
}
void Engine::OnReconnected(natsConnection*, void* closure) {
  static_cast<Engine*>(closure)->Report(EngineState::kUp, "connected again");
}
void Engine::OnClosed(natsConnection*, void* closure) {
  static_cast<Engine*>(closure)->Report(EngineState::kDown, "connection closed");
}
natsSubscription* Engine::Subscribe(const std::string& subject, Receiver& receiver) {
  natsSubscription* subscription = nullptr;
  if (connection_ == nullptr) return nullptr;
  if (natsConnection_Subscribe(&subscription, connection_, subject.c_str(), &Engine::OnDelivered, &receiver) != NATS_OK)
    return nullptr;
  // Never dropped for a slow handler: the handlers only take a lock and queue.
  natsSubscription_SetPendingLimits(subscription, -1, -1);
  return subscription;
}

void Engine::Unsubscribe(natsSubscription* subscription) {
  if (subscription == nullptr) return;
  natsSubscription_Unsubscribe(subscription);
  natsSubscription_Destroy(subscription);
}

bool Engine::Publish(const std::string& subject, const std::string& reply, const std::vector<std::uint8_t>& data) {
  if (connection_ == nullptr) return false;
  const int length = static_cast<int>(data.size());
  if (reply.empty()) return natsConnection_Publish(connection_, subject.c_str(), data.data(), length) == NATS_OK;
  return natsConnection_PublishRequest(connection_, subject.c_str(), reply.c_str(), data.data(), length) == NATS_OK;
}

void Engine::OnDelivered(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  const S_Delivered delivered{natsMsg_GetSubject(msg), reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(msg)),
                              static_cast<std::size_t>(natsMsg_GetDataLength(msg)), natsMsg_IsNoResponders(msg)};
  static_cast<Receiver*>(closure)->OnMessage(delivered);
  natsMsg_Destroy(msg);
}

int64_t Engine::OnReconnectDelay(natsConnection*, int attempts, void*) { return ReconnectDelayMs(attempts); }

}  // namespace cluster
