/*
 * Wraps libnats for tests: it turns a ClientSetup into library options, connects, and then
 * subscribes, publishes and reads messages synchronously. Connect() does the real work and reports
 * status, error text and reached URL, while Client() keeps just the connection. Handles are
 * returned as Owned pointers, so they are released on early returns too. Failures come back as a
 * status, null or an empty string, and the network waits have time limits.
 */
#include "nats_client.h"

#include <sstream>
#include <vector>

namespace enginetest {
namespace {

using namespace std::chrono_literals;

// natsOptions_SetURL takes one URL only: a list goes through SetServers, as in the service.
natsStatus SetServers(natsOptions* options, const std::string& servers) {
  std::vector<std::string> urls;
  std::stringstream list(servers);
  for (std::string url; std::getline(list, url, ',');) urls.push_back(url);
  std::vector<const char*> pointers;
  // Pointers are taken only after urls is complete, since a growing vector may move its strings
  // and leave earlier pointers dangling.
  for (const auto& url : urls) pointers.push_back(url.c_str());
  return natsOptions_SetServers(options, pointers.data(), static_cast<int>(pointers.size()));
}

// Each step runs only if the ones before it succeeded, so the first failing status is returned.
natsStatus Configure(natsOptions* options, const ClientSetup& setup) {
  natsStatus s = SetServers(options, setup.servers);
  if (s == NATS_OK) s = natsOptions_SetTimeout(options, 2000);
  // A lost connection stays lost instead of being quietly restored during a test.
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(options, false);
  // Without a user name the password is ignored.
  if (s == NATS_OK && !setup.user.empty())
    s = natsOptions_SetUserInfo(options, setup.user.c_str(), setup.password.c_str());
  if (s == NATS_OK && !setup.ca_file.empty()) s = natsOptions_SetSecure(options, true);
  if (s == NATS_OK && !setup.ca_file.empty()) s = natsOptions_LoadCATrustedCertificates(options, setup.ca_file.c_str());
  return s;
}

std::string LastError() {
  // The library may have no text to give, and a std::string must not be built from null.
  const char* text = nats_GetLastError(nullptr);
  return text ? text : "";
}

std::string ConnectedUrl(natsConnection* connection) {
  char url[256] = {};
  return natsConnection_GetConnectedUrl(connection, url, sizeof(url)) == NATS_OK ? url : "";
}

}  // namespace

Attempt Connect(const ClientSetup& setup) {
  Attempt attempt;
  natsOptions* options = nullptr;
  attempt.status = natsOptions_Create(&options);
  // Takes ownership before anything else can fail, so the options are destroyed on every path.
  Owned<natsOptions> owned(options);
  if (attempt.status == NATS_OK) attempt.status = Configure(options, setup);
  natsConnection* connection = nullptr;
  if (attempt.status == NATS_OK) attempt.status = natsConnection_Connect(&connection, options);
  attempt.connection.reset(connection);
  // The text is fetched before any further library call could replace it.
  attempt.error = attempt.status == NATS_OK ? "" : LastError();
  attempt.url = connection ? ConnectedUrl(connection) : "";
  return attempt;
}

ClientSetup At(const std::string& url) { return {.servers = url, .ca_file = {}, .user = {}, .password = {}}; }

// Drops the status and error text; use Connect() when the reason for a failure matters.
Owned<natsConnection> Client(const ClientSetup& setup) { return std::move(Connect(setup).connection); }

Owned<natsSubscription> Subscribe(natsConnection* connection, const char* subject) {
  natsSubscription* subscription = nullptr;
  if (natsConnection_SubscribeSync(&subscription, connection, subject) != NATS_OK) return nullptr;
  // Owned before the flush, so a failed flush also destroys the subscription.
  Owned<natsSubscription> owned(subscription);
  if (natsConnection_FlushTimeout(connection, 2000) != NATS_OK) return nullptr;
  return owned;
}

natsStatus Publish(natsConnection* connection, const char* subject, const std::string& payload) {
  const natsStatus s = natsConnection_Publish(connection, subject, payload.data(), static_cast<int>(payload.size()));
  // Publishing may only buffer the message; the flush sends it and waits up to two seconds for the
  // server's reply.
  return s == NATS_OK ? natsConnection_FlushTimeout(connection, 2000) : s;
}

Owned<natsMsg> NextMessage(natsSubscription* subscription, int timeout_ms) {
  natsMsg* message = nullptr;
  if (natsSubscription_NextMsg(&message, subscription, timeout_ms) != NATS_OK) return nullptr;
  return Owned<natsMsg>(message);
}

std::string PayloadOf(natsMsg* message) {
  // The length comes from the message, so payloads holding zero bytes stay whole.
  return std::string(natsMsg_GetData(message), static_cast<std::size_t>(natsMsg_GetDataLength(message)));
}

std::string Next(natsSubscription* subscription) {
  Owned<natsMsg> message = NextMessage(subscription);
  return message ? std::string(natsMsg_GetSubject(message.get())) + " " + PayloadOf(message.get()) : "";
}

bool WaitInterest(testsupport::NatsProcess& at, const std::string& subject) {
  return testsupport::WaitUntil([&] { return at.InterestIn(subject) > 0; }, 5s);
}

}  // namespace enginetest
