// The connection to the NATS engine that joins the servers of a cluster.
// Never blocks the service on the engine: a thread of its own connects, and
// after a loss connects anew with back-off, while the service serves local
// pairs alone. Each connection is an epoch of its own (numbered from 1): what
// was on its way when one ended may be lost, so nothing of it is carried into
// the next (pairs end, subscriptions are made anew). Each change of state
// writes one "warn:" line and sets the engine gauge; a connection that cannot
// be made says why, once for each reason.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "directory/directory.h"
#include "protocol/device_record.h"

namespace cluster {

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
  // A subscription that outlives connections: made again on each new one.
  struct Subscription {
    std::string subject;
    Receiver* receiver;
    natsSubscription* handle = nullptr;
  };
  // Called on the engine's own thread, never with a lock of ours held: the
  // link is up at a new epoch, or the epoch's link is lost.
  using OnUp = std::function<void(std::uint64_t epoch)>;
  using OnLost = std::function<void()>;

  explicit Engine(const S_ClusterSettings& settings);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Before Start.
  void SetHandlers(OnUp on_up, OnLost on_lost);
  // Checks the settings with the client library and starts connecting. False
  // (with a log line and a line on standard error) only when they cannot be
  // used, e.g. a password file it cannot read.
  bool Start();

  // This process's name on the engine: the configured name, a dot and a
  // random part, so that a server restarted under the same name is another instance.
  const std::string& instance() const { return instance_; }
  const std::string& name() const { return settings_.m_name; }
  bool Up() const { return up_.load(); }
  std::uint64_t epoch() const { return epoch_.load(); }
  // Whether the engine has more than one node (configured or learnt from it):
  // interest then takes a while to reach all of them.
  bool MultiNode() const { return multi_node_.load(); }
  // When the current connection was made (monotonic ms): every subscription
  // is made anew then.
  std::int64_t connected_ms() const { return connected_ms_.load(); }

  // Null never; the receiver must outlive the subscription.
  Subscription* Subscribe(const std::string& subject, Receiver& receiver);
  void Unsubscribe(Subscription* subscription);
  // `reply` may be empty. False when the link is down or the engine did not
  // take the message within the write deadline.
  bool Publish(const std::string& subject, const std::string& reply, const std::vector<std::uint8_t>& data);

 private:
  natsStatus Configure(natsOptions* options);
  natsStatus ConfigureLink(natsOptions* options);
  natsStatus ConfigureSecurity(natsOptions* options);
  void Run();
  bool Connect();
  void Serve();
  void Drop();
  void SubscribeAll();
  natsStatus SubscribeOne(Subscription& subscription);
  void LearnNodes();
  // One line for each reason a connection cannot be made or was lost.
  void SayWhy(const char* what, const std::string& why);
  void SetUp(bool up, const char* what, const std::string& why);
  static void OnClosed(natsConnection* nc, void* closure);
  // What the engine refuses or the library drops after the fact (a
  // permission the engine's users do not give, a slow consumer): said, bounded.
  static void OnAsyncError(natsConnection* nc, natsSubscription* sub, natsStatus status, void* closure);
  static void OnDelivered(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* closure);

  const S_ClusterSettings settings_;
  const std::string instance_;
  natsOptions* options_ = nullptr;
  std::string password_;
  OnUp on_up_;
  OnLost on_lost_;
  std::atomic<bool> up_{false};
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> multi_node_{false};
  std::atomic<std::int64_t> connected_ms_{0};
  bool reported_ = false;   // the engine thread's own
  S_LogBudget async_log_{};  // the library's callback thread's own
  std::string last_why_;    // the engine thread's own
  // Guards the connection (the worker publishes, the engine thread replaces
  // it), the subscriptions and the nodes learnt.
  std::mutex mutex_;
  std::condition_variable closed_signal_;
  natsConnection* connection_ = nullptr;
  std::list<Subscription> subscriptions_;
  std::vector<std::string> learnt_;
};

}  // namespace cluster
