// A NATS engine (Debian's nats-server) as a child process of the test, on a
// free loopback port, with its monitoring port for looking at connections.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "support/support.h"

namespace testsupport {

class NatsProcess {
 public:
  NatsProcess();
  ~NatsProcess();  // kills the engine if it still runs
  NatsProcess(const NatsProcess&) = delete;
  NatsProcess& operator=(const NatsProcess&) = delete;

  // Whether nats-server is installed here.
  static bool Available();

  // Starts on the ports chosen at construction (again after Kill) and waits
  // until it accepts clients. False when it did not within `timeout`.
  bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // SIGKILL, then waits for it.
  void Kill();
  bool Running();

  std::uint16_t port() const { return port_; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  // Client connections the engine holds now (its monitoring endpoint), or -1.
  int ClientCount();
  // Subscriptions the engine holds now, or -1.
  int SubscriptionCount();

 private:
  long Monitor(const std::string& path, const std::string& field);

  TempDir dir_;
  std::uint16_t port_;
  std::uint16_t monitor_port_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
