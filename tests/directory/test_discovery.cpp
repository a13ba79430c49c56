// Public address discovery against HTTPS servers on 127.0.0.1 whose
// certificates come from a CA made for this test run, and the directory's
// set-up at start-up: config.json, else discovery, then the reply packets.
#include <httplib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "directory/directory.h"
#include "directory_test_util.h"
#include "protocol/cipher.h"
#include "protocol/deployment.h"
#include "support/support.h"

namespace {

using dirtest::BuiltinDirectory;
using dirtest::DirectoryTest;
using dirtest::ExpectLogLines;
using dirtest::LogTail;

// The shell discards the command's output, so a failing openssl step shows only as false here;
// only exit status 0 counts as success.
bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A CA and two server certificates signed by it: one for 127.0.0.1, one for another name.
bool MakeCertificates(const testsupport::TempDir& d) {
  // Each request makes a fresh P-256 key. With -nodes the key file has no passphrase, so nothing
  // prompts and the server can load it directly.
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The client connects by address, so the matching certificate needs an IP entry. The second one
  // carries only a DNS name and must fail the host check although the same CA signed it.
  testsupport::WriteFile(d.file("good.ext"), "subjectAltName=IP:127.0.0.1\n");
  testsupport::WriteFile(d.file("other.ext"), "subjectAltName=DNS:elsewhere.test\n");
  // The order matters: the CA comes first because both signing steps read ca.pem and ca.key, and
  // each request must exist before it is signed. The && chain stops at the first failure and
  // returns false.
  return Run("openssl req -x509 " + key + " -keyout " + d.file("ca.key") + " -out " + d.file("ca.pem") +
             " -days 2 -subj /CN=directory-test-ca") &&
         Run("openssl req " + key + " -keyout " + d.file("good.key") + " -out " + d.file("good.csr") +
             " -subj /CN=127.0.0.1") &&
         Run("openssl x509 -req -in " + d.file("good.csr") + " -CA " + d.file("ca.pem") + " -CAkey " +
             d.file("ca.key") + " -CAcreateserial -days 2 -extfile " + d.file("good.ext") + " -out " +
             d.file("good.pem")) &&
         Run("openssl req " + key + " -keyout " + d.file("other.key") + " -out " + d.file("other.csr") +
             " -subj /CN=elsewhere.test") &&
         Run("openssl x509 -req -in " + d.file("other.csr") + " -CA " + d.file("ca.pem") + " -CAkey " +
             d.file("ca.key") + " -CAcreateserial -days 2 -extfile " + d.file("other.ext") + " -out " +
             d.file("other.pem"));
}

// One HTTPS server on 127.0.0.1 answering the paths the cases need, counting requests.
class LocalHttps {
 public:
  // All handlers are registered before the port is bound and the listening thread starts. They
  // capture this, so the object must stay at one address for its whole life; the fixture holds it
  // through a unique_ptr.
  LocalHttps(const std::string& cert, const std::string& key) : server_(cert.c_str(), key.c_str()) {
    Answer("/ip", 200, "1.2.3.4\n");
    Answer("/several", 200, "you are 10.0.0.1 (via 10.0.0.2)");
    Answer("/999", 200, "999.1.1.1");
    Answer("/none", 200, "no address here");
    // The target "/ip" keeps its own count, so a client that followed the redirect would be
    // noticed there.
    server_.Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
      Count("/moved");
      res.status = 301;
      res.set_header("Location", "/ip");
    });
    server_.Get("/gone", [this](const httplib::Request&, httplib::Response& res) {
      Count("/gone");
      res.status = 404;
    });
    // The system picks a free port. If binding fails no thread starts, the wait below runs out
    // after ten seconds, and ok() reports false.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
    testsupport::WaitUntil([this] { return server_.is_running(); }, std::chrono::seconds(10));
  }
  // listen_after_bind() returns only once the server is stopped, so stop() has to come before
  // join(). The thread is not joinable when binding failed.
  ~LocalHttps() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() { return server_.is_valid() && port_ > 0 && server_.is_running(); }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  // Looking up a path that was never requested inserts a zero, which is why this is not const; the
  // sum in AllRequests() is unaffected.
  int Requests(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_[path];
  }
  int AllRequests() {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (auto& [path, count] : requests_) n += count;
    return n;
  }

 private:
  // Handlers run on the server's own threads while the test thread reads the counts, so every
  // access to requests_ takes mu_.
  void Count(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    ++requests_[path];
  }
  // The path, status and body are captured by value because the handler runs long after this call
  // has returned.
  void Answer(const std::string& path, int status, const std::string& body) {
    server_.Get(path, [this, path, status, body](const httplib::Request&, httplib::Response& res) {
      Count(path);
      res.status = status;
      res.set_content(body, "text/plain");
    });
  }

  // Members declared after server_ are destroyed before it, yet its handlers use mu_ and
  // requests_. The destructor therefore ends the thread before any member goes.
  httplib::SSLServer server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, int> requests_;
};

class DiscoveryTest : public DirectoryTest {
 protected:
  // Runs once per suite, and SetupTest inherits it, so that suite makes its own certificates and
  // servers in the same static members after this one has released them.
  static void SetUpTestSuite() {
    certs_ = std::make_unique<testsupport::TempDir>();
    // On failure the servers stay null, and the assertion in SetUp() then fails each test before
    // it could use them.
    if (!MakeCertificates(*certs_)) return;
    good_ = std::make_unique<LocalHttps>(certs_->file("good.pem"), certs_->file("good.key"));
    other_ = std::make_unique<LocalHttps>(certs_->file("other.pem"), certs_->file("other.key"));
  }
  static void TearDownTestSuite() {
    good_.reset();
    other_.reset();
    certs_.reset();
  }
  void SetUp() override {
    DirectoryTest::SetUp();
    ASSERT_TRUE(good_ && good_->ok() && other_ && other_->ok()) << "test certificates or HTTPS servers not ready";
    // The servers live for the whole suite and their counts keep growing, so tests compare against
    // this starting value instead of zero.
    good_before_ = good_->AllRequests();
  }

  S_TrustedCerts TestCa() const { return S_TrustedCerts{certs_->file("ca.pem"), ""}; }
  s_PublicIP_Server Good(const std::string& path) const { return {"127.0.0.1", path, good_->port()}; }
  // Address and path can equal those of Good(); the port leads to the server whose certificate
  // names another host, so only the certificate check tells them apart.
  s_PublicIP_Server OtherName(const std::string& path) const { return {"127.0.0.1", path, other_->port()}; }
  // A loopback port with nothing listening.
  static s_PublicIP_Server Refused() { return {"127.0.0.1", "/", testsupport::FreePort()}; }

  static std::unique_ptr<testsupport::TempDir> certs_;
  static std::unique_ptr<LocalHttps> good_;
  static std::unique_ptr<LocalHttps> other_;
  int good_before_ = 0;
};
std::unique_ptr<testsupport::TempDir> DiscoveryTest::certs_;
std::unique_ptr<LocalHttps> DiscoveryTest::good_;
std::unique_ptr<LocalHttps> DiscoveryTest::other_;

const std::string kTerminated = "!!!!Can't get the public IP, the service has been terminated.";
// The trailing space belongs to the expected log text.
std::string Found(const std::string& ip) { return "Info: Information: The public IP of the current server is " + ip + " "; }

// The ASSERT keeps m_servers[0] from being read in an empty list. It leaves only this helper, so
// the calling test carries on after a failure.
void ExpectPrivate(const std::string& ip) {
  EXPECT_EQ(m_server_list.m_server_type, "Private");
  ASSERT_EQ(m_server_list.m_servers.size(), 1u);
  EXPECT_EQ(m_server_list.m_servers[0].m_area, "unknown");
  EXPECT_EQ(m_server_list.m_servers[0].m_ip, ip);
}

// Compares the type and the number of servers, not the single entries.
void ExpectUnchanged() {
  EXPECT_EQ(m_server_list.m_server_type, "official");
  EXPECT_EQ(m_server_list.m_servers.size(), BuiltinDirectory().m_servers.size());
}

TEST_F(DiscoveryTest, FirstServiceAnswersAndNoOtherIsAsked) {
  LogTail tail;
  // The second service would answer as well, so a total of one request shows that the search ended
  // at the first success.
  const s_PublicIP_Server services[] = {Good("/ip"), Good("/several")};
  EXPECT_TRUE(pushPublicIP(services, TestCa()));
  ExpectPrivate("1.2.3.4");
  ExpectLogLines(tail.Lines(), {Found("1.2.3.4")});
  EXPECT_EQ(good_->AllRequests() - good_before_, 1);
}

TEST_F(DiscoveryTest, AddressTakenFromTheBodyAsFound) {
  struct Case {
    const char* path;
    const char* ip;
  } cases[] = {{"/several", "10.0.0.1"}, {"/999", "999.1.1.1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A round leaves its discovered address in m_server_list, so the base set-up runs again before
    // each case.
    DirectoryTest::SetUp();
    LogTail tail;
    const s_PublicIP_Server services[] = {Good(c.path)};
    EXPECT_TRUE(pushPublicIP(services, TestCa()));
    ExpectPrivate(c.ip);
    ExpectLogLines(tail.Lines(), {Found(c.ip)});
  }
}

// Each failing service leaves one line and the next one is asked.
TEST_F(DiscoveryTest, FailingServiceThenOneThatAnswers) {
  const std::string refused_label = "[127.0.0.1/]: error get public ip , error result : Connection ";
  struct Case {
    const char* name;
    std::vector<s_PublicIP_Server> first;
    std::string line;
  };
  const Case cases[] = {
      {"unreachable", {Refused()}, refused_label},
      {"redirect is not followed", {Good("/moved")}, "[127.0.0.1/moved] : error https get, status : 301 "},
      {"not found", {Good("/gone")}, "[127.0.0.1/gone] : error https get, status : 404 "},
      {"no address in the body", {Good("/none")},
       "[127.0.0.1/none] : no public IP information was obtained from the current response"},
      {"certificate for another name", {OtherName("/ip")},
       "[127.0.0.1/ip]: error get public ip , error result : SSLServerVerification "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirectoryTest::SetUp();
    LogTail tail;
    // Both counts are taken anew each round, because earlier rounds and tests share these servers.
    const int other_before = other_->AllRequests();
    const int ip_before = good_->Requests("/ip");
    std::vector<s_PublicIP_Server> services = c.first;
    // The fallback is "/999" and not "/ip", so that any rise in the "/ip" count can only come from
    // a followed redirect.
    services.push_back(Good("/999"));
    EXPECT_TRUE(pushPublicIP(services, TestCa()));
    ExpectPrivate("999.1.1.1");
    ExpectLogLines(tail.Lines(), {c.line, Found("999.1.1.1")});
    // Neither a redirect target nor a server with the wrong name ever gets our request.
    EXPECT_EQ(good_->Requests("/ip"), ip_before);
    EXPECT_EQ(other_->AllRequests(), other_before);
  }
}

// Without the test CA the system store must refuse the local certificate.
TEST_F(DiscoveryTest, CertificateMustChainToTheTrustedStore) {
  LogTail tail;
  const s_PublicIP_Server services[] = {Good("/ip")};
  // The same server and path succeed with TestCa(), so the trusted certificates are the only
  // difference.
  EXPECT_FALSE(pushPublicIP(services, S_TrustedCerts{}));
  ExpectUnchanged();
  ExpectLogLines(tail.Lines(), {"[127.0.0.1/ip]: error get public ip , error result : SSLServerVerification ",
                                kTerminated});
  // The handshake fails before an HTTP request is sent, so no handler counts anything.
  EXPECT_EQ(good_->AllRequests(), good_before_);
}

TEST_F(DiscoveryTest, AllFailingLeavesTheDirectoryAndEndsWithTheFinalLine) {
  LogTail tail;
  const s_PublicIP_Server services[] = {Refused(), Good("/moved"), Good("/none"), OtherName("/ip")};
  EXPECT_FALSE(pushPublicIP(services, TestCa()));
  ExpectUnchanged();
  auto lines = tail.Lines();
  // Four failing services leave one line each, and the closing line makes five.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(dirtest::EndsWith(lines.back(), kTerminated)) << lines.back();
}

// ---- set-up: config.json, else discovery; the frame settings; the reply packets ----

class SetupTest : public DiscoveryTest {};

TEST_F(SetupTest, ConfigFilePresentMeansNoRequest) {
  testsupport::TempDir dir;
  // The file's presence alone rules out discovery. Unreadable content still gives status 0 and
  // leaves the five built-in servers to be packed.
  testsupport::WriteFile(dir.file("config.json"), "not even JSON");
  const s_PublicIP_Server services[] = {Good("/ip")};
  EXPECT_EQ(setup_server_directory(dir.file("config.json"), services, TestCa()), 0);
  EXPECT_EQ(good_->AllRequests(), good_before_);
  // Seven header bytes, a 2-byte count, 5 entries of 32 bytes, a 2-byte checksum and 4 closing
  // bytes: 7 + 2 + 160 + 2 + 4 = 175.
  EXPECT_EQ(m_server_list_pack.m_bytes.size(), 175u);
}

TEST_F(SetupTest, NoConfigFileDiscoversAndPacksTheAddress) {
  testsupport::TempDir dir;
  const s_PublicIP_Server services[] = {Refused(), Good("/ip")};
  EXPECT_EQ(setup_server_directory(dir.file("config.json"), services, TestCa()), 0);
  ExpectPrivate("1.2.3.4");
  EXPECT_EQ(m_server_list_pack.m_count, 1);
  // One entry: 7 + 2 + 32 + 2 + 4 = 47.
  EXPECT_EQ(m_server_list_pack.m_bytes.size(), 47u);
}

TEST_F(SetupTest, NoConfigFileAndNoAddressEndsWith255) {
  testsupport::TempDir dir;
  const s_PublicIP_Server services[] = {Refused()};
  testing::internal::CaptureStderr();
  const int status = setup_server_directory(dir.file("config.json"), services, TestCa());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 255);
  EXPECT_EQ(testsupport::CountLines(err, "no config.json"), 1) << err;
  // The set-up ends before the packing step, so no packet is left behind.
  EXPECT_TRUE(m_server_list_pack.m_bytes.empty());
}

TEST_F(SetupTest, InvalidFrameSettingEndsWith1BeforeAnythingElse) {
  testsupport::TempDir dir;
  // The key is valid and only the table is wrong, which lets the test see whether a file is
  // applied in part.
  testsupport::WriteFile(dir.file("config.json"), R"({"frame_key": "0x1", "frame_table": "00"})");
  LogTail tail;
  testing::internal::CaptureStderr();
  const int status = setup_server_directory(dir.file("config.json"), {}, TestCa());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "orvex_server: config.json: \"frame_table\" has 2 characters instead of 512; write the 256 table "
                 "bytes as one string of exactly 512 hex digits, byte 0 first\n");
  auto lines = tail.Lines();
  ASSERT_FALSE(lines.empty());
  // The prefix "orvex_server: " is 14 characters. Dropping it and the final newline removes 15,
  // and the rest must end the log line after "error: ".
  EXPECT_TRUE(dirtest::EndsWith(lines.back(), "error: " + err.substr(14, err.size() - 15))) << lines.back();
  // The valid key next to it is not applied either: nothing of a refused file takes effect.
  EXPECT_EQ(deployment::FrameKey(), deployment::kDefaultFrameKey);
  EXPECT_TRUE(m_server_list_pack.m_bytes.empty());
}

TEST_F(SetupTest, FrameSettingsApplyBeforeThePacketsAreBuilt) {
  testsupport::TempDir dir;
  std::string table;
  // 256 times two digits gives the 512 hex digits the setting requires, with every table byte
  // 0x5a.
  for (int i = 0; i < 256; ++i) table += "5a";
  // The key is written as a JSON number here, where the case above uses a string.
  testsupport::WriteFile(dir.file("config.json"),
                         R"({"frame_key": 4660, "frame_table": ")" + table + R"(",
                             "server_list": [{"area": "A", "ip": "1.1.1.1"}]})");
  EXPECT_EQ(setup_server_directory(dir.file("config.json"), {}, TestCa()), 0);
  EXPECT_EQ(deployment::FrameKey(), 4660u);
  EXPECT_EQ(deployment::FrameTable()[0], 0x5a);
  EXPECT_EQ(deployment::FrameTable()[255], 0x5a);
  // Cuts off the 7 header and 4 closing bytes, which are not enciphered: 47 - 11 = 36.
  std::vector<unsigned char> payload(m_server_list_pack.m_bytes.begin() + 7, m_server_list_pack.m_bytes.end() - 4);
  ASSERT_EQ(payload.size(), 36u);
  // Deciphers in place. Only the key is passed; the table is the one the set-up has just put in
  // force.
  orvex_decrypt(payload.data(), payload.size(), 4660);
  EXPECT_EQ(payload[0], 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&payload[2])), "A");
  // The checksum covers the count and the one entry, 2 + 32 = 34 bytes, and follows them low byte
  // first.
  EXPECT_EQ(crc16(payload.data(), 34), payload[34] | payload[35] << 8);
}

}  // namespace
