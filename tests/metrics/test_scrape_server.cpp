// The metrics endpoint's HTTP server: what it answers, and that a large
// request or many idle connections cannot keep a scrape from being answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "metrics/scrape_server.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;

metrics::S_Pages Pages(bool healthy, std::string text = "x_total 1\n") {
  return {[text] { return text; }, [healthy] { return healthy; }};
}

TEST(ScrapeAnswer, OnlyGetMetricsAndHealth) {
  struct Case {
    std::string head;
    bool healthy;
    std::string status;
  };
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n", true, "HTTP/1.1 200 OK"},
      {"GET /metrics?name=x HTTP/1.1\r\n", false, "HTTP/1.1 200 OK"},
      {"GET /healthz HTTP/1.1\r\n", true, "HTTP/1.1 200 OK"},
      {"GET /healthz HTTP/1.1\r\n", false, "HTTP/1.1 503 Service Unavailable"},
      {"GET / HTTP/1.1\r\n", true, "HTTP/1.1 404 Not Found"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 300000000\r\n", true, "HTTP/1.1 405 Method Not Allowed"},
      {"garbage\r\n", true, "HTTP/1.1 400 Bad Request"},
      {"", true, "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    const std::string answer = metrics::ScrapeAnswer(c.head, Pages(c.healthy));
    EXPECT_EQ(answer.rfind(c.status + "\r\n", 0), 0u) << c.head << "\n" << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
  }
  const std::string ok = metrics::ScrapeAnswer("GET /metrics HTTP/1.1\r\n", Pages(true, "x 1\n"));
  EXPECT_EQ(ok.substr(ok.size() - 4), "x 1\n");
  EXPECT_NE(ok.find("Content-Length: 4\r\n"), std::string::npos);
}

int Connect(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

// Sends `request` (as much as the peer takes) and reads the answer to its end.
std::string Exchange(std::uint16_t port, const std::string& request) {
  const int fd = Connect(port);
  if (fd < 0) return {};
  for (std::size_t at = 0; at < request.size();) {
    const ssize_t n = send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof(buf), 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return answer;
}

class ScrapeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testsupport::FreePort();
    ASSERT_TRUE(server_.Listen("127.0.0.1", port_));
    thread_ = std::thread([this] { server_.Serve(Pages(true, "orvex_up 1\n")); });
  }
  void TearDown() override {
    server_.Stop();
    thread_.join();
  }
  bool Scraped() { return Exchange(port_, "GET /metrics HTTP/1.1\r\n\r\n").find("orvex_up 1\n") != std::string::npos; }

  metrics::ScrapeServer server_{metrics::S_ScrapeLimits{4096, 16, 400ms}};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A request with a huge body is answered from its head: the body is never read.
TEST_F(ScrapeServerTest, HugeBodyOrHeadIsRefusedAndTheNextScrapeAnswered) {
  const std::string body_request = "POST /metrics HTTP/1.1\r\nContent-Length: 300000000\r\n\r\n" + std::string(4 << 20, 'b');
  EXPECT_EQ(Exchange(port_, body_request).rfind("HTTP/1.1 405", 0), 0u);
  const std::string long_head = "GET /metrics HTTP/1.1\r\nX: " + std::string(64 << 10, 'h') + "\r\n\r\n";
  EXPECT_EQ(Exchange(port_, long_head).rfind("HTTP/1.1 431", 0), 0u);
  EXPECT_TRUE(Scraped());
}

// Far more idle connections than the cap: each new one pushes out the oldest,
// and a scrape made among them is answered at once.
TEST_F(ScrapeServerTest, IdleConnectionsCannotKeepAScrapeOut) {
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(Connect(port_));
  EXPECT_TRUE(Scraped());
  // And the idle ones are closed once idle long enough.
  std::this_thread::sleep_for(600ms);
  char c;
  int closed = 0;
  for (int fd : idle) {
    if (fd >= 0 && recv(fd, &c, 1, 0) == 0) ++closed;
    if (fd >= 0) close(fd);
  }
  EXPECT_EQ(closed, 200);
}

}  // namespace
