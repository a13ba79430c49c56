// The engine tap: the client protocol split into lines and messages in each
// direction, chosen messages dropped whole, everything else passed on as it
// came; first on byte streams cut at every place, then between libnats
// clients and a real engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nats_client.h"
#include "support/engine_tap.h"
#include "support/nats_process.h"

namespace enginetest {
namespace {

using namespace std::chrono_literals;
using testsupport::EngineTap;
using testsupport::NatsProcess;
using Direction = EngineTap::Direction;

#define REQUIRE_ENGINE() \
  if (!NatsProcess::Available()) GTEST_SKIP() << "nats-server is not installed (scripts/setup.sh installs it)"

// What the rule was shown of a message: "subject|reply|headers|payload".
std::string Shown(const EngineTap::Message& m) {
  return std::string(m.subject) + "|" + std::string(m.reply) + "|" + std::string(m.headers) + "|" +
         std::string(m.payload);
}

// A stream as it goes through one Stream, `in` cut at `cuts`: what came out
// and what the rule was shown. The rule drops subjects starting with "drop".
struct Passed {
  std::string out;
  std::vector<std::string> shown;
};

Passed Through(Direction direction, const std::string& in, const std::vector<std::size_t>& cuts, bool end) {
  Passed passed;
  EngineTap::Stream stream(direction, [&](const EngineTap::Message& m) {
    passed.shown.push_back(Shown(m));
    return m.subject.substr(0, 4) == "drop";
  });
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    stream.Take(std::string_view(in).substr(from, cut - from), passed.out);
    from = cut;
  }
  stream.Take(std::string_view(in).substr(from), passed.out);
  if (end) stream.End(passed.out);
  return passed;
}

struct StreamCase {
  const char* name;
  Direction direction;
  std::string in;
  std::string out;
  std::vector<std::string> shown;
  bool end = false;  // the sending side closes after `in`
};

const std::string kConnect = "CONNECT {\"verbose\":false,\"headers\":true}\r\n";
const std::string kInfo = "INFO {\"server_id\":\"N1\",\"headers\":true,\"max_payload\":1048576}\r\n";
// The engine's answer to a request nobody serves: headers only, status 503.
const std::string kNoResponders = "HMSG _INBOX.a.1 7 16 16\r\nNATS/1.0 503\r\n\r\n\r\n";

const StreamCase kStreamCases[] = {
    {"to the node",
     Direction::kToNode,
     kConnect + "PUB keep.a 5\r\nhello\r\nPUB drop.a _INBOX.1 3\r\nbye\r\nSUB keep.> 1\r\n" +
         "HPUB drop.b 12 17\r\nNATS/1.0\r\n\r\nhello\r\nHPUB keep.b _INBOX.2 18 20\r\nNATS/1.0\r\nk: "
         "v\r\n\r\n\r\n\r\n" +
         "pub drop.c 0\r\n\r\nUNSUB 1\r\nPING\r\nPONG\r\nPUB keep.c 14\r\nPUB x 1\r\nab\r\nc\r\n",
     kConnect +
         "PUB keep.a 5\r\nhello\r\nSUB keep.> 1\r\nHPUB keep.b _INBOX.2 18 20\r\nNATS/1.0\r\nk: v\r\n\r\n\r\n\r\n" +
         "UNSUB 1\r\nPING\r\nPONG\r\nPUB keep.c 14\r\nPUB x 1\r\nab\r\nc\r\n",
     {"keep.a|||hello", "drop.a|_INBOX.1||bye", "drop.b||NATS/1.0\r\n\r\n|hello",
      "keep.b|_INBOX.2|NATS/1.0\r\nk: v\r\n\r\n|\r\n", "drop.c|||", "keep.c|||PUB x 1\r\nab\r\nc"}},
    {"to the client",
     Direction::kToClient,
     kInfo + "MSG keep.a 1 5\r\nhello\r\nMSG drop.a 1 _INBOX.1 2\r\nhi\r\n+OK\r\n" + kNoResponders +
         "HMSG drop.b 2 12 14\r\nNATS/1.0\r\n\r\nno\r\n-ERR 'Unknown Protocol Operation'\r\nPING\r\nmsg keep.c 3 "
         "0\r\n\r\n",
     kInfo + "MSG keep.a 1 5\r\nhello\r\n+OK\r\n" + kNoResponders +
         "-ERR 'Unknown Protocol Operation'\r\nPING\r\nmsg keep.c 3 0\r\n\r\n",
     {"keep.a|||hello", "drop.a|_INBOX.1||hi", "_INBOX.a.1||NATS/1.0 503\r\n\r\n|", "drop.b||NATS/1.0\r\n\r\n|no",
      "keep.c|||"}},
    // A message the sender never finished goes on as far as it came.
    {"cut short by a close",
     Direction::kToNode,
     "PUB keep.a 2\r\nok\r\nPUB drop.a 10\r\nabc",
     "PUB keep.a 2\r\nok\r\nPUB drop.a 10\r\nabc",
     {"keep.a|||ok"},
     true},
    // Not the protocol: from there on every byte passes, nothing more is judged.
    {"a size that is no number",
     Direction::kToNode,
     "PUB drop.a 2\r\nno\r\nPUB drop.b x2\r\nPUB drop.c 2\r\nno\r\n",
     "PUB drop.b x2\r\nPUB drop.c 2\r\nno\r\n",
     {"drop.a|||no"}},
    {"a payload without its line end",
     Direction::kToNode,
     "PUB drop.a 2\r\nnot\r\nPUB drop.b 2\r\nno\r\n",
     "PUB drop.a 2\r\nnot\r\nPUB drop.b 2\r\nno\r\n",
     {}},
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class TapStream : public ::testing::TestWithParam<StreamCase> {};

// The same bytes whole, cut once at every place, and one byte at a time.
TEST_P(TapStream, PassesAllButTheDroppedMessagesWhereverTheBytesAreCut) {
  const StreamCase& c = GetParam();
  const Passed whole = Through(c.direction, c.in, {}, c.end);
  EXPECT_EQ(whole.out, c.out);
  EXPECT_EQ(whole.shown, c.shown);
  for (std::size_t cut = 1; cut < c.in.size(); ++cut) {
    const Passed passed = Through(c.direction, c.in, {cut}, c.end);
    ASSERT_EQ(passed.out, c.out) << "cut at " << cut;
    ASSERT_EQ(passed.shown, c.shown) << "cut at " << cut;
  }
  std::vector<std::size_t> every;
  for (std::size_t cut = 1; cut < c.in.size(); ++cut) every.push_back(cut);
  EXPECT_EQ(Through(c.direction, c.in, every, c.end).out, c.out);
}

INSTANTIATE_TEST_SUITE_P(Cases, TapStream, ::testing::ValuesIn(kStreamCases), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

// The random rule keeps to its direction and prefix, takes about its share,
// and a seed gives the same choice again.
TEST(TapRule, DropsOneInNOfItsPrefixAndDirectionAsSeeded) {
  auto choices = [](std::uint64_t seed) {
    const EngineTap::Rule rule = EngineTap::DropOneIn(4, Direction::kToClient, "orvex.rand.", seed);
    std::string chosen;
    for (int i = 0; i < 4000; ++i) chosen += rule({Direction::kToClient, "orvex.rand.x", "", "", ""}) ? '1' : '0';
    EXPECT_FALSE(rule({Direction::kToNode, "orvex.rand.x", "", "", ""}));
    EXPECT_FALSE(rule({Direction::kToClient, "orvex.other", "", "", ""}));
    return chosen;
  };
  const std::string first = choices(7);
  const auto dropped = std::count(first.begin(), first.end(), '1');
  EXPECT_GT(dropped, 800);  // 1000 expected; these bounds are 7 standard deviations away
  EXPECT_LT(dropped, 1200);
  EXPECT_EQ(choices(7), first);
  EXPECT_NE(choices(8), first);
}

// An engine, and a client that reaches it through the tap.
class TapOnEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_ENGINE();
    ASSERT_TRUE(engine_.Start());
    tap_ = std::make_unique<EngineTap>(engine_.port());
    ASSERT_TRUE(tap_->ok());
  }
  // The publisher or the subscriber behind the tap, as `direction` asks.
  struct Ends {
    Owned<natsConnection> publisher, subscriber;
  };
  Ends Connect(Direction tapped) {
    const std::string publisher = tapped == Direction::kToNode ? tap_->url() : engine_.url();
    const std::string subscriber = tapped == Direction::kToClient ? tap_->url() : engine_.url();
    return {Client(At(publisher)), Client(At(subscriber))};
  }

  NatsProcess engine_;
  std::unique_ptr<EngineTap> tap_;
};

// The payload of message i: its number, then filler of a size that varies
// up to 300 KiB and holds the protocol's own words, to lead a careless parser astray.
std::string Numbered(int i) {
  const std::string decoy = "\r\nMSG decoy 1 5\r\nHPUB x 1 2\r\n";
  std::string payload = std::to_string(i) + ":";
  const std::size_t size = i % 10 == 0 ? 300u << 10 : static_cast<std::size_t>(i * 37 % 2000);
  while (payload.size() < size) payload += decoy;
  return payload;
}

// The number a payload starts with, or -1.
int NumberOf(std::string_view payload) {
  int n = 0;
  const auto [end, error] = std::from_chars(payload.data(), payload.data() + payload.size(), n);
  return error == std::errc() && end != payload.data() ? n : -1;
}

class TapDropsOn : public TapOnEngine, public ::testing::WithParamInterface<Direction> {};

// Every third message dropped on its way: the rest arrive whole, in order,
// and no dropped one turns up later.
TEST_P(TapDropsOn, TheChosenMessagesVanishAndTheRestArriveWholeInOrder) {
  tap_->SetRule([](const EngineTap::Message& m) { return m.subject == "orvex.tap" && NumberOf(m.payload) % 3 == 0; });
  Ends ends = Connect(GetParam());
  ASSERT_TRUE(ends.publisher && ends.subscriber);
  auto subscription = Subscribe(ends.subscriber.get(), "orvex.tap");
  ASSERT_TRUE(subscription);
  constexpr int kCount = 120;
  for (int i = 1; i <= kCount; ++i) {
    const std::string payload = Numbered(i);
    const std::string reply = "orvex.reply." + std::to_string(i);
    ASSERT_EQ(natsConnection_PublishRequest(ends.publisher.get(), "orvex.tap", reply.c_str(), payload.data(),
                                            static_cast<int>(payload.size())),
              NATS_OK);
  }
  const std::string last = std::to_string(kCount + 1) + ":the end";  // kept: not a multiple of 3
  ASSERT_EQ(Publish(ends.publisher.get(), "orvex.tap", last), NATS_OK);
  std::vector<int> missing;
  for (int i = 1; i <= kCount; ++i) {
    if (i % 3 == 0) continue;
    Owned<natsMsg> message = NextMessage(subscription.get(), 5000);
    ASSERT_TRUE(message) << "message " << i << " did not come";
    EXPECT_EQ(PayloadOf(message.get()), Numbered(i));
    EXPECT_EQ(std::string(natsMsg_GetReply(message.get())), "orvex.reply." + std::to_string(i));
  }
  EXPECT_EQ(Next(subscription.get()), "orvex.tap " + last) << "a dropped message came after all";
  const EngineTap::Counts tapped = tap_->counts(GetParam());
  EXPECT_EQ(tapped.seen, kCount + 1u);
  EXPECT_EQ(tapped.dropped, kCount / 3u);
}

INSTANTIATE_TEST_SUITE_P(Directions, TapDropsOn, ::testing::Values(Direction::kToNode, Direction::kToClient),
                         [](const auto& info) { return info.param == Direction::kToNode ? "to_node" : "to_client"; });

// Dropping at random takes about its share of the prefix it is given, leaves
// other subjects alone, keeps the order, and the connection works on.
TEST_F(TapOnEngine, RandomDroppingTakesItsShareAndKeepsTheStreamUsable) {
  tap_->SetRule(EngineTap::DropOneIn(4, Direction::kToClient, "orvex.rand.", 42));
  Ends ends = Connect(Direction::kToClient);
  ASSERT_TRUE(ends.publisher && ends.subscriber);
  auto subscription = Subscribe(ends.subscriber.get(), "orvex.>");
  ASSERT_TRUE(subscription);
  constexpr int kCount = 2000;
  for (int i = 0; i < kCount; ++i) {
    const std::string subject = i % 10 == 9 ? "orvex.other" : "orvex.rand." + std::to_string(i);
    ASSERT_EQ(natsConnection_PublishString(ends.publisher.get(), subject.c_str(), std::to_string(i).c_str()), NATS_OK);
  }
  ASSERT_EQ(Publish(ends.publisher.get(), "orvex.other", "end"), NATS_OK);
  int received = 0, others = 0, last = -1;
  bool in_order = true;
  for (Owned<natsMsg> m; (m = NextMessage(subscription.get(), 5000)) && PayloadOf(m.get()) != "end";) {
    const int n = std::stoi(PayloadOf(m.get()));
    in_order = in_order && n > last;
    last = n;
    ++received;
    others += std::string(natsMsg_GetSubject(m.get())) == "orvex.other";
  }
  const EngineTap::Counts tapped = tap_->counts(Direction::kToClient);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(others, kCount / 10) << "a subject outside the prefix lost messages";
  EXPECT_EQ(tapped.seen, kCount + 1u);
  EXPECT_EQ(static_cast<std::uint64_t>(received), kCount - tapped.dropped);
  EXPECT_GT(tapped.dropped, 330u);  // 450 of the 1800 expected: 6 standard deviations either way
  EXPECT_LT(tapped.dropped, 570u);
  EXPECT_EQ(natsConnection_FlushTimeout(ends.subscriber.get(), 2000), NATS_OK);
  EXPECT_EQ(Publish(ends.publisher.get(), "orvex.other", "after"), NATS_OK);
  EXPECT_EQ(Next(subscription.get()), "orvex.other after");
}

// Messages with headers pass whole: the engine's no-responders answer (an
// HMSG with status 503 and no payload) and a published HPUB with its header.
TEST_F(TapOnEngine, HeadersMessagesPassWhole) {
  std::vector<std::string> shown;
  std::mutex shown_mutex;
  tap_->SetRule([&](const EngineTap::Message& m) {
    std::lock_guard<std::mutex> lock(shown_mutex);
    shown.push_back(std::string(m.headers));
    return false;
  });
  auto client = Client(At(tap_->url()));
  ASSERT_TRUE(client);
  natsMsg* reply = nullptr;
  EXPECT_EQ(natsConnection_RequestString(&reply, client.get(), "orvex.nobody", "anyone?", 2000), NATS_NO_RESPONDERS);
  natsMsg_Destroy(reply);
  auto subscription = Subscribe(client.get(), "orvex.headed");
  ASSERT_TRUE(subscription);
  natsMsg* sent = nullptr;
  ASSERT_EQ(natsMsg_Create(&sent, "orvex.headed", nullptr, "body", 4), NATS_OK);
  Owned<natsMsg> owned(sent);
  ASSERT_EQ(natsMsgHeader_Set(sent, "Orvex-Test", "value"), NATS_OK);
  ASSERT_EQ(natsConnection_PublishMsg(client.get(), sent), NATS_OK);
  Owned<natsMsg> got = NextMessage(subscription.get());
  ASSERT_TRUE(got);
  EXPECT_EQ(PayloadOf(got.get()), "body");
  const char* value = nullptr;
  EXPECT_EQ(natsMsgHeader_Get(got.get(), "Orvex-Test", &value), NATS_OK);
  EXPECT_STREQ(value, "value");
  std::lock_guard<std::mutex> lock(shown_mutex);
  ASSERT_EQ(shown.size(), 4u);  // the request, the 503, the HPUB and its HMSG
  EXPECT_NE(shown[1].find("503"), std::string::npos) << shown[1];
  EXPECT_EQ(tap_->counts(Direction::kToClient).seen, 2u);
  EXPECT_EQ(tap_->counts(Direction::kToNode).seen, 2u);
}

}  // namespace
}  // namespace enginetest
