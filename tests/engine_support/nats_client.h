// libnats clients for the engine support's own tests, connected the way the
// service connects: owned handles, connection attempts, and the few calls
// the tests make, each bounded in time.
#pragma once

#include <nats/nats.h>

#include <memory>
#include <string>

#include "support/nats_process.h"

namespace enginetest {

struct NatsDeleter {
  void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
  void operator()(natsConnection* c) const { natsConnection_Destroy(c); }
  void operator()(natsSubscription* s) const { natsSubscription_Destroy(s); }
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};
template <typename T>
using Owned = std::unique_ptr<T, NatsDeleter>;

// How a test client reaches the engine.
struct ClientSetup {
  std::string servers;  // one URL, or several joined with ","
  std::string ca_file;  // when set: TLS, trusting this CA
  std::string user;
  std::string password;
};

// A connection and the server it reached, or the status and text that refused it.
struct Attempt {
  natsStatus status = NATS_ERR;
  std::string error;
  Owned<natsConnection> connection;
  std::string url;
};

Attempt Connect(const ClientSetup& setup);
ClientSetup At(const std::string& url);
Owned<natsConnection> Client(const ClientSetup& setup);

// A subscription the engine has confirmed (the flush), or null.
Owned<natsSubscription> Subscribe(natsConnection* connection, const char* subject);
// Publishes and flushes.
natsStatus Publish(natsConnection* connection, const char* subject, const std::string& payload);
// The next message, or null when none came within `timeout_ms`.
Owned<natsMsg> NextMessage(natsSubscription* subscription, int timeout_ms = 2000);
// "subject payload" of the next message, or "" when none came in time.
std::string Next(natsSubscription* subscription);
std::string PayloadOf(natsMsg* message);

// A subscriber's interest reaches the other nodes after its flush (and the
// delay of a distant route); until then they drop what is published to it.
// Waits until node `at` knows of a subscription to `subject`: give each
// crossing a subject of its own, or a subscriber that has gone but whose
// interest still lingers there passes for the new one.
bool WaitInterest(testsupport::NatsProcess& at, const std::string& subject);

}  // namespace enginetest
