// A listener for either server that records every callback in order, with
// what the callback could read of its connection; behaviours are switched on
// per test. The server tests read what the service would have seen from it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "net/server_listener.h"
#include "net/tcp_server.h"
#include "net/udp_server.h"
#include "support/device_client.h"

namespace servertest {

using namespace std::chrono_literals;
using testsupport::Bytes;

// Callbacks of one connection must never run at the same time: counts how
// many do, per connection, and keeps the most seen at once.
class OverlapWatch {
 public:
  // Inside a callback of `id` for as long as it lives.
  class Scope {
   public:
    Scope(OverlapWatch& watch, CONNID id) : watch_(watch), id_(id) { watch_.Enter(id_); }
    ~Scope() { watch_.Leave(id_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    OverlapWatch& watch_;
    CONNID id_;
  };

  void Enter(CONNID id) {
    std::lock_guard<std::mutex> lock(mu_);
    max_ = std::max(max_, ++active_[id]);
  }
  void Leave(CONNID id) {
    std::lock_guard<std::mutex> lock(mu_);
    active_[id]--;
  }
  int max() {
    std::lock_guard<std::mutex> lock(mu_);
    return max_;
  }

 private:
  std::mutex mu_;
  std::map<CONNID, int> active_;
  int max_ = 0;
};

enum class Ev { Accept, HandShake, Receive, Send, Close, Shutdown };

struct Event {
  Event(Ev kind, CONNID id, EnSocketOperation op = SO_OP_UNKNOWN, int err = 0)
      : kind(kind), id(id), op(op), err(err) {}
  Ev kind;
  CONNID id;
  EnSocketOperation op;
  int err;
  void* extra = nullptr;    // Close: the extra pointer read inside OnClose
  std::uint32_t count = 0;  // Accept, Close: GetConnectionCount inside the callback
  Bytes data;               // Receive, and Send where the server says what it sent
  int length = 0;           // Receive, Send
  USHORT port = 0;          // Accept: the peer's port
  std::thread::id thread;
};

// Each server's listener with every callback answering HR_IGNORE.
template <class Server>
struct ListenerOf;
template <>
struct ListenerOf<ITcpServer> {
  using type = CTcpServerListener;
};
template <>
struct ListenerOf<IUdpServer> {
  using type = CUdpServerListener;
};

template <class Server>
class Recorder : public ListenerOf<Server>::type {
 public:
  using ListenerOf<Server>::type::OnReceive;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  std::map<USHORT, CONNID> id_of_port;  // the peer's port, as OnAccept saw it
  std::set<CONNID> closed;
  int receive_after_close = 0;
  OverlapWatch overlap;

  std::atomic<EnHandleResult> prepare_result{HR_OK};
  std::atomic<EnHandleResult> accept_result{HR_OK};
  std::atomic<EnHandleResult> handshake_result{HR_OK};
  std::atomic<EnHandleResult> receive_result{HR_OK};
  std::atomic<int> receive_errno{0};
  std::atomic<bool> disconnect_in_receive{false};
  std::atomic<bool> echo{false};  // sends back whatever arrives
  std::atomic<int> receive_sleep_us{0};
  std::atomic<bool> record_sends{true};
  std::atomic<int> receive_buffer{0};  // SO_RCVBUF set in OnPrepareListen, when not 0
  std::atomic<int> prepare_calls{0};
  std::atomic<int> bound_port_in_prepare{0};
  // Runs inside OnReceive (set before the data that should meet it is sent).
  std::function<void(Server*, CONNID)> receive_hook;

  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, timeout, [&] { return pred(); });
  }
  std::size_t Count(Ev kind) {
    std::lock_guard<std::mutex> lock(mu);
    return CountLocked(kind);
  }
  std::size_t CountLocked(Ev kind) const {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.kind == kind; }));
  }
  // The callbacks of one connection but its sends, in order.
  std::vector<Event> Of(CONNID id) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<Event> out;
    for (const auto& e : events)
      if (e.id == id && e.kind != Ev::Send) out.push_back(e);
    return out;
  }
  CONNID IdOfPort(USHORT port) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = id_of_port.find(port);
    return it == id_of_port.end() ? 0 : it->second;
  }
  // The id of the first connection accepted from `port` at event `from` or
  // later, or 0. mu held.
  CONNID AcceptedSinceLocked(std::size_t from, USHORT port) const {
    for (std::size_t i = from; i < events.size(); ++i)
      if (events[i].kind == Ev::Accept && events[i].port == port) return events[i].id;
    return 0;
  }
  std::size_t EventCount() {
    std::lock_guard<std::mutex> lock(mu);
    return events.size();
  }
  // All bytes delivered to one connection, in order.
  Bytes ReceivedBy(CONNID id) {
    std::lock_guard<std::mutex> lock(mu);
    Bytes all;
    for (const auto& e : events)
      if (e.kind == Ev::Receive && e.id == id) all.insert(all.end(), e.data.begin(), e.data.end());
    return all;
  }
  // The largest slice one OnReceive was given.
  int MaxSlice() {
    std::lock_guard<std::mutex> lock(mu);
    int most = 0;
    for (const auto& e : events)
      if (e.kind == Ev::Receive) most = std::max(most, e.length);
    return most;
  }

  EnHandleResult OnPrepareListen(Server*, SOCKET s) override {
    prepare_calls++;
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    bound_port_in_prepare = ntohs(a.sin_port);
    if (int size = receive_buffer.load()) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    return prepare_result.load();
  }

  EnHandleResult OnAccept(Server* s, CONNID id, UINT_PTR client) override {
    overlap.Enter(id);
    const auto* from = reinterpret_cast<const sockaddr_in*>(client);
    void* extra = reinterpret_cast<void*>(1);
    EXPECT_TRUE(s->GetConnectionExtra(id, &extra));
    EXPECT_EQ(extra, nullptr) << "extra is null at accept";
    EXPECT_TRUE(s->SetConnectionExtra(id, reinterpret_cast<void*>(id * 2 + 1)));
    Event e{Ev::Accept, id};
    e.count = s->GetConnectionCount();
    e.port = ntohs(from->sin_port);
    {
      std::lock_guard<std::mutex> lock(mu);
      id_of_port[ntohs(from->sin_port)] = id;
    }
    Record(std::move(e));
    overlap.Leave(id);
    return accept_result.load();
  }

  EnHandleResult OnHandShake(Server*, CONNID id) override {
    Record(Event{Ev::HandShake, id});
    return handshake_result.load();
  }

  EnHandleResult OnReceive(Server* s, CONNID id, const BYTE* data, int len) override {
    overlap.Enter(id);
    if (int us = receive_sleep_us.load()) std::this_thread::sleep_for(std::chrono::microseconds(us));
    Event e{Ev::Receive, id};
    e.data.assign(data, data + len);
    e.length = len;
    Record(std::move(e));
    if (receive_hook) receive_hook(s, id);
    if (echo.load()) s->Send(id, data, len);
    if (disconnect_in_receive.load()) {
      EXPECT_TRUE(s->Disconnect(id));
      EXPECT_FALSE(s->IsConnected(id));
    }
    overlap.Leave(id);
    errno = receive_errno.load();
    return receive_result.load();
  }

  // TCP reports bytes that left a queue without them (data is null).
  EnHandleResult OnSend(Server*, CONNID id, const BYTE* data, int len) override {
    if (!record_sends.load()) return HR_OK;
    Event e{Ev::Send, id};
    if (data != nullptr) e.data.assign(data, data + len);
    e.length = len;
    Record(std::move(e));
    return HR_OK;
  }

  EnHandleResult OnClose(Server* s, CONNID id, EnSocketOperation op, int err) override {
    overlap.Enter(id);
    Event e{Ev::Close, id, op, err};
    EXPECT_TRUE(s->GetConnectionExtra(id, &e.extra));
    e.count = s->GetConnectionCount();
    {
      std::lock_guard<std::mutex> lock(mu);
      closed.insert(id);
    }
    Record(std::move(e));
    overlap.Leave(id);
    return HR_OK;
  }

  EnHandleResult OnShutdown(Server*) override {
    Record(Event{Ev::Shutdown, 0});
    return HR_OK;
  }

 private:
  void Record(Event e) {
    e.thread = std::this_thread::get_id();
    {
      std::lock_guard<std::mutex> lock(mu);
      if (e.kind == Ev::Receive && closed.count(e.id) != 0) receive_after_close++;
      events.push_back(std::move(e));
    }
    cv.notify_all();
  }
};

}  // namespace servertest
