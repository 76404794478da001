// A connection's addresses and MTU: the address check, the server's address
// list and the moves along it, NAT64 synthesis, the removal of addresses,
// the MTU arithmetic, the message sizes and what the peer is told.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "transport/engine/hvx_compression.h"
#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_frame_path.h"
#include "transport/engine/hvx_peer_address.h"
#include "transport/engine/hvx_peer_events.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_diags_notifications.h"
#include "tests/fixtures/hvx_engine_fixture.h"

namespace hvx_peer_address_test {

using namespace krv::hvx;
using krv::testing::HvxEngineTest;

SilSockAddress v4(const char* text, uint16_t port) {
  SilSockAddress a{};
  a.m_address.ipv4.addr_family = kSilFamilyIpv4;
  a.m_address.ipv4.port = htons(port);
  inet_pton(AF_INET, text, &a.m_address.ipv4.addr);
  return a;
}

SilSockAddress v6(const char* text, uint16_t port, uint32_t scope = 0) {
  SilSockAddress a{};
  a.m_address.ipv6.addr_family = kSilFamilyIpv6;
  a.m_address.ipv6.port = htons(port);
  a.m_address.ipv6.scope_id = scope;
  inet_pton(AF_INET6, text, a.m_address.ipv6.addr);
  return a;
}

TEST(HvxAddressCheckTest, EachKindOfUnusableAddressHasItsStatus) {
  SilSockAddress noFamily{};
  SilSockAddress otherFamily = v4("10.0.0.1", 5008);
  otherFamily.m_address.ipv4.addr_family = 5;
  const struct {
    const char* what;
    SilSockAddress address;
    Status expected;
  } cases[] = {
      {"family 0", noFamily, kStatusHvxInvalidAddress},
      {"IPv4 multicast", v4("224.0.0.1", 5008), kStatusHvxInvalidAddress},
      {"top of the multicast range", v4("239.255.255.255", 5008), kStatusHvxInvalidAddress},
      {"broadcast", v4("255.255.255.255", 5008), kStatusHvxInvalidAddress},
      {"IPv6 multicast", v6("ff02::1", 5008), kStatusHvxInvalidAddress},
      {"IPv4 zero address", v4("0.0.0.0", 5008), kStatusHvxIdentityNotSet},
      {"IPv6 zero address", v6("::", 5008), kStatusHvxIdentityNotSet},
      {"port 0", v4("10.0.0.1", 0), kStatusHvxPortNotSet},
      {"another family", otherFamily, kStatusHvxPortNotSet},
      {"IPv4", v4("10.0.0.1", 5008), kStatusSuccess},
      {"below the multicast range", v4("223.255.255.255", 1), kStatusSuccess},
      {"IPv6 :: with a scope", v6("::", 5008, 3), kStatusSuccess},
  };
  for (const auto& c : cases) EXPECT_EQ(hvxValidateAddress(&c.address), c.expected) << c.what;
  EXPECT_EQ(hvxValidateAddress(nullptr), kStatusHvxInvalidAddress);
}

TEST(HvxAddressCheckTest, AddressesMatchByFamilyAddressPortAndCompatibleScope) {
  EXPECT_TRUE(hvxPeerAddressMatch(v6("fd00::1", 1, 0), v6("fd00::1", 1, 4)));
  EXPECT_TRUE(hvxPeerAddressMatch(v6("fd00::1", 1, 4), v6("fd00::1", 1, 4)));
  EXPECT_FALSE(hvxPeerAddressMatch(v6("fd00::1", 1, 3), v6("fd00::1", 1, 4)));
  EXPECT_FALSE(hvxPeerAddressMatch(v4("10.0.0.1", 1), v4("10.0.0.1", 2)));
  EXPECT_FALSE(hvxPeerAddressMatch(v4("0.0.0.0", 1), v6("::", 1)));
}

class HvxPeerAddressTest : public HvxEngineTest {
 protected:
  // A connection held by the session core (its context set), on the engine thread.
  uint32_t owned(HvxConnection** out) {
    const uint32_t handle = newConnection(out);
    onEngine([&] { (*out)->pBindingContext = this; });
    return handle;
  }
  krv::testing::FakeDiagsNotifications diags_;
};

TEST_F(HvxPeerAddressTest, SettingTheSamePeerAddressTwiceCountsOneUpdateAndOneNotice) {
  HvxConnection* c = nullptr;
  const uint32_t handle = owned(&c);
  const SilSockAddress a = v4("10.1.0.1", 5008);
  onEngine([&] {
    hvxSetPeerAddress(c, &a);
    hvxSetPeerAddress(c, &a);
    EXPECT_EQ(c->ulPeerAddressUpdates, 1u);
    EXPECT_TRUE(hvxPeerAddressMatch(c->sPeerAddress, a));
  });
  EXPECT_EQ(session_->connectionChecks(), std::vector<uint32_t>{handle}) << "one notice";
  const auto notices = diags_.peerAddressChanges();
  ASSERT_EQ(notices.size(), 1u) << "a reachable peer's new address";
  EXPECT_TRUE(hvxPeerAddressMatch(notices[0].address, a));
  releaseConnection(handle);
}

TEST_F(HvxPeerAddressTest, TheNextAddressFollowsTheListCyclicallyInTheSourcesFamily) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  const SilSockAddress a = v4("10.1.0.1", 5008), b = v4("10.1.0.2", 5008), six = v6("fd00::9", 5008),
                       cc = v4("10.1.0.3", 5008);
  const SilSockAddress list[] = {a, b, six, cc};
  onEngine([&] {
    c->sSourceAddress = v4("10.9.0.1", 0);
    EXPECT_EQ(hvxSetAddressList(c, list, 4, false), 1u);
    hvxSetPeerAddress(c, &b);
    SilSockAddress next{};
    ASSERT_TRUE(hvxNextPeerAddress(c, &next));
    EXPECT_TRUE(hvxPeerAddressMatch(next, cc)) << "the IPv6 entry is skipped";
    hvxSetPeerAddress(c, &next);
    ASSERT_TRUE(hvxNextPeerAddress(c, &next));
    EXPECT_TRUE(hvxPeerAddressMatch(next, a)) << "round to the start";
    // A peer that is not on the list has no next address.
    const SilSockAddress stranger = v4("10.7.7.7", 5008);
    hvxSetPeerAddress(c, &stranger);
    EXPECT_FALSE(hvxNextPeerAddress(c, &next));
    // From the start, for an IPv6 source: the IPv6 entry.
    c->sSourceAddress = v6("fd00::1", 0);
    ASSERT_TRUE(hvxAddressForSourceFamily(c, &next));
    EXPECT_TRUE(hvxPeerAddressMatch(next, six));
  });
  releaseConnection(handle);
}

TEST_F(HvxPeerAddressTest, AListMergesOnlyNewEntriesAndAnEmptyListIsNone) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  const SilSockAddress a = v4("10.1.0.1", 5008), b = v4("10.1.0.2", 5008), c3 = v4("10.1.0.3", 5008);
  onEngine([&] {
    const SilSockAddress first[] = {a, b};
    EXPECT_EQ(hvxSetAddressList(c, first, 2, true), 1u) << "no list yet: taken as it is";
    const SilSockAddress again[] = {b, a};
    EXPECT_EQ(hvxSetAddressList(c, again, 2, true), 0u) << "nothing new";
    const SilSockAddress more[] = {b, c3};
    EXPECT_EQ(hvxSetAddressList(c, more, 2, true), 1u);
    SilSockAddress got[4];
    ASSERT_EQ(hvxCopyAddressList(c, got, 4), 3u);
    EXPECT_TRUE(hvxPeerAddressMatch(got[0], a));
    EXPECT_TRUE(hvxPeerAddressMatch(got[1], b));
    EXPECT_TRUE(hvxPeerAddressMatch(got[2], c3));
    EXPECT_EQ(hvxSetAddressList(c, more, 2, false), 1u) << "replaced";
    EXPECT_EQ(hvxCopyAddressList(c, got, 4), 2u);
    EXPECT_EQ(hvxSetAddressList(c, nullptr, 0, false), 1u);
    EXPECT_EQ(c->pAddressList, nullptr);
  });
  releaseConnection(handle);
}

TEST_F(HvxPeerAddressTest, AnIpv4PeerOfAnIpv6SourceWithANat64PrefixIsSynthesised) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  const struct {
    uint8_t prefixLength;
    const char* prefix;
    const char* expected;
  } cases[] = {
      {96, "64:ff9b::", "64:ff9b::c000:221"},
      {64, "2001:db8:1:2::", "2001:db8:1:2:c0:2:2100:0"},
      {32, "2001:db8::", "2001:db8:c000:221::"},
      {56, "2001:db8:1:200::", "2001:db8:1:2c0:0:221::"},
  };
  for (const auto& k : cases) {
    onEngine([&] {
      auto* table = reinterpret_cast<HvxNat64Table*>(c->sInterfaceInfo);
      *table = HvxNat64Table{};
      table->count = 1;
      const SilSockAddress local = v6("2001:db8:ffff::5", 0), prefix = v6(k.prefix, 0);
      std::memcpy(&table->entries[0].localAddress, &local, sizeof(SilAddress));
      std::memcpy(&table->entries[0].prefixAddress, &prefix, sizeof(SilAddress));
      table->entries[0].prefixLength = k.prefixLength;
      c->sSourceAddress = local;
      const SilSockAddress server = v4("192.0.2.33", 443);
      hvxSetPeerAddress(c, &server);
      EXPECT_TRUE(hvxPeerAddressMatch(c->sPeerAddress, v6(k.expected, 443))) << "prefix length " << int{k.prefixLength};
      // An IPv6 peer is taken as it is.
      const SilSockAddress direct = v6("2001:db8:9::1", 443);
      hvxSetPeerAddress(c, &direct);
      EXPECT_TRUE(hvxPeerAddressMatch(c->sPeerAddress, direct));
    });
  }
  releaseConnection(handle);
}

TEST_F(HvxPeerAddressTest, RemovingAddressesMovesThePeerAndTheLastOneEndsTheConnection) {
  HvxConnection* c = nullptr;
  const uint32_t handle = owned(&c);
  const SilSockAddress a = v4("10.1.0.1", 5008), b = v4("10.1.0.2", 5008);
  onEngine([&] {
    c->sSourceAddress = v4("10.9.0.1", 0);
    const SilSockAddress list[] = {a, b};
    hvxSetAddressList(c, list, 2, false);
    hvxSetPeerAddress(c, &a);
    const SilSockAddress unknown = v4("10.1.0.9", 5008);
    EXPECT_EQ(hvxRemovePeerAddress(c, &unknown), kStatusNotFound);
    const SilSockAddress otherPort = v4("10.1.0.1", 7000);
    EXPECT_EQ(hvxRemovePeerAddress(c, &otherPort), kStatusNotFound) << "the peer's host on another port";
    EXPECT_TRUE(hvxPeerAddressMatch(c->sPeerAddress, a));
    EXPECT_EQ(hvxRemovePeerAddress(c, &a), kStatusSuccess);
    EXPECT_TRUE(hvxPeerAddressMatch(c->sPeerAddress, b)) << "the next of the source's family";
    EXPECT_LT(c->usNCState, kHvxStateTerminated);
    EXPECT_EQ(hvxRemovePeerAddress(c, &b), kStatusSuccess);
    EXPECT_EQ(c->usNCState, kHvxStateTerminated);
    EXPECT_EQ(c->ulTerminateReason, 69u);
    EXPECT_EQ(c->nTerminateStatus, kStatusHvxInvalidAddress);
  });
  settleRelease(handle);
  bool disconnected = false;
  for (const auto& ind : session_->hvxIndications()) {
    if (ind.code == HVX_IND_DISCONNECTED && ind.reason == 69 && ind.status == kStatusHvxInvalidAddress) disconnected = true;
  }
  EXPECT_TRUE(disconnected);
  session_->pump();
}

TEST_F(HvxPeerAddressTest, ASecondConnectionToTheSamePeerWithTheSameIdentityIsADuplicate) {
  HvxConnection* first = nullptr;
  HvxConnection* second = nullptr;
  const uint32_t h1 = newConnection(&first);
  const uint32_t h2 = newConnection(&second);
  const SilSockAddress peer = v4("10.1.0.1", 5008);
  onEngine([&] {
    for (HvxConnection* c : {first, second}) {
      c->sPeerAddress = peer;
      std::memcpy(c->sPermanentIdentifier, "same-identity", 13);
    }
    EXPECT_EQ(hvxHasDuplicatePeer(first), 1u);
    second->sPermanentIdentifier[0] = 'X';
    EXPECT_EQ(hvxHasDuplicatePeer(first), 0u) << "another identity";
  });
  releaseConnection(h1);
  releaseConnection(h2);
}

// --- MTU ----------------------------------------------------------------------------------

TEST_F(HvxPeerAddressTest, TheCurrentMtuFollowsTheSettingTheSourceFamilyAndThePeer) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  const struct {
    const char* what;
    uint16_t setting, local, path, peer;
    bool ipv6Source;
    uint16_t expected;
  } cases[] = {
      {"IPv6 source, no peer MTU", 1472, 0, 0, 0, true, 1452},
      {"IPv4 source, no peer MTU", 1472, 0, 0, 0, false, 1472},
      {"a peer below 256", 1472, 0, 0, 200, false, 256},
      {"a smaller peer", 1472, 0, 0, 1300, false, 1300},
      {"a larger peer", 1472, 0, 0, 9000, false, 1472},
      {"the local limit", 1472, 1400, 0, 1500, false, 1400},
      {"the path MTU", 1472, 1400, 1280, 0, false, 1280},
      {"a setting below 256", 100, 0, 0, 0, false, 256},
      {"a setting below 20 on IPv6", 10, 0, 0, 0, true, 256},
  };
  for (const auto& k : cases) {
    onEngine([&] {
      c->usSettingMTU = k.setting;
      c->usLocalMTU = k.local;
      c->usPathMTU = k.path;
      c->usPeerMTU = k.peer;
      c->sSourceAddress = k.ipv6Source ? v6("fd00::1", 0) : v4("10.0.0.1", 0);
      hvxUpdateCurrentMtu(c, false);
      EXPECT_EQ(c->usCurrentMTU, k.expected) << k.what;
    });
  }
  onEngine([&] { EXPECT_EQ(hvxMtuForFamily(c, kSilFamilyIpv6), 0) << "10 less 20 does not wrap"; });
  releaseConnection(handle);
}

TEST_F(HvxPeerAddressTest, APeerBefore19IsToldTheMtuInUseAndALaterOneTheLocalLimit) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  const struct {
    uint32_t version;
    uint16_t told;
  } cases[] = {{0x10008, 1300}, {0x10009, 1472}, {0x20000, 1472}};
  for (const auto& k : cases) {
    onEngine([&] {
      c->usSettingMTU = 1472;
      c->usLocalMTU = 0;
      c->usPathMTU = 0;
      c->usPeerMTU = 1300;
      c->sSourceAddress = v4("10.0.0.1", 0);
      c->ulPeerBinaryHvxVersion = k.version;
      c->usCurrentLocalMTU = 0;
      hvxUpdateCurrentMtu(c, false);
      EXPECT_EQ(c->usCurrentLocalMTU, k.told) << std::hex << k.version;
    });
    settleEngine();  // the item reaches the control queue
    onEngine([&] {
      RequestBlock* item = nullptr;
      ASSERT_GE(pktQueueRemoveHead(hvxQueue(c, kHvxINBQ), &item), 0);
      ASSERT_NE(item, nullptr);
      uint16_t words[2];
      std::memcpy(words, item->data, sizeof words);
      EXPECT_EQ(words[0], kHvxControlItemMtu);
      EXPECT_EQ(words[1], k.told);
      pktComplete(item, kStatusSuccess);
      // Unchanged: nothing more, unless forced.
      hvxUpdateCurrentMtu(c, false);
    });
    settleEngine();
    onEngine([&] { EXPECT_EQ(pktQueueDepth(hvxQueue(c, kHvxINBQ)), 0); });
  }
  releaseConnection(handle);
}

TEST_F(HvxPeerAddressTest, MessageSizesKeepTheCompressionReserveAndTellTheSessionCore) {
  HvxConnection* c = nullptr;
  const uint32_t handle = owned(&c);
  constexpr uint16_t kNewStyle = kHvxOptionNewCompression;
  constexpr uint32_t kPerFrame9 = kHvxCompressionPerFrame | 9u;
  constexpr uint32_t kStreaming10 = kHvxCompressionStreaming | (6u << 8) | 10u;
  // The reserve follows the type the settings give, whatever type the
  // streams were last made with (none yet: 0) when the sizes are computed.
  const struct {
    const char* what;
    uint16_t mtu;
    bool compressed;
    uint16_t options;
    uint32_t newSettings;
    uint32_t streamsType;
    uint32_t autoCompression;
    uint32_t reliable;
  } cases[] = {
      {"plain", 1400, false, 0, 0, 0, 0, 1376},
      {"per-frame compression", 1400, true, 0, 0, kHvxCompressionPerFrame, 0, 1372},
      {"streaming at 1400: 18 kept back", 1400, true, kNewStyle, kStreaming10, kHvxCompressionStreaming, 0, 1354},
      {"per-frame by the old-style settings before any stream", 1400, true, 0, 0, 0, 0, 1372},
      {"new-style per-frame, streams last made streaming", 1400, true, kNewStyle, kPerFrame9, kHvxCompressionStreaming, 0,
       1372},
      {"streaming at 2028: 19 kept back", 2028, true, kNewStyle, kStreaming10, kHvxCompressionStreaming, 0, 1981},
      {"new-style settings not yet pushed: room kept", 1400, true, kNewStyle, 0, 0, 0, 1354},
      {"streaming settings before any stream", 1400, true, kNewStyle, kStreaming10, 0, 0, 1354},
      {"automatic compression on a fast link", 1400, true, kNewStyle, kStreaming10, kHvxCompressionStreaming, 1, 1376},
  };
  for (const auto& k : cases) {
    onEngine([&] {
      c->usCurrentMTU = k.mtu;
      c->ulSecurityFlags = k.compressed ? 0x8 : 0;
      c->usOptions = static_cast<uint16_t>((c->usOptions & ~kNewStyle) | k.options);
      c->ulNewCompressionSettings = k.newSettings;
      c->ulCompressionType = k.streamsType;
      c->ulAutoCompressionEnabled = k.autoCompression;
      hvxUpdateMessageSizes(c, false);
      EXPECT_EQ(c->qorMaxMessageSize, k.reliable) << k.what;
      EXPECT_EQ(c->rtqorMaxMessageSize, k.mtu - 16u) << k.what;
    });
  }
  size_t notices = 0;
  HvxMessageSizeIndication last{};
  for (const auto& ind : session_->hvxIndications()) {
    if (ind.code != HVX_IND_MESSAGE_SIZES) continue;
    ++notices;
    std::memcpy(&last, ind.payload.data(), sizeof last);
  }
  EXPECT_EQ(notices, 7u) << "one for each change";
  EXPECT_EQ(last.maxMessageSize, 1376u);
  EXPECT_EQ(last.changed, 1u);
  session_->pump();
  releaseConnection(handle);
}

TEST_F(HvxPeerAddressTest, APathMtuResultCountsOnlyForTheCurrentPath) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  const SilSockAddress peer = v4("10.1.0.1", 5008), source = v4("10.9.0.1", 4000);
  onEngine([&] {
    c->sPeerAddress = peer;
    c->sSourceAddress = source;
    c->usSettingMTU = 1472;
    c->usLocalMTU = 0;
    const SilSockAddress otherPeer = v4("10.1.0.2", 5008);
    hvxMtuProbeResult(handle, 1200, &otherPeer, &source);
    EXPECT_EQ(c->usPathMTU, 0) << "another peer";
    const SilSockAddress sourceOtherPort = v4("10.9.0.1", 9);
    hvxMtuProbeResult(handle, 1200, &peer, &sourceOtherPort);
    EXPECT_EQ(c->usPathMTU, 1200) << "addresses compared without ports";
    EXPECT_EQ(c->usCurrentMTU, 1200);
  });
  releaseConnection(handle);
}

}  // namespace hvx_peer_address_test
