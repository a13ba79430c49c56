// A small HTTP server for the metrics endpoint, on one thread of its own:
// answers GET /metrics and GET /healthz and nothing else, each answer on its
// own connection.
// Bounded for an address that may be reached by strangers: a request of a
// few KiB at most (headers; a body is never read), a cap on open connections
// (a new one takes the place of the oldest) and an idle time after which a
// connection is closed, so neither a large body nor many idle connections
// can hold it up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace metrics {

struct S_ScrapeLimits {
  std::size_t max_request = 4096;  // bytes of request line and headers
  std::size_t max_connections = 64;
  std::chrono::milliseconds idle{5000};
};

// What the server answers: the text of one scrape, and whether the service is
// serving (GET /healthz: 200, else 503).
struct S_Pages {
  std::function<std::string()> metrics;
  std::function<bool()> healthy;
};

class ScrapeServer {
 public:
  explicit ScrapeServer(S_ScrapeLimits limits = {}) : limits_(limits) {}
  ~ScrapeServer();
  ScrapeServer(const ScrapeServer&) = delete;
  ScrapeServer& operator=(const ScrapeServer&) = delete;

  // Binds and listens on a numeric IPv4 or IPv6 address. False with errno set.
  bool Listen(const std::string& host, std::uint16_t port);
  // Serves on the calling thread until Stop (tests) or the process ends.
  void Serve(const S_Pages& pages);
  void Stop();

 private:
  struct Conn;
  void Accept();
  bool Read(Conn& c, const S_Pages& pages);
  bool Write(Conn& c);

  S_ScrapeLimits limits_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // Stop's signal to the serving thread
};

// The answer to one request, given the request line and headers: status line,
// headers and body, ready to send. Exposed for its unit test.
std::string ScrapeAnswer(const std::string& request_head, const S_Pages& pages);

}  // namespace metrics
