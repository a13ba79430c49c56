// Relay to a partner on another server, through a link that only records:
// never more than that server granted. A stream's sender is held once its
// grant is used up (what it read before the hold still goes); a datagram past
// the grant is dropped and counted; a grant lets the next one through.
#include <cstring>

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
  void Accept(const std::string&, std::uint64_t, CONNID, const S_RemoteDevice&) override {}
  void Forward(const std::string&, CONNID, CONNID, const std::uint8_t*, std::size_t) override {}
  void Update(const std::string&, CONNID, const S_RemoteDevice&) override {}
  void Gone(const std::string&, CONNID, CONNID) override {}
  void Relay(const std::string&, CONNID, CONNID) override { ++relay_switches; }
  void Relayed(const std::string&, CONNID, CONNID, const std::uint8_t*, std::size_t length) override {
    relayed += length;
  }
  void Grant(const std::string&, CONNID, CONNID, std::uint64_t) override {}

  std::uint64_t last_seek = 0;
  int relay_switches = 0;
  std::size_t relayed = 0;
};

constexpr CONNID kX = 1;
constexpr CONNID kRemoteY = 77;
const char* const kOtherServer = "srv-b";

class CrossRelayTest : public ServiceTest {
 protected:
  CrossRelayTest() { service_.AttachCluster(link_, port_); }

  // X here, paired with Y on another server, relay on.
  void PairAcrossAndBridge() {
    Configure(kX, kMacX, kMacY);
    ASSERT_NE(link_.last_seek, 0u) << "X has nobody here: its server seeks";
    S_RemoteDevice y;
    y.instance = kOtherServer;
    y.conn = kRemoteY;
    std::memcpy(y.config.m_mac, kMacY.data(), 6);
    std::memcpy(y.config.m_pair_mac, kMacX.data(), 6);
    service_.OnSeekAccepted(kX, link_.last_seek, y);
    Deliver(kX, testsupport::BridgeTag());
    ASSERT_EQ(link_.relay_switches, 1);
  }
  S_Delivery Send(std::size_t n) {
    const Bytes piece(n, 0x5A);
    return service_.OnReceive(port_, kX, piece.data(), static_cast<int>(piece.size()));
  }
  static std::uint64_t Dropped() { return metrics::ReadTotals().cluster_relay_dropped[metrics::kUdp]; }

  RecordingLink link_;
};

TEST_P(CrossRelayTest, NeverMoreThanGrantedGoesAcross) {
  PairAcrossAndBridge();
  const bool datagrams = transport_.clears_older;  // UDP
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
  EXPECT_EQ(link_.relayed, datagrams ? kFits * kPiece : (kFits + 1) * kPiece)
      << "a datagram past the grant is dropped; a stream's bytes read before the hold still go";
  EXPECT_EQ(Dropped() - dropped_before, datagrams ? 1u : 0u);

  const std::size_t before_grant = link_.relayed;
  service_.OnRemoteGrant(kOtherServer, kX, kRemoteY, 64 * 1024);
  const S_Delivery after = Send(kPiece);
  EXPECT_TRUE(after.relayed);
  EXPECT_FALSE(after.held) << "the grant covers the overdraft and more";
  EXPECT_EQ(link_.relayed, before_grant + kPiece);
}

INSTANTIATE_TEST_SUITE_P(Transports, CrossRelayTest, ::testing::Values(kTcp, kUdp),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace servicetest
