// The tunnel's filter flow source against a provider that records what it is
// given: first packets offered as outbound socket flows with their owners,
// verdicts applied, close reports for the flows asked about, and owners that
// become known later.
#include "system_vpn/tunnel_filter_flow_source.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/fixtures/fake_code_identity_resolver.h"

namespace tunnel_filter_flow_source_test {

using namespace krv::netext;

class RecordingFilterProvider final : public FilterDataProviderBase {
 public:
  void startFilterWithCompletionHandler(StartCompletion completion) override {
    ++starts;
    applySettings(FilterSettings{}, std::move(completion));
  }
  void stopFilterWithReason(int64_t, Completion completion) override {
    ++stops;
    completion();
  }
  FilterNewFlowVerdict handleNewFlow(const FilterFlow& flow) override {
    offered.push_back(flow);
    return verdict;
  }
  bool handleInboundDataFromFlow(const FilterFlow&, uint64_t, const std::vector<uint8_t>&) override { return true; }
  bool handleOutboundDataFromFlow(const FilterFlow&, uint64_t, const std::vector<uint8_t>&) override { return true; }
  bool handleInboundDataCompleteForFlow(const FilterFlow&) override { return true; }
  bool handleOutboundDataCompleteForFlow(const FilterFlow&) override { return true; }
  void handleReport(const FilterReport& report) override { reports.push_back(report); }
  void handleFlowOwnerKnown(const FilterFlow& flow) override { ownersKnown.push_back(flow); }

  FilterNewFlowVerdict verdict;
  int starts = 0;
  int stops = 0;
  std::vector<FilterFlow> offered;
  std::vector<FilterReport> reports;
  std::vector<FilterFlow> ownersKnown;
};

SilSockAddress address(const char* text, uint16_t port) {
  SilSockAddress a{};
  if (inet_pton(AF_INET, text, a.m_address.ipv4.addr_b) == 1) {
    a.m_address.ipv4.addr_family = kSilFamilyIpv4;
  } else {
    inet_pton(AF_INET6, text, a.m_address.ipv6.addr);
    a.m_address.ipv6.addr_family = kSilFamilyIpv6;
  }
  a.m_address.ipv4.port = htons(port);
  return a;
}

class TunnelFilterFlowSourceTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingFilterProvider> provider = std::make_shared<RecordingFilterProvider>();
  std::shared_ptr<krv::testing::FakeCodeIdentityResolver> resolver =
      std::make_shared<krv::testing::FakeCodeIdentityResolver>();
  TunnelFilterFlowSource source{provider, resolver};
  const SocketTuple tcp{address("10.8.0.2", 40000), address("192.0.2.10", 443), 6};
  const SocketTuple udp6{address("fd00::2", 5000), address("2001:db8::53", 53), 17};
};

TEST_F(TunnelFilterFlowSourceTest, FlowsPassUnofferedUntilTheFilterRuns) {
  EXPECT_TRUE(source.offerFirstPacket(tcp));
  EXPECT_TRUE(provider->offered.empty());
  ASSERT_FALSE(source.start(false));
  EXPECT_TRUE(source.appliedSettings());
  source.stop(0);
  EXPECT_EQ(provider->stops, 1);
  provider->verdict.drop = true;
  EXPECT_TRUE(source.offerFirstPacket(tcp));
  EXPECT_TRUE(provider->offered.empty());
}

TEST_F(TunnelFilterFlowSourceTest, FirstPacketsAreOfferedAsOutboundSocketFlowsWithTheirOwner) {
  resolver->setSocketOwner(tcp, IdentityToken{77, 123, 1000});
  ASSERT_FALSE(source.start(false));
  EXPECT_TRUE(source.offerFirstPacket(tcp));
  EXPECT_TRUE(source.offerFirstPacket(udp6));
  EXPECT_TRUE(source.offerFirstPacket(SocketTuple{tcp.local, tcp.remote, 1}));  // not TCP or UDP: never offered
  ASSERT_EQ(provider->offered.size(), 2u);
  const FilterFlow& first = provider->offered[0];
  EXPECT_TRUE(first.socketFlow);
  EXPECT_EQ(first.direction, FilterDirection::Outbound);
  EXPECT_EQ(first.local, (FilterEndpoint{true, "10.8.0.2", 40000}));
  EXPECT_EQ(first.remote, (FilterEndpoint{true, "192.0.2.10", 443}));
  EXPECT_EQ(first.protocol, 6);
  EXPECT_EQ(first.identity, (IdentityToken{77, 123, 1000}));
  const FilterFlow& second = provider->offered[1];
  EXPECT_EQ(second.remote, (FilterEndpoint{true, "2001:db8::53", 53}));
  EXPECT_FALSE(second.identity);  // no socket found: no owner
  EXPECT_NE(first.id, second.id);

  provider->verdict.drop = true;
  EXPECT_FALSE(source.offerFirstPacket(tcp));
}

TEST_F(TunnelFilterFlowSourceTest, OnlyReportedFlowsGetOneCloseReport) {
  ASSERT_FALSE(source.start(false));
  provider->verdict.shouldReport = true;
  EXPECT_TRUE(source.offerFirstPacket(tcp));
  provider->verdict.shouldReport = false;
  EXPECT_TRUE(source.offerFirstPacket(udp6));

  source.socketDestroyed(udp6);  // not asked about
  EXPECT_TRUE(provider->reports.empty());
  source.socketDestroyed(tcp);
  source.socketDestroyed(tcp);
  ASSERT_EQ(provider->reports.size(), 1u);
  EXPECT_EQ(provider->reports[0].event, FilterReportEvent::FlowClosed);
  EXPECT_EQ(provider->reports[0].flow.id, provider->offered[0].id);

  // An unconnected UDP socket's end names only its local port: every awaited
  // flow of that port ends, others stay.
  provider->verdict.shouldReport = true;
  const SocketTuple toA{address("10.8.0.2", 5353), address("192.0.2.1", 53), 17};
  const SocketTuple toB{address("10.8.0.2", 5353), address("192.0.2.2", 53), 17};
  const SocketTuple otherPort{address("10.8.0.2", 5354), address("192.0.2.1", 53), 17};
  for (const SocketTuple& t : {toA, toB, otherPort}) EXPECT_TRUE(source.offerFirstPacket(t));
  source.socketDestroyed(SocketTuple{address("0.0.0.0", 5353), address("0.0.0.0", 0), 17});
  EXPECT_EQ(provider->reports.size(), 3u);
  source.socketDestroyed(otherPort);
  EXPECT_EQ(provider->reports.size(), 4u);

  // A stop forgets the flows awaiting their close.
  provider->verdict.shouldReport = true;
  EXPECT_TRUE(source.offerFirstPacket(tcp));
  source.stop(0);
  source.socketDestroyed(tcp);
  EXPECT_EQ(provider->reports.size(), 4u);
}

TEST_F(TunnelFilterFlowSourceTest, AnOwnerFoundLaterIsToldOnceForReportedFlows) {
  resolver->setSocketOwner(tcp, IdentityToken{0, 0, 1000});  // the socket, its process not yet known
  ASSERT_FALSE(source.start(false));
  provider->verdict.shouldReport = true;
  EXPECT_TRUE(source.offerFirstPacket(tcp));
  ASSERT_EQ(provider->offered.size(), 1u);
  EXPECT_FALSE(provider->offered[0].identity);

  // A rescan that still does not name the process keeps the flow waiting.
  source.ownersRescanned();
  EXPECT_TRUE(provider->ownersKnown.empty());

  // The next names it: the provider is told once, and the close report
  // carries the owner.
  resolver->setSocketOwner(tcp, IdentityToken{77, 123, 1000});
  source.ownersRescanned();
  source.ownersRescanned();
  ASSERT_EQ(provider->ownersKnown.size(), 1u);
  EXPECT_EQ(provider->ownersKnown[0].id, provider->offered[0].id);
  EXPECT_EQ(provider->ownersKnown[0].identity, (IdentityToken{77, 123, 1000}));
  source.socketDestroyed(tcp);
  ASSERT_EQ(provider->reports.size(), 1u);
  EXPECT_EQ(provider->reports[0].flow.identity, (IdentityToken{77, 123, 1000}));

  // An owner not found in three rescans is given up.
  const SocketTuple late{address("10.8.0.2", 40001), address("192.0.2.10", 443), 6};
  resolver->setSocketOwner(late, IdentityToken{0, 0, 1000});
  EXPECT_TRUE(source.offerFirstPacket(late));
  for (uint32_t i = 0; i < kOwnerRescanAttempts; ++i) source.ownersRescanned();
  resolver->setSocketOwner(late, IdentityToken{79, 125, 1000});
  source.ownersRescanned();
  EXPECT_EQ(provider->ownersKnown.size(), 1u);

  // A flow that was not asked about is not followed up.
  resolver->setSocketOwner(udp6, IdentityToken{0, 0, 1000});
  provider->verdict.shouldReport = false;
  EXPECT_TRUE(source.offerFirstPacket(udp6));
  resolver->setSocketOwner(udp6, IdentityToken{78, 124, 1000});
  source.ownersRescanned();
  EXPECT_EQ(provider->ownersKnown.size(), 1u);
}

}  // namespace tunnel_filter_flow_source_test
