// The service's word to systemd, by the notify protocol (one datagram per
// message to the socket $NOTIFY_SOCKET names): READY=1 once both servers
// listen, RELOADING=1 and READY=1 around a reload, STOPPING=1 when the
// service begins a stop of its own, and WATCHDOG=1 every third of
// $WATCHDOG_USEC while no server thread is stuck in one turn. Without
// NOTIFY_SOCKET every call does nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

class SystemdNotify {
 public:
  // A server thread in one turn for longer than this is taken for stuck.
  static constexpr std::int64_t kStuckMs = 10000;

  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID.
  SystemdNotify();

  bool enabled() const { return !socket_path_.empty(); }
  void Ready() { Send("READY=1"); }
  void Stopping() { Send("STOPPING=1"); }
  // RELOADING=1 with the monotonic time systemd asks to go with it.
  void Reloading();
  // Pings the watchdog on a thread of its own for as long as the process
  // runs, each time `oldest_turn_ms()` (the longest a server thread has been
  // in its current turn) is below kStuckMs. Nothing without WATCHDOG_USEC.
  void StartWatchdog(std::function<std::int64_t()> oldest_turn_ms);

  // One message; false when it could not be sent (or notification is off).
  bool Send(const std::string& message);

 private:
  void Watch(std::function<std::int64_t()> oldest_turn_ms);

  std::string socket_path_;  // "@..." for the abstract namespace
  std::int64_t watchdog_usec_ = 0;
};
