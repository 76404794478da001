// The connection's NAT64 table (requests 0x2014 and 0x2015) and the
// send-blocked indication of a full send queue, on the running engine.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_engine.h"
#include "transport/frame/hvx_control_block.h"
#include "services/hvx/hvx_services.h"
#include "tests/fixtures/hvx_engine_fixture.h"

namespace hvx_nat64_test {

using namespace krv::hvx;

SilSockAddress ipv6(const char* text, uint16_t port) {
  SilSockAddress a{};
  a.m_address.ipv6.addr_family = kSilFamilyIpv6;
  a.m_address.ipv6.port = htons(port);
  EXPECT_EQ(inet_pton(AF_INET6, text, a.m_address.ipv6.addr), 1);
  return a;
}

class HvxNat64Test : public krv::testing::HvxEngineTest {
 protected:
  Status set(uint32_t handle, const SilSockAddress& local, const SilSockAddress& prefix, uint8_t length) {
    RequestBlock* r = request(HVX_REQ_NAT64_SET, sizeof(HvxNat64Parameters));
    HvxNat64Parameters p{};
    p.handle = handle;
    p.prefixLength = length;
    p.localAddress = local;
    p.prefixAddress = prefix;
    std::memcpy(r->data, &p, sizeof p);
    EXPECT_GE(::hvxDispatchRequest(r), 0);
    settleEngine();
    EXPECT_EQ(recorder_.timesCompleted(r), 1);
    return recorder_.statusOf(r);
  }
};

TEST_F(HvxNat64Test, SixteenEntriesAnUpdateInPlaceAndAClear) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  const SilSockAddress prefix = ipv6("64:ff9b::", 0);
  char text[64];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(text, sizeof text, "fd00::%x", i + 1);
    EXPECT_EQ(set(handle, ipv6(text, 4000 + i), prefix, 96), kStatusSuccess) << i;
  }
  EXPECT_EQ(set(handle, ipv6("fd00::99", 1), prefix, 96), kStatusNoMemory) << "a seventeenth local address";
  // The same local address on another port replaces its prefix.
  EXPECT_EQ(set(handle, ipv6("fd00::3", 9), ipv6("2001:db8:64::", 77), 64), kStatusSuccess);
  onEngine([&] {
    const HvxNat64Table& t = hvxNat64Table(c);
    EXPECT_EQ(t.count, 16u);
    EXPECT_EQ(t.entries[2].prefixLength, 64);
    const SilSockAddress wanted = ipv6("2001:db8:64::", 0);
    const SilAddress expected = silSockAddressWithoutPort(&wanted);
    EXPECT_EQ(std::memcmp(&t.entries[2].prefixAddress, &expected, sizeof expected), 0) << "port cleared";
    const SilSockAddress local = ipv6("fd00::3", 0);
    const SilAddress localExpected = silSockAddressWithoutPort(&local);
    EXPECT_EQ(std::memcmp(&t.entries[2].localAddress, &localExpected, sizeof localExpected), 0)
        << "the first port stays cleared";
  });
  RequestBlock* clear = request(HVX_REQ_NAT64_CLEAR, 12);
  std::memcpy(clear->data + 8, &handle, 4);
  EXPECT_GE(::hvxDispatchRequest(clear), 0);
  settleEngine();
  EXPECT_EQ(recorder_.statusOf(clear), kStatusSuccess);
  onEngine([&] { EXPECT_EQ(hvxNat64Table(c).count, 0u); });
  EXPECT_EQ(set(handle, ipv6("fd00::99", 1), prefix, 96), kStatusSuccess) << "room again after the clear";
  releaseConnection(handle);
  EXPECT_EQ(set(handle, ipv6("fd00::1", 1), prefix, 96), kStatusHvxBadRequest) << "unknown connection";
  EXPECT_TRUE(recorder_.eachCompletedOnce());
}

TEST_F(HvxNat64Test, AShortRequestIsRefusedWithoutTouchingAnything) {
  RequestBlock* r = request(HVX_REQ_NAT64_SET, 6);
  EXPECT_GE(::hvxDispatchRequest(r), 0);
  RequestBlock* clear = request(HVX_REQ_NAT64_CLEAR, 4);
  EXPECT_GE(::hvxDispatchRequest(clear), 0);
  settleEngine();
  EXPECT_EQ(recorder_.statusOf(r), kStatusHvxBadRequest);
  EXPECT_EQ(recorder_.statusOf(clear), kStatusHvxBadRequest);
}

TEST_F(HvxNat64Test, AFullSendQueueTellsTheSessionCoreOnce) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  onEngine([&] { pktQueueSetLimit(hvxQueue(c, kHvxSWKQ), 2); });
  EXPECT_GE(::hvxDispatchRequest(sendRequest(HVX_REQ_SEND, handle, 10)), 0);
  EXPECT_TRUE(session_->hvxIndications().empty()) << "room left";
  EXPECT_GE(::hvxDispatchRequest(sendRequest(HVX_REQ_SEND, handle, 10)), 0);  // now full
  EXPECT_EQ(hvxIndicateSendBlocked(c), kStatusSuccess);                    // a second call while blocked
  const auto indications = session_->hvxIndications();
  ASSERT_EQ(indications.size(), 1u);
  EXPECT_EQ(indications[0].code, HVX_IND_SEND_BLOCKED);
  EXPECT_EQ(indications[0].handle, handle);
  ASSERT_EQ(indications[0].payload.size(), 12u);
  uint32_t carried = 0;
  std::memcpy(&carried, indications[0].payload.data() + 8, 4);
  EXPECT_EQ(carried, handle);
  session_->pump();
  releaseConnection(handle);
  EXPECT_TRUE(recorder_.eachCompletedOnce());
}

// The control items waiting on the connection's control queue, as (type, value).
std::vector<std::pair<uint16_t, uint16_t>> controlItems(HvxConnection* c) {
  std::vector<std::pair<uint16_t, uint16_t>> out;
  PacketQueue* q = hvxQueue(c, kHvxINBQ);
  for (PktLinks* l = q->head.next; l != &q->head; l = l->next) {
    const auto* r = reinterpret_cast<const RequestBlock*>(l);
    uint16_t item[2] = {};
    if (r->data && r->length >= 4) std::memcpy(item, r->data, 4);
    out.emplace_back(item[0], item[1]);
  }
  return out;
}

TEST_F(HvxNat64Test, LinkSpeedChangesAndControlValuesReachTheControlQueue) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  EXPECT_EQ(hvxSendControlValue(handle ^ 0x10000, 1), kStatusHvxBadRequest);
  EXPECT_EQ(hvxSendControlValue(handle, 42), kStatusSuccess);
  // A new connection's link is fast (ulFlags2 0x80 clear).
  onEngine([&] {
    EXPECT_EQ(c->ulFlags2 & kHvxFlag2LinkSlow, 0u);
    hvxSetLinkSpeed(c, true, true);   // unchanged: nothing queued
    hvxSetLinkSpeed(c, false, true);  // slower: the peer hears item 3
    EXPECT_EQ(c->ulFlags2 & kHvxFlag2LinkSlow, kHvxFlag2LinkSlow);
    hvxSetLinkSpeed(c, true, true);   // faster: item 4
    EXPECT_EQ(c->ulFlags2 & kHvxFlag2LinkSlow, 0u);
    c->usOptions |= 0x300;
    c->ulAutoCompressionEnabled = 1;
    hvxSetLinkSpeed(c, false, false);  // slower without telling the peer
  });
  settleEngine();
  onEngine([&] {
    using Item = std::pair<uint16_t, uint16_t>;
    // The items as the peer reads them: 3 the link is slow, 4 it is fast.
    EXPECT_EQ(controlItems(c), (std::vector<Item>{{kHvxControlItemValue, 42}, {kHvxControlLinkSlow, 0},
                                                  {kHvxControlLinkFast, 0}}));
    EXPECT_EQ(c->ulFlags2 & kHvxFlag2LinkSlow, kHvxFlag2LinkSlow) << "slowed down: the slow-link flag";
    EXPECT_NE(c->ulFlags2 & kHvxFlag2CompressionRecheck, 0u) << "slowing down with automatic compression";
  });
  releaseConnection(handle);
}

}  // namespace hvx_nat64_test
