// Relay to and from a partner on another server, through a link that only
// records. Sending: never more than that server granted (a stream's sender
// is held, a datagram dropped and counted), each message saying where it
// starts in the stream, grants taken as offsets, and a window used up for long
// asked about, then given up. Receiving: a hole, a message out of turn, or a
// message from another connection of that server, ends the pair and tells
// both devices; so does the other server's list of its pairs when it leaves
// ours out or counts more messages than arrived. The window follows the
// round trip to the other server, within the server's budget.
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "metrics/metrics.h"
#include "service/remote_partners.h"
#include "service_fixture.h"

namespace servicetest {
namespace {

class RecordingLink final : public ClusterLink {
 public:
  void Want(const std::uint8_t*) override {}
  void Unwant(const std::uint8_t*) override {}
  void Seek(const S_RemoteDevice&, std::uint64_t seek) override { last_seek = seek; }
  void Accept(const S_CrossPair&, const S_RemoteDevice&) override {}
  void Forward(const S_CrossPair&, const std::uint8_t*, std::size_t) override {}
  void Update(const S_CrossPair&, const S_RemoteDevice&) override {}
  void Gone(const S_CrossPair&) override { ++gones; }
  void Relay(const S_CrossPair&) override { ++relay_switches; }
  void Relayed(const S_CrossPair&, std::uint64_t offset, const std::uint8_t*, std::size_t length) override {
    offsets.push_back(offset);
    relayed += length;
    ++queued;
  }
  void Grant(const S_CrossPair&, std::uint64_t limit) override { grants.push_back(limit); }
  void Probe(const S_CrossPair&) override { ++probes; }
  void Hold(const S_CrossPair& pair) override { held.insert(pair.local); }
  void Forget(const S_CrossPair& pair) override { held.erase(pair.local); }
  std::int64_t RoundTripMs(const std::string&) const override { return rtt_ms; }
  std::uint64_t TakeWindowRoom(std::uint64_t more) override {
    const std::uint64_t taken = std::min(more, room);
    room -= taken;
    return taken;
  }
  void GiveWindowRoom(std::uint64_t less) override { room += less; }
  bool OverBudget() const override { return over_budget; }
  std::uint64_t QueuedByThisThread() const override { return queued; }

  std::set<CONNID> held;  // our devices whose pair is held
  std::int64_t rtt_ms = 0;
  std::uint64_t room = 64u << 20;

  std::uint64_t last_seek = 0;
  int relay_switches = 0;
  int gones = 0;
  int probes = 0;
  bool over_budget = false;
  std::uint64_t queued = 0;  // relayed pieces: what a receive may add to the queue here
  std::size_t relayed = 0;
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint64_t> grants;
};

constexpr CONNID kX = 1;
constexpr CONNID kRemoteY = 77;
constexpr std::uint64_t kEpoch = 3;
const char* const kOtherServer = "srv-b.0123456789abcdef";
constexpr int kDisconnected = 0;

class CrossRelayTest : public ServiceTest {
 protected:
  CrossRelayTest() : bridge_(service_.AttachCluster(link_, port_)) {}
  // The connections close while the link they tell is still there.
  ~CrossRelayTest() override {
    const std::set<CONNID> open = open_;
    for (CONNID id : open) Close(id);
  }

  // X here, paired with Y on another server, relay on.
  void PairAcrossAndBridge() {
    Configure(kX, kMacX, kMacY);
    ASSERT_NE(link_.last_seek, 0u) << "X has nobody here: its server seeks";
    S_RemoteDevice y;
    y.instance = kOtherServer;
    y.epoch = kEpoch;
    y.conn = kRemoteY;
    std::memcpy(y.config.m_mac, kMacY.data(), 6);
    std::memcpy(y.config.m_pair_mac, kMacX.data(), 6);
    bridge_.seeks().OnSeekAccepted(kX, link_.last_seek, y);
    next_from_y_ = 1;  // the acceptance was the first of Y's server's messages
    const int switches = link_.relay_switches;
    Deliver(kX, testsupport::BridgeTag());
    ASSERT_EQ(link_.relay_switches, switches + 1);
    ASSERT_TRUE(Paired());
    port_.ClearRecorded();
  }
  // What Y's server says about the pair; a numbered message, next in turn.
  S_CrossPair FromY() const { return {kOtherServer, kEpoch, link_.last_seek, kX, kRemoteY}; }
  S_CrossPair NextFromY() {
    S_CrossPair pair = FromY();
    pair.seq = next_from_y_++;
    return pair;
  }
  // Y's server's list of the pairs it holds with ours: this one, with `next`
  // messages sent about it, or none.
  S_HeldList HeldByY(std::optional<std::uint64_t> next) const {
    S_HeldList list;
    list.instance = kOtherServer;
    list.epoch = kEpoch;
    if (next) list.pairs.push_back(S_HeldPair{link_.last_seek, kRemoteY, kX, *next});
    return list;
  }
  bool Paired() { return Record(kX) != nullptr && Record(kX)->m_paired == 1; }
  bool Datagrams() const { return transport_.clears_older; }  // UDP

  S_Delivery Send(std::size_t n) {
    const Bytes piece(n, 0x5A);
    return service_.OnReceive(port_, kX, piece.data(), static_cast<int>(piece.size()));
  }
  // Relayed bytes from Y: one piece of a stream, or `n` datagrams of `size`.
  void FromYRelayed(std::uint64_t offset, std::size_t n, std::size_t size = 100) {
    const Bytes block(size, 0x33);
    std::vector<std::span<const std::uint8_t>> pieces(Datagrams() ? n : 1, std::span<const std::uint8_t>(block));
    if (!Datagrams()) pieces[0] = std::span<const std::uint8_t>(block.data(), size);
    bridge_.relay().OnRemoteRelayed(NextFromY(), offset, pieces);
  }
  // Uses up X's window to Y.
  void UseUpWindow() {
    std::size_t sent = 0;
    while (sent < kRelayWindow) sent += 1000, Send(1000);
  }
  static std::uint64_t Dropped() { return metrics::ReadTotals().cluster_relay_dropped[metrics::kUdp]; }
  static std::uint64_t Ended(metrics::PairEnd why, metrics::Transport t) {
    return metrics::ReadTotals().cluster_pairs_ended[t][why];
  }
  metrics::Transport Counted() const { return transport_.dialect->counted; }

  RecordingLink link_;
  CrossServerBridge& bridge_;
  std::uint64_t next_from_y_ = 0;
};

TEST_P(CrossRelayTest, NeverMoreThanGrantedGoesAcross) {
  PairAcrossAndBridge();
  constexpr std::size_t kPiece = 1000;
  constexpr std::size_t kFits = (kRelayWindow + kPiece - 1) / kPiece;  // the last one overdraws
  for (std::size_t i = 1; i <= kFits; ++i) {
    const S_Delivery d = Send(kPiece);
    ASSERT_TRUE(d.relayed);
    ASSERT_EQ(d.held, i == kFits) << "piece " << i;
  }
  EXPECT_EQ(link_.relayed, kFits * kPiece);

  const std::uint64_t dropped_before = Dropped();
  EXPECT_TRUE(Send(kPiece).held);
  EXPECT_EQ(link_.relayed, Datagrams() ? kFits * kPiece : (kFits + 1) * kPiece)
      << "a datagram past the grant is dropped; a stream's bytes read before the hold still go";
  EXPECT_EQ(Dropped() - dropped_before, Datagrams() ? 1u : 0u);

  const std::size_t before_grant = link_.relayed;
  bridge_.relay().OnRemoteGrant(FromY(), link_.relayed + 64 * 1024);
  const S_Delivery after = Send(kPiece);
  EXPECT_TRUE(after.relayed);
  EXPECT_FALSE(after.held) << "the grant covers the overdraft and more";
  EXPECT_EQ(link_.relayed, before_grant + kPiece);
}

// Each message says where it starts: bytes into the stream, or datagrams.
TEST_P(CrossRelayTest, RelayedBytesSayWhereTheyStart) {
  PairAcrossAndBridge();
  for (std::size_t n : {10, 300, 7}) Send(n);
  const std::vector<std::uint64_t> expected = Datagrams() ? std::vector<std::uint64_t>{0, 1, 2}
                                                          : std::vector<std::uint64_t>{0, 10, 310};
  EXPECT_EQ(link_.offsets, expected);
}

// A grant is an offset: a later one says all an earlier one did, so a lost
// grant is healed by the next. One no server could give, or one behind the
// last, gives nothing.
TEST_P(CrossRelayTest, GrantsAreOffsetsAndOnlyPossibleOnesCount) {
  PairAcrossAndBridge();
  UseUpWindow();
  ASSERT_TRUE(Send(1000).held);
  const std::uint64_t sent = link_.relayed;
  const std::uint64_t kNever[] = {sent + kMostRelayWindow + 1, std::uint64_t{1} << 63,
                                  std::numeric_limits<std::uint64_t>::max(), kRelayWindow - 1};
  for (std::uint64_t limit : kNever) {
    bridge_.relay().OnRemoteGrant(FromY(), limit);
    EXPECT_TRUE(Send(1000).held) << "limit " << limit;
  }
  EXPECT_TRUE(Paired()) << "refused grants leave the pair as it was";
  // Grants up to sent + 64 KiB and up to sent + 128 KiB: the first is lost, the second heals it.
  const std::uint64_t now_sent = link_.relayed;
  bridge_.relay().OnRemoteGrant(FromY(), now_sent + 128 * 1024);
  EXPECT_FALSE(Send(1000).held);
}

struct GapCase {
  const char* name;
  std::uint64_t offset_after_first;  // the first message carries 3 units from offset 0
  bool ends;
};

// Bytes (or datagrams) that arrive must continue the stream exactly: anything
// else ends the pair, both devices hear it, and nothing more reaches ours.
TEST_P(CrossRelayTest, AHoleInTheStreamEndsThePairAndTellsBoth) {
  const GapCase cases[] = {{"contiguous", 3, false}, {"hole", 4, true}, {"overlap", 2, true}, {"restart", 0, true}};
  for (const GapCase& c : cases) {
    SCOPED_TRACE(c.name);
    PairAcrossAndBridge();
    const std::uint64_t gaps = Ended(metrics::kEndGap, Counted());
    const int gones = link_.gones;
    FromYRelayed(0, 3, Datagrams() ? 100 : 3);
    FromYRelayed(c.offset_after_first, 1, Datagrams() ? 100 : 1);
    EXPECT_EQ(Paired(), !c.ends);
    EXPECT_EQ(link_.gones - gones, c.ends ? 1 : 0) << "Y's server is told";
    EXPECT_EQ(Ended(metrics::kEndGap, Counted()) - gaps, c.ends ? 1u : 0u);
    const std::vector<int> statuses = port_.StatusesTo(kX);
    EXPECT_EQ(statuses, c.ends ? std::vector<int>{kDisconnected} : std::vector<int>{});
    EXPECT_EQ(port_.SentTo(kX).size(), (Datagrams() ? 3u : 1u) + 1u)
        << "what continued the stream reached the device; after a hole only the status frame did";
    Close(kX);
  }
}

// Messages about another pair, or from another server, change nothing; one
// from a later connection of the partner's server (it lost its link in
// between) ends the pair.
TEST_P(CrossRelayTest, OnlyThePairsOwnServerAndConnectionSpeakForIt) {
  PairAcrossAndBridge();
  S_CrossPair other = FromY();
  other.instance = "srv-c.0123456789abcdef";
  bridge_.pairs().OnRemoteGone(other);
  other = FromY();
  other.pair += 1;
  bridge_.pairs().OnRemoteGone(other);
  other = FromY();
  other.remote += 1;
  bridge_.pairs().OnRemoteGone(other);
  EXPECT_TRUE(Paired());
  EXPECT_TRUE(port_.StatusesTo(kX).empty());

  const std::uint64_t ended = Ended(metrics::kEndServerReconnected, Counted());
  other = FromY();
  other.epoch += 1;
  bridge_.relay().OnRemoteGrant(other, 0);
  EXPECT_FALSE(Paired());
  EXPECT_EQ(port_.StatusesTo(kX), std::vector<int>{kDisconnected});
  EXPECT_EQ(Ended(metrics::kEndServerReconnected, Counted()) - ended, 1u);
}

// A window used up for a second is asked about, once a second; answers keep
// the pair (a slow reader over there); five seconds without one end it.
TEST_P(CrossRelayTest, AUsedUpWindowIsAskedAboutAndGivenUpWhenNobodyAnswers) {
  PairAcrossAndBridge();
  UseUpWindow();
  const std::int64_t t0 = MonotonicMs();
  bridge_.relay().CheckRelayWindows(t0 + 500);
  EXPECT_EQ(link_.probes, 0);
  bridge_.relay().CheckRelayWindows(t0 + 1100);
  bridge_.relay().CheckRelayWindows(t0 + 1500);
  EXPECT_EQ(link_.probes, 1) << "once a second";
  bridge_.relay().OnRemoteGrant(FromY(), link_.grants.empty() ? kRelayWindow : link_.grants.back());  // an answer, no more
  const std::int64_t answered = MonotonicMs();
  bridge_.relay().CheckRelayWindows(answered + 4000);
  EXPECT_TRUE(Paired()) << "answered four seconds ago";
  EXPECT_EQ(link_.probes, 2);
  bridge_.relay().CheckRelayWindows(answered + CrossRelay::kRelayStallMs + 100);
  EXPECT_FALSE(Paired());
  EXPECT_EQ(port_.StatusesTo(kX), std::vector<int>{kDisconnected});
  EXPECT_EQ(link_.gones, 1);
}

// The receiving half: grants follow what the device was sent, and a probe is
// answered with the whole window past it.
TEST_P(CrossRelayTest, GrantsFollowWhatTheDeviceWasSent) {
  PairAcrossAndBridge();
  const std::size_t size = Datagrams() ? 1000 : 70 * 1024;
  FromYRelayed(0, Datagrams() ? 70 : 1, size);
  const std::uint64_t delivered = Datagrams() ? 70u * size : size;
  ASSERT_FALSE(link_.grants.empty()) << "more than a grant step was delivered";
  EXPECT_EQ(link_.grants.back(), delivered + kRelayWindow);
  const std::size_t grants = link_.grants.size();
  bridge_.relay().OnRemoteProbe(FromY());
  ASSERT_EQ(link_.grants.size(), grants + 1) << "a probe is always answered";
  EXPECT_EQ(link_.grants.back(), delivered + kRelayWindow);
}

// With the engine lost nothing can be told to the other server: our devices
// are told, and the pairs end here.
TEST_P(CrossRelayTest, LosingTheEngineEndsEveryPairAcrossServers) {
  PairAcrossAndBridge();
  const std::uint64_t ended = Ended(metrics::kEndEngineLost, Counted());
  bridge_.pairs().OnLinkLost();
  EXPECT_FALSE(Paired());
  EXPECT_EQ(port_.StatusesTo(kX), std::vector<int>{kDisconnected});
  EXPECT_EQ(link_.gones, 0);
  EXPECT_EQ(Ended(metrics::kEndEngineLost, Counted()) - ended, 1u);
}

// Past the budget of the queue toward the engine a datagram is dropped; a
// stream's sender that added to the queue waits for it to drain.
TEST_P(CrossRelayTest, PastTheQueuesBudgetDatagramsAreDroppedAndStreamsWait) {
  PairAcrossAndBridge();
  link_.over_budget = true;
  const std::size_t before = link_.relayed;
  const S_Delivery d = Send(100);
  EXPECT_TRUE(d.relayed);
  EXPECT_EQ(link_.relayed, Datagrams() ? before : before + 100);
  if (!Datagrams()) {
    EXPECT_TRUE(d.held);
    EXPECT_EQ(d.partner, kClusterQueueId);
    EXPECT_FALSE(bridge_.relay().HasRelayCredit(kClusterQueueId));
  }
  link_.over_budget = false;
  EXPECT_TRUE(bridge_.relay().HasRelayCredit(kClusterQueueId));
  EXPECT_FALSE(Send(100).held);
}

// A stream's sender is held unread by the service itself, through its port,
// while what it feeds takes no more: its partner's grant is used up, or the
// queue toward the engine is past its budget. The grant, the drain, or the
// end of the pair reads it again. A datagram never holds its sender: it is
// dropped instead.
TEST_P(CrossRelayTest, AStreamsSenderIsHeldUntilItsGrantOrTheQueueLetsItGoOn) {
  PairAcrossAndBridge();
  UseUpWindow();
  ASSERT_TRUE(Send(1000).held);
  EXPECT_EQ(port_.Paused(kX), !Datagrams()) << "past the grant";
  bridge_.relay().OnRemoteGrant(FromY(), link_.relayed + 64 * 1024);
  EXPECT_FALSE(port_.Paused(kX)) << "granted";

  link_.over_budget = true;
  ASSERT_TRUE(Send(100).relayed);
  EXPECT_EQ(port_.Paused(kX), !Datagrams()) << "past the queue's budget";
  link_.over_budget = false;
  bridge_.relay().OnClusterDrained();
  EXPECT_FALSE(port_.Paused(kX)) << "the queue drained";

  UseUpWindow();
  EXPECT_EQ(port_.Paused(kX), !Datagrams());
  bridge_.pairs().OnLinkLost();
  EXPECT_FALSE(port_.Paused(kX)) << "the pair ended: its bytes are X's own again";
}

// Our device's queue past its high mark holds the grant back: its fall below
// the low mark grants the window again, and a probe meanwhile is answered
// with the grant as it stands.
TEST_P(CrossRelayTest, TheGrantWaitsForOurDevicesQueueToDrain) {
  PairAcrossAndBridge();
  port_.SetQueueHigh(kX, true);
  const std::size_t grants = link_.grants.size();
  FromYRelayed(0, Datagrams() ? 100 : 1, Datagrams() ? 1000 : kRelayGrantStep + 1);
  EXPECT_EQ(link_.grants.size(), grants) << "no grant while the queue is high";
  bridge_.relay().OnRemoteProbe(FromY());
  ASSERT_EQ(link_.grants.size(), grants + 1);
  const std::uint64_t standing = link_.grants.back();
  port_.SetQueueHigh(kX, false);
  service_.OnDeviceDrained(kX);
  ASSERT_EQ(link_.grants.size(), grants + 2);
  EXPECT_GT(link_.grants.back(), standing) << "the window past what was delivered";
}

struct TurnCase {
  const char* name;
  std::int64_t skew;  // the second message's number, less the one due
  bool ends;
};

// Every message about the pair but a grant, a probe and its end is numbered:
// a frame for our device that comes out of turn (one before it lost, or one
// repeated) ends the pair and never reaches the device.
TEST_P(CrossRelayTest, AMessageOutOfTurnEndsThePairAndNeverReachesTheDevice) {
  const TurnCase cases[] = {{"in turn", 0, false}, {"one lost before it", 1, true}, {"repeated", -1, true}};
  const Bytes frame = {'X', 'T', 'V', 'O', 1, 2, 3};
  for (const TurnCase& c : cases) {
    SCOPED_TRACE(c.name);
    PairAcrossAndBridge();
    const std::uint64_t gaps = Ended(metrics::kEndGap, Counted());
    bridge_.pairs().OnRemoteFrame(NextFromY(), frame.data(), frame.size());
    S_CrossPair second = NextFromY();
    second.seq = static_cast<std::uint64_t>(static_cast<std::int64_t>(second.seq) + c.skew);
    bridge_.pairs().OnRemoteFrame(second, frame.data(), frame.size());
    EXPECT_EQ(Paired(), !c.ends);
    EXPECT_EQ(Ended(metrics::kEndGap, Counted()) - gaps, c.ends ? 1u : 0u);
    const std::vector<Bytes> sent = port_.SentTo(kX);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), frame), c.ends ? 1 : 2);
    EXPECT_EQ(port_.StatusesTo(kX), c.ends ? std::vector<int>{kDisconnected} : std::vector<int>{});
    Close(kX);
  }
}

struct ListCase {
  const char* name;
  std::optional<std::int64_t> next;  // what the list counts, less what arrived; none: not listed
  bool covers;                       // the list's range covers the pair
  bool ends;
  metrics::PairEnd why;
};

// Y's server lists the pairs it holds with ours twice a second, after all
// it sent before: a pair it leaves out has ended there (its end was lost),
// a count ahead of ours means messages were lost; either ends the pair here,
// telling our device and Y's server. A list that does not cover the pair
// says nothing of it.
TEST_P(CrossRelayTest, TheOtherServersListOfItsPairsEndsOnesItLostTrackOf) {
  const ListCase cases[] = {{"listed, all arrived", 0, true, false, metrics::kEndGap},
                            {"listed, one lost", 1, true, true, metrics::kEndGap},
                            {"left out", std::nullopt, true, true, metrics::kEndNotHeld},
                            {"outside the list's range", std::nullopt, false, false, metrics::kEndNotHeld}};
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    PairAcrossAndBridge();
    const std::uint64_t ended = Ended(c.why, Counted());
    const int gones = link_.gones;
    std::optional<std::uint64_t> next;
    if (c.next) next = next_from_y_ + static_cast<std::uint64_t>(*c.next);
    S_HeldList list = HeldByY(next);
    if (!c.covers) list.first = {link_.last_seek + 1, 0};
    bridge_.pairs().OnHeldList(list);
    EXPECT_EQ(Paired(), !c.ends);
    EXPECT_EQ(Ended(c.why, Counted()) - ended, c.ends ? 1u : 0u);
    EXPECT_EQ(link_.gones - gones, c.ends ? 1 : 0);
    EXPECT_EQ(port_.StatusesTo(kX), c.ends ? std::vector<int>{kDisconnected} : std::vector<int>{});
    EXPECT_EQ(link_.held.count(kX), c.ends ? 0u : 1u) << "held from the pairing, forgotten at its end";
    Close(kX);
  }
}

// A list from another connection of that server says nothing; a pair that
// its server has not listed for a while ends.
TEST_P(CrossRelayTest, APairItsServerStopsListingEnds) {
  PairAcrossAndBridge();
  S_HeldList stale = HeldByY(std::nullopt);
  stale.epoch = kEpoch - 1;
  bridge_.pairs().OnHeldList(stale);
  EXPECT_TRUE(Paired());
  const std::int64_t t0 = MonotonicMs();
  bridge_.pairs().OnHeldList(HeldByY(next_from_y_));
  bridge_.pairs().CheckListed(t0 + CrossPairs::kUnlistedMs - 500);
  EXPECT_TRUE(Paired());
  const std::uint64_t ended = Ended(metrics::kEndNotHeld, Counted());
  bridge_.pairs().CheckListed(MonotonicMs() + CrossPairs::kUnlistedMs + 100);
  EXPECT_FALSE(Paired());
  EXPECT_EQ(Ended(metrics::kEndNotHeld, Counted()) - ended, 1u);
  EXPECT_EQ(port_.StatusesTo(kX), std::vector<int>{kDisconnected});
}

// The window granted is the round trip's worth at the relay rate, between
// the base and the largest window, and what it takes past the base comes
// from the server's budget and goes back when the pair ends. The sender
// takes grants up to the largest window.
TEST_P(CrossRelayTest, TheWindowSpansTheRoundTripWithinTheBudget) {
  struct Case {
    std::int64_t rtt_ms;
    std::uint64_t room;
    std::uint64_t window;
  };
  const Case cases[] = {{0, 64u << 20, kRelayWindow},
                        {1, 64u << 20, kRelayWindow},
                        {60, 64u << 20, RelayWindowFor(60)},
                        {150, 64u << 20, kMostRelayWindow},
                        {150, 1u << 20, kRelayWindow + (1u << 20)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rtt_ms);
    link_.rtt_ms = c.rtt_ms;
    link_.room = c.room;
    PairAcrossAndBridge();
    bridge_.relay().OnRemoteProbe(FromY());
    ASSERT_FALSE(link_.grants.empty());
    EXPECT_EQ(link_.grants.back(), c.window) << "nothing delivered yet: the window is the grant";
    EXPECT_EQ(link_.room, c.room - (c.window - kRelayWindow));
    Close(kX);
    EXPECT_EQ(link_.room, c.room) << "the pair's end gives its room back";
  }
  EXPECT_GT(RelayWindowFor(60), kRelayWindow);
  EXPECT_LT(RelayWindowFor(60), kMostRelayWindow);

  PairAcrossAndBridge();
  UseUpWindow();
  ASSERT_TRUE(Send(1000).held);
  bridge_.relay().OnRemoteGrant(FromY(), link_.relayed + kMostRelayWindow - kRelayWindow);
  EXPECT_FALSE(Send(1000).held) << "a grant of the largest window is taken";
}

INSTANTIATE_TEST_SUITE_P(Transports, CrossRelayTest, ::testing::Values(kTcp, kUdp),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace servicetest
