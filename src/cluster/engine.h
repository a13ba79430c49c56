// The connection to the NATS engine that joins the servers of a cluster.
// Never blocks the service on the engine: an engine that cannot be reached at
// start or goes away later is tried again with back-off in the client
// library's own threads, while the service serves local pairs alone. Each
// change of state writes one "warn:" line and sets the engine gauge.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "directory/directory.h"

namespace cluster {

enum class EngineState { kDown = 0, kUp = 1 };

// One message as the engine delivered it; valid during the call only.
struct S_Delivered {
  const char* subject;
  const std::uint8_t* data;
  std::size_t length;
  bool no_responders;  // the engine's answer to a request nobody listens to
};

// Whoever takes a subscription's messages. Called on the engine's one
// delivery thread, in the order the messages arrived.
class Receiver {
 public:
  virtual void OnMessage(const S_Delivered& message) = 0;

 protected:
  ~Receiver() = default;
};

class Engine {
 public:
  explicit Engine(const S_ClusterSettings& settings);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts connecting. False (with a log line and a line on standard error)
  // only when the client library refuses the settings, e.g. a credentials
  // file it cannot read.
  bool Start();

  // This process's token in subjects: the configured name and a random part,
  // so that a server restarted under the same name is another instance.
  const std::string& instance() const { return instance_; }
  const std::string& name() const { return settings_.m_name; }
  bool Up() const { return state_.load() == EngineState::kUp; }
  // Null before Start; valid for the life of the process after it.
  natsConnection* connection() const { return connection_; }

  // Null when the engine refuses (it is never reached before Start). The
  // receiver must outlive the subscription.
  natsSubscription* Subscribe(const std::string& subject, Receiver& receiver);
  void Unsubscribe(natsSubscription* subscription);
  // `reply` may be empty. False when the message cannot be queued.
  bool Publish(const std::string& subject, const std::string& reply, const std::vector<std::uint8_t>& data);

 private:
  natsStatus Configure(natsOptions* options);
  natsStatus ConfigureReconnect(natsOptions* options);
  natsStatus ConfigureSecurity(natsOptions* options);
  void Report(EngineState state, const char* why);
  // The first attempt failed: said only if the library has not connected since.
  void ReportNotYet();
  void ReportLocked(EngineState state, const char* why);
  static void OnConnected(natsConnection* nc, void* closure);
  static void OnDisconnected(natsConnection* nc, void* closure);
  static void OnReconnected(natsConnection* nc, void* closure);
  static void OnClosed(natsConnection* nc, void* closure);
  static void OnDelivered(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* closure);
  static int64_t OnReconnectDelay(natsConnection* nc, int attempts, void* closure);

  const S_ClusterSettings settings_;
  const std::string instance_;
  natsConnection* connection_ = nullptr;
  // The library's threads and Start report changes: one at a time, so the
  // gauge and the lines follow the true order.
  std::mutex report_mutex_;
  std::atomic<EngineState> state_{EngineState::kDown};
  bool reported_ = false;  // the first state is always written; under report_mutex_
};

}  // namespace cluster
