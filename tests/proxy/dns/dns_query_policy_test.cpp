#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "net/packet/dns_parser.h"
#include "proxy/dns/dns_answer.h"
#include "proxy/flow/flow_entry.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/packet_builder.h"

namespace dns_query_policy_test {

using namespace vpn::proxy;
using krv::testing::Bytes;

class DnsQueryPolicyTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    session_.onWritePacket = [this](const PacketInfo& p) {
      written_.emplace_back(p.m_pktBuf.data, p.m_pktBuf.data + p.m_pktBuf.totalSize);
      return kStatusSuccess;
    };
  }
  Status check(uint16_t flags, FlowVerdict& verdict) {
    Bytes dns = krv::testing::dnsHeader(0x5151, flags, 1, 0);
    const Bytes q = krv::testing::dnsQuestion(krv::testing::dnsWireName("blocked.corp"), 1);
    dns.insert(dns.end(), q.begin(), q.end());
    packet_ = krv::testing::ipv4Packet(17, krv::testing::ip4("10.0.0.2"), krv::testing::ip4("192.0.2.53"),
                                       krv::testing::udpDatagram(40000, 53, dns));
    PacketInfo info;
    EXPECT_EQ(packetParse(info, PacketBuffer{packet_.data(), 0, static_cast<uint32_t>(packet_.size())}, kIfTypeIp), 0);
    FlowKey key{};
    return dnsProxyCheckQueryPolicy(std::make_shared<FlowEntry>(key, 2, 0, 0, 9), info, verdict);
  }
  krv::testing::FakeSessionCore session_;
  krv::testing::FakePolicyEngine policy_;
  std::vector<Bytes> written_;
  Bytes packet_;
};

TEST_F(DnsQueryPolicyTest, QueryTheRulesStopIsAnsweredRefusedAndDropped) {
  session_.connectionState = kVpnConnected;
  FlowVerdict verdict{};
  verdict.result = POLICY_RESULT_BLOCKED;
  EXPECT_EQ(check(0x0100, verdict), kStatusAccessDenied);
  EXPECT_EQ(verdict.result, static_cast<uint32_t>(POLICY_RESULT_BLOCKED));
  EXPECT_EQ(verdict.provisional, 1);
  ASSERT_EQ(written_.size(), 1u);
  DnsPacketInfo answer;
  packetInfoInitFromBuffer(answer, written_[0].data(), static_cast<uint32_t>(written_[0].size()), kIfTypeIp);
  ASSERT_NE(answer.m_dnsHeader, nullptr);
  EXPECT_EQ(packetRead16(&answer.m_dnsHeader->id), 0x5151);
  EXPECT_EQ(dnsRcode(packetRead16(&answer.m_dnsHeader->flags)), 5);
}

TEST_F(DnsQueryPolicyTest, AllowedFlowKeepsItsQuery) {
  session_.connectionState = kVpnConnected;
  FlowVerdict verdict{};
  verdict.result = POLICY_RESULT_ALLOW;
  EXPECT_EQ(check(0x0100, verdict), kStatusSuccess);
  EXPECT_EQ(verdict.provisional, 0);
  EXPECT_TRUE(written_.empty());
}

TEST_F(DnsQueryPolicyTest, HeldUpdateContinuesThroughTheClassifier) {
  session_.connectionState = kVpnConnected;
  FlowVerdict verdict{};
  verdict.result = POLICY_RESULT_BLOCKED;
  EXPECT_EQ(check(0x2800, verdict), kStatusSuccess);  // opcode 5: a dynamic update
  EXPECT_EQ(verdict.provisional, 0);
  EXPECT_TRUE(written_.empty());
}

TEST_F(DnsQueryPolicyTest, BypassPassesEveryQuery) {
  session_.bypassActive = true;
  FlowVerdict verdict{};
  verdict.result = POLICY_RESULT_BLOCKED;
  EXPECT_EQ(check(0x0100, verdict), kStatusSuccess);
  EXPECT_TRUE(written_.empty());
}

}  // namespace dns_query_policy_test
