#include "support/delay_line.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>
#include <unordered_map>
#include <vector>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = std::size_t{256} << 10;
// Reads of one side per wake-up, so that one busy connection cannot hold the others.
constexpr int kReadsPerWake = 16;
constexpr int kMaxIov = 64;
// How long a reset waits for the bytes before it to leave the socket: a
// reset throws away what the kernel has not sent yet.
constexpr auto kResetGrace = std::chrono::seconds(1);
constexpr auto kResetPoll = std::chrono::milliseconds(1);

// epoll keys below kFirstPipe; a pipe's sides are (id << 1 | side).
constexpr std::uint64_t kListenerKey = 0, kTimerKey = 1, kWakeKey = 2, kFirstPipe = 2;

enum class End { kNone, kClose, kReset };

struct Chunk {
  std::string bytes;
  std::size_t sent = 0;
  Clock::time_point due;
};

// One direction of a forwarded connection: what was read from one side and
// waits to go to the other.
struct Flow {
  std::deque<Chunk> queue;
  std::size_t waiting = 0;  // bytes read and not yet written
  End end = End::kNone;     // how the reading side ended: passed on after the queue
  Clock::time_point end_due;
  bool passed = false;  // nothing more goes this way: the end went on, or the writing side is gone
  std::unique_ptr<DelayLine::Editor> editor;
};

struct Side {
  int fd = -1;
  bool connected = true;  // false while the connect to the target is under way
  bool readable = false;
  bool writable = true;
  bool gone = false;           // reset or refused: nothing more is read from it or written to it
  std::uint32_t interest = 0;  // what epoll watches for; 0: not registered
};

// A forwarded connection: side 0 the client, side 1 the target. Flow i reads
// side i and writes side 1 - i.
struct Pipe {
  Side side[2];
  Flow flow[2];
};

int Other(int side) { return 1 - side; }

void NoDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int Listen() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr = LoopbackAddress(0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 128) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t length = sizeof(addr);
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return 0;
  return ntohs(addr.sin_port);
}

// Bytes written to `fd` that the kernel has not sent yet.
int Unsent(int fd) {
  int unsent = 0;
  return ioctl(fd, SIOCOUTQ, &unsent) == 0 ? unsent : 0;
}

// Closing `fd` then sends a reset rather than a close.
void ResetOnClose(int fd) {
  const linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
}

bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace

class DelayLine::Loop {
 public:
  Loop(std::uint16_t target_port, std::chrono::milliseconds delay, std::size_t bound, EditorFactory editors);
  ~Loop();
  bool ok() const { return listener_ >= 0 && thread_.joinable(); }
  std::uint16_t port() const { return port_; }
  std::chrono::milliseconds delay() const { return delay_; }
  int open_connections() const { return open_.load(); }

 private:
  void Run();
  void Dispatch(const epoll_event& event);
  void OnSide(Pipe& pipe, int side, std::uint32_t events);
  void Accept();
  void Open(int client);
  int ConnectTarget(Side& target);
  void PumpAll();
  bool Pump(Pipe& pipe);
  bool ReadOnce(Pipe& pipe, int side);
  void Queue(Flow& flow, std::string_view in);
  void EndReading(Pipe& pipe, int side, End end);
  void Drain(Pipe& pipe, int side);
  void Reset(Pipe& pipe, int side);
  void Write(Pipe& pipe, int side);
  void Sent(Flow& flow, std::size_t n);
  void PassEnd(Pipe& pipe, int side);
  bool Over(const Pipe& pipe) const;
  void Close(Pipe& pipe);
  void Watch(Pipe& pipe, std::uint64_t id, int side);
  std::uint32_t Wanted(const Pipe& pipe, int side) const;
  void ArmTimer();
  Clock::time_point NextDue(const Pipe& pipe) const;
  bool Register(int fd, std::uint64_t key, std::uint32_t events);

  const std::uint16_t target_port_;
  const std::chrono::milliseconds delay_;
  const std::size_t bound_;
  const EditorFactory editors_;
  int epoll_ = -1, listener_ = -1, timer_ = -1, wake_ = -1;
  std::uint16_t port_ = 0;
  std::unordered_map<std::uint64_t, std::unique_ptr<Pipe>> pipes_;
  std::uint64_t next_id_ = kFirstPipe;
  std::vector<char> scratch_ = std::vector<char>(kReadSize);
  bool stop_ = false;
  std::atomic<int> open_{0};
  std::thread thread_;
};

DelayLine::Loop::Loop(std::uint16_t target_port, std::chrono::milliseconds delay, std::size_t bound,
                      EditorFactory editors)
    : target_port_(target_port), delay_(delay), bound_(std::max<std::size_t>(bound, 1)), editors_(std::move(editors)) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  listener_ = Listen();
  port_ = LocalPort(listener_);
  if (epoll_ < 0 || timer_ < 0 || wake_ < 0 || listener_ < 0 || !Register(listener_, kListenerKey, EPOLLIN) ||
      !Register(timer_, kTimerKey, EPOLLIN) || !Register(wake_, kWakeKey, EPOLLIN))
    return;
  thread_ = std::thread([this] { Run(); });
}

DelayLine::Loop::~Loop() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof(one));
    thread_.join();
  }
  for (auto& [id, pipe] : pipes_) Close(*pipe);
  for (int fd : {listener_, timer_, wake_, epoll_})
    if (fd >= 0) close(fd);
}

bool DelayLine::Loop::Register(int fd, std::uint64_t key, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = key;
  return epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0;
}

void DelayLine::Loop::Run() {
  epoll_event events[64];
  while (!stop_) {
    const int n = epoll_wait(epoll_, events, 64, -1);
    for (int i = 0; i < n; ++i) Dispatch(events[i]);
    PumpAll();
    ArmTimer();
  }
}

void DelayLine::Loop::Dispatch(const epoll_event& event) {
  const std::uint64_t key = event.data.u64;
  if (key == kWakeKey) stop_ = true;
  if (key == kListenerKey) Accept();
  if (key == kTimerKey) {
    std::uint64_t expirations = 0;
    [[maybe_unused]] const ssize_t n = read(timer_, &expirations, sizeof(expirations));
  }
  if (key < kFirstPipe << 1) return;
  const auto it = pipes_.find(key >> 1);
  if (it != pipes_.end()) OnSide(*it->second, static_cast<int>(key & 1), event.events);
}

// A connect that is over, whichever way, is taken for done: the reads tell
// how it went (a refusal as an error, a target that wrote and reset at once
// as its bytes, then the reset). Asking SO_ERROR instead would clear the
// error and lose those bytes.
void DelayLine::Loop::OnSide(Pipe& pipe, int side, std::uint32_t events) {
  Side& s = pipe.side[side];
  if (s.gone) return;
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) s.readable = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) s.writable = s.connected = s.readable = true;
}

void DelayLine::Loop::Accept() {
  for (int i = 0; i < 64; ++i) {
    const int client = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) return;
    Open(client);
  }
}

void DelayLine::Loop::Open(int client) {
  ++open_;  // before the target can see it
  auto pipe = std::make_unique<Pipe>();
  pipe->side[0].fd = client;
  NoDelay(client);
  for (int side : {0, 1})
    if (editors_) pipe->flow[side].editor = editors_(side == 0 ? Way::kToTarget : Way::kToClient);
  const int error = ConnectTarget(pipe->side[1]);
  const std::uint64_t id = next_id_++;
  Pipe& opened = *pipe;
  pipes_.emplace(id, std::move(pipe));
  if (error != 0) Reset(opened, 1);
}

// 0, or the errno of a connect that failed at once.
int DelayLine::Loop::ConnectTarget(Side& target) {
  target.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (target.fd < 0) return errno;
  NoDelay(target.fd);
  const sockaddr_in addr = LoopbackAddress(target_port_);
  if (connect(target.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return 0;
  target.connected = false;
  target.writable = false;
  return errno == EINPROGRESS ? 0 : errno;
}

void DelayLine::Loop::PumpAll() {
  for (auto it = pipes_.begin(); it != pipes_.end();) {
    if (Pump(*it->second)) {
      Watch(*it->second, it->first, 0);
      Watch(*it->second, it->first, 1);
      ++it;
      continue;
    }
    Close(*it->second);
    it = pipes_.erase(it);
    --open_;
  }
}

// Moves what it can both ways; false once the connection is over.
bool DelayLine::Loop::Pump(Pipe& pipe) {
  for (int side : {0, 1}) {
    for (int i = 0; i < kReadsPerWake && ReadOnce(pipe, side); ++i) Write(pipe, side);
    Write(pipe, side);
    PassEnd(pipe, side);
  }
  return !Over(pipe);
}

// One read of `side` into its flow, when it may; whether it read bytes.
bool DelayLine::Loop::ReadOnce(Pipe& pipe, int side) {
  Side& s = pipe.side[side];
  Flow& flow = pipe.flow[side];
  if (flow.end != End::kNone || !s.readable || !s.connected || flow.waiting >= bound_) return false;
  const ssize_t n = read(s.fd, scratch_.data(), std::min(scratch_.size(), bound_ - flow.waiting));
  if (n > 0) Queue(flow, std::string_view(scratch_.data(), static_cast<std::size_t>(n)));
  if (n == 0) EndReading(pipe, side, End::kClose);
  if (n < 0 && WouldBlock()) s.readable = false;
  if (n < 0 && !WouldBlock() && errno != EINTR) Reset(pipe, side);
  return n > 0;
}

void DelayLine::Loop::Queue(Flow& flow, std::string_view in) {
  std::string out;
  if (flow.editor)
    flow.editor->Take(in, out);
  else
    out.assign(in);
  if (out.empty()) return;
  flow.waiting += out.size();
  flow.queue.push_back({std::move(out), 0, Clock::now() + delay_});
}

void DelayLine::Loop::Drain(Pipe& pipe, int side) {
  Flow& flow = pipe.flow[side];
  ssize_t n = 1;
  while (n > 0 && flow.end == End::kNone && pipe.side[side].connected && flow.waiting < bound_) {
    n = read(pipe.side[side].fd, scratch_.data(), std::min(scratch_.size(), bound_ - flow.waiting));
    if (n > 0) Queue(flow, std::string_view(scratch_.data(), static_cast<std::size_t>(n)));
  }
}

void DelayLine::Loop::EndReading(Pipe& pipe, int side, End end) {
  Flow& flow = pipe.flow[side];
  if (flow.editor && end == End::kClose) {
    std::string held;
    flow.editor->End(held);
    flow.editor.reset();
    Queue(flow, held);
  }
  flow.end = end;
  flow.end_due = Clock::now() + delay_;
  flow.passed = false;
}

// `side` is gone: what it sent before goes on, then a reset; nothing more can
// reach it. A failed write can be the first to hear of the reset, with bytes
// the side sent before it still to be read.
void DelayLine::Loop::Reset(Pipe& pipe, int side) {
  if (pipe.side[side].gone) return;
  pipe.side[side].gone = true;
  Drain(pipe, side);
  EndReading(pipe, side, End::kReset);
  Flow& toward = pipe.flow[Other(side)];
  toward.queue.clear();
  toward.waiting = 0;
  if (toward.end == End::kNone) toward.end = End::kReset;
  toward.passed = true;
  pipe.side[side].readable = pipe.side[side].writable = false;
}

// Writes the bytes of flow `side` that are due, to the other side.
void DelayLine::Loop::Write(Pipe& pipe, int side) {
  Flow& flow = pipe.flow[side];
  Side& to = pipe.side[Other(side)];
  while (!flow.passed && to.connected && to.writable && !flow.queue.empty()) {
    const Clock::time_point now = Clock::now();
    iovec iov[kMaxIov];
    int count = 0;
    for (auto it = flow.queue.begin(); it != flow.queue.end() && count < kMaxIov && it->due <= now; ++it, ++count)
      iov[count] = {it->bytes.data() + it->sent, it->bytes.size() - it->sent};
    if (count == 0) return;
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = sendmsg(to.fd, &message, MSG_NOSIGNAL);
    if (n >= 0) Sent(flow, static_cast<std::size_t>(n));
    if (n < 0 && WouldBlock()) to.writable = false;
    if (n < 0 && !WouldBlock() && errno != EINTR) return Reset(pipe, Other(side));
  }
}

void DelayLine::Loop::Sent(Flow& flow, std::size_t n) {
  flow.waiting -= n;
  while (n > 0) {
    Chunk& front = flow.queue.front();
    const std::size_t taken = std::min(n, front.bytes.size() - front.sent);
    front.sent += taken;
    n -= taken;
    if (front.sent == front.bytes.size()) flow.queue.pop_front();
  }
}

// Once the bytes before it are out: a close as a FIN, a reset as a reset.
void DelayLine::Loop::PassEnd(Pipe& pipe, int side) {
  Flow& flow = pipe.flow[side];
  const int to = pipe.side[Other(side)].fd;
  const Clock::time_point now = Clock::now();
  if (flow.end == End::kNone || flow.passed || !flow.queue.empty() || !pipe.side[Other(side)].connected ||
      flow.end_due > now)
    return;
  if (flow.end == End::kReset && Unsent(to) > 0 && now < flow.end_due + kResetGrace) return;
  if (flow.end == End::kClose) shutdown(to, SHUT_WR);
  if (flow.end == End::kReset) ResetOnClose(to);
  flow.passed = true;
}

bool DelayLine::Loop::Over(const Pipe& pipe) const { return pipe.flow[0].passed && pipe.flow[1].passed; }

void DelayLine::Loop::Close(Pipe& pipe) {
  for (Side& side : pipe.side) {
    if (side.fd >= 0) close(side.fd);
    side.fd = -1;
  }
}

std::uint32_t DelayLine::Loop::Wanted(const Pipe& pipe, int side) const {
  const Side& s = pipe.side[side];
  const Flow& reading = pipe.flow[side];
  const Flow& writing = pipe.flow[Other(side)];
  if (s.gone) return 0;
  if (!s.connected) return EPOLLOUT;
  std::uint32_t wanted = 0;
  if (reading.end == End::kNone && reading.waiting < bound_) wanted |= EPOLLIN;
  if (!s.writable && !writing.passed && !writing.queue.empty()) wanted |= EPOLLOUT;
  return wanted;
}

// Keeps epoll's interest in `side` to what is wanted: a side with nothing to
// wait for is not registered, or its hang-up would wake the loop without end.
void DelayLine::Loop::Watch(Pipe& pipe, std::uint64_t id, int side) {
  Side& s = pipe.side[side];
  const std::uint32_t wanted = Wanted(pipe, side);
  if (wanted == s.interest) return;
  epoll_event event{};
  event.events = wanted;
  event.data.u64 = id << 1 | static_cast<std::uint64_t>(side);
  const int op = wanted == 0 ? EPOLL_CTL_DEL : s.interest == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  epoll_ctl(epoll_, op, s.fd, &event);
  s.interest = wanted;
}

// When the next bytes or end of a pipe fall due; max() when none waits for time.
Clock::time_point DelayLine::Loop::NextDue(const Pipe& pipe) const {
  Clock::time_point next = Clock::time_point::max();
  for (int side : {0, 1}) {
    const Flow& flow = pipe.flow[side];
    const Side& to = pipe.side[Other(side)];
    if (flow.passed || !to.connected) continue;
    if (!flow.queue.empty() && to.writable) next = std::min(next, flow.queue.front().due);
    if (flow.queue.empty() && flow.end != End::kNone)
      next = std::min(next, std::max(flow.end_due, flow.end == End::kReset ? Clock::now() + kResetPoll : flow.end_due));
  }
  return next;
}

void DelayLine::Loop::ArmTimer() {
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [id, pipe] : pipes_) next = std::min(next, NextDue(*pipe));
  itimerspec when{};  // all zero: disarmed
  if (next != Clock::time_point::max()) {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count();
    when.it_value.tv_sec = since / 1000000000;
    when.it_value.tv_nsec = since % 1000000000;
  }
  timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr);
}

DelayLine::DelayLine(std::uint16_t target_port, std::chrono::milliseconds delay, std::size_t bound,
                     EditorFactory editors)
    : loop_(std::make_unique<Loop>(target_port, delay, bound, std::move(editors))) {}

DelayLine::~DelayLine() = default;

bool DelayLine::ok() const { return loop_->ok(); }
std::uint16_t DelayLine::port() const { return loop_->port(); }
std::chrono::milliseconds DelayLine::delay() const { return loop_->delay(); }
int DelayLine::open_connections() const { return loop_->open_connections(); }

}  // namespace testsupport
