/*
 * Answers plain HTTP on one listening socket, with a single poll loop that serves all connections
 * without blocking on any of them. Listen must succeed before Serve runs; Serve then holds its
 * thread until Stop wakes it through the eventfd. Each connection collects a request head in Read,
 * gets its answer from ScrapeAnswer, and is closed once Write has sent it, so it carries one
 * request. The page callbacks run inside the loop, so a slow one delays every other connection.
 */
#include "metrics/scrape_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <vector>

namespace metrics {

// An empty `out` means the request is still being read; a filled one means the answer is going
// out. There is no destructor to close `fd`, so whoever drops a Conn closes it first.
struct ScrapeServer::Conn {
  int fd;
  std::string in;
  std::string out;
  std::size_t sent = 0;
  std::chrono::steady_clock::time_point last;
};

namespace {

using Clock = std::chrono::steady_clock;

std::string Answer(const char* status, const std::string& type, const std::string& body) {
  std::string out = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return out + body;
}

// The listening socket for host:port, or -1 with errno set.
int OpenListener(const std::string& host, std::uint16_t port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  // Only numeric addresses pass: a host name fails both parses and ends in EINVAL.
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(*v4);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(*v6);
  } else {
    errno = EINVAL;
    return -1;
  }
  const int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // SO_REUSEADDR only: SO_REUSEPORT would let a second process share the port unnoticed.
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 64) != 0) {
    // close() may overwrite errno, and the caller needs the reason from bind or listen.
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

std::string ScrapeAnswer(const std::string& request_head, const S_Pages& pages) {
  const std::size_t line_end = request_head.find("\r\n");
  const std::string line = request_head.substr(0, line_end);
  const std::size_t sp1 = line.find(' ');
  // For "GET /metrics?x=1 HTTP/1.1" the spaces are at 3 and 16, which gives the path
  // "/metrics?x=1", and cutting at '?' leaves "/metrics". A line with fewer than two spaces gets
  // 400.
  const std::size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return Answer("400 Bad Request", "text/plain", "bad request\n");
  const std::string method = line.substr(0, sp1);
  std::string path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  path = path.substr(0, path.find('?'));
  if (method != "GET") return Answer("405 Method Not Allowed", "text/plain", "only GET /metrics or /healthz\n");
  if (path == "/healthz") {
    if (pages.healthy()) return Answer("200 OK", "text/plain", "serving\n");
    return Answer("503 Service Unavailable", "text/plain", "starting or stopping\n");
  }
  if (path != "/metrics") return Answer("404 Not Found", "text/plain", "only GET /metrics or /healthz\n");
  return Answer("200 OK", "text/plain; version=0.0.4; charset=utf-8", pages.metrics());
}

// Serve must have returned by now, since it polls both descriptors.
ScrapeServer::~ScrapeServer() {
  if (listen_fd_ >= 0) close(listen_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

bool ScrapeServer::Listen(const std::string& host, std::uint16_t port) {
  listen_fd_ = OpenListener(host, port);
  if (listen_fd_ < 0) return false;
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return wake_fd_ >= 0;
}

// Nothing reads the eventfd back, so the wake-up stays pending: a Stop that comes before Serve
// still ends it on its first pass.
void ScrapeServer::Stop() {
  const std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof(one));
}

void ScrapeServer::Serve(const S_Pages& pages) {
  std::list<Conn> conns;
  std::vector<pollfd> fds;
  Clock::time_point accept_again{};  // out of descriptors: the queue waits a while
  for (;;) {
    // A waiting queue keeps the listener readable, so polling for it during the pause would make
    // the loop spin.
    const short listening = Clock::now() >= accept_again ? POLLIN : 0;
    fds.assign({{listen_fd_, listening, 0}, {wake_fd_, POLLIN, 0}});
    for (const Conn& c : conns) fds.push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
    // The timeout lets idle connections expire and accepting resume even when no descriptor stirs.
    if (poll(fds.data(), fds.size(), 500) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) break;
    // Connection k sits at fds[k + 2]. The index advances on erase too, and new connections are
    // added only after this loop, so the two stay in step.
    std::size_t i = 2;
    const auto now = Clock::now();
    for (auto it = conns.begin(); it != conns.end(); ++i) {
      const short ev = fds[i].revents;
      bool keep = now - it->last < limits_.idle;
      if (keep && (ev & (POLLERR | POLLHUP | POLLNVAL)) != 0 && it->out.empty()) keep = false;
      if (keep && (ev & POLLIN) != 0) keep = Read(*it, pages);
      if (keep && (ev & POLLOUT) != 0) keep = Write(*it);
      if (keep) {
        ++it;
      } else {
        close(it->fd);
        it = conns.erase(it);
      }
    }
    if (fds[0].revents & POLLIN) {
      // The bound lets connections already open have their turn during a burst; the rest stay
      // queued for the next poll.
      for (int n = 0; n < 64; ++n) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EMFILE || errno == ENFILE) accept_again = Clock::now() + std::chrono::seconds(1);
          break;
        }
        // Past the cap the oldest goes: a scraper sends its request at once,
        // so it is answered before connections opened after it push it out,
        // while connections that only wait cannot keep it out.
        if (conns.size() >= limits_.max_connections) {
          close(conns.front().fd);
          conns.pop_front();
        }
        conns.push_back(Conn{fd, {}, {}, 0, Clock::now()});
      }
    }
  }
  // Answers not fully sent are cut off here.
  for (Conn& c : conns) close(c.fd);
}

// Reads what the peer sent; once the request's head is complete the answer is
// queued. False when the connection is to be closed.
bool ScrapeServer::Read(Conn& c, const S_Pages& pages) {
  char buf[2048];
  const ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  c.last = Clock::now();
  c.in.append(buf, static_cast<std::size_t>(n));
  const std::size_t head_end = c.in.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    if (c.in.size() <= limits_.max_request) return true;
    c.out = Answer("431 Request Header Fields Too Large", "text/plain", "request too large\n");
  } else if (head_end + 4 > limits_.max_request) {
    c.out = Answer("431 Request Header Fields Too Large", "text/plain", "request too large\n");
  } else {
    // The 2 keeps the last line's CRLF, so ScrapeAnswer finds a line end even without headers.
    // Anything after the head is dropped.
    c.out = ScrapeAnswer(c.in.substr(0, head_end + 2), pages);
  }
  c.in.clear();
  c.in.shrink_to_fit();
  // Tried at once, as the socket usually has room; what does not fit waits for POLLOUT.
  return Write(c);
}

// Sends what is queued; the connection closes once all of it went.
bool ScrapeServer::Write(Conn& c) {
  while (c.sent < c.out.size()) {
    const ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    c.sent += static_cast<std::size_t>(n);
    c.last = Clock::now();
  }
  return false;
}

}  // namespace metrics
