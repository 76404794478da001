// The server list (parse, ring order, zones, failover choices, export and
// save) and the peer-state registry it saves through, with the
// configuration store in memory.
#include <arpa/inet.h>

#include <string>

#include "transport/engine/hvx_conn_test.h"
#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_link_selection.h"
#include "transport/engine/hvx_peer_state.h"
#include "transport/engine/hvx_server_list.h"
#include "core/heap.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/engine_test.h"
#include "config/config_store.h"

namespace hvx_server_list_test {

using namespace krv::hvx;

SilSockAddress ip4(const char* text, uint16_t port = 5008) {
  SilSockAddress a{};
  a.m_address.ipv4.addr_family = kSilFamilyIpv4;
  a.m_address.ipv4.port = htons(port);
  inet_pton(AF_INET, text, &a.m_address.ipv4.addr);
  return a;
}

std::string text4(const SilSockAddress& a) {
  char out[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.m_address.ipv4.addr, out, sizeof out);
  return out;
}

const std::string kPid31 = "0123456789abcdef0123456789abcde";

std::string server(const std::string& attributes, const std::string& addresses, const std::string& name = "") {
  std::string s = "<S " + attributes + "><IPL>" + addresses + "</IPL>";
  if (!name.empty()) s += "<DN>" + name + "</DN>";
  return s + "</S>";
}

class HvxServerListTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    config_ = std::make_unique<krv::testing::ConfigTestEnv>();
    config_->profile->set("servers");
    hvxAlsInit(&als_, 1);
    ring_ = als_.ring;
    ASSERT_NE(ring_, nullptr);
  }
  void TearDown() override {
    hvxAlsDestroy(&als_);
    config_.reset();
    EngineTest::TearDown();
  }
  uint32_t parse(const std::string& text) {
    // Held exactly at its length: the parser may not look behind it.
    std::vector<char> bytes(text.begin(), text.end());
    return hvxAlsParseServerList(&als_, bytes.data(), bytes.size());
  }
  std::vector<HvxFailoverServer> servers() { return hvxServerRingServers(ring_); }

  // The chooser takes and counts the attempts of the link-selection object.
  bool choose(const SilSockAddress& current, uint32_t* attempts, SilSockAddress* next) {
    als_.failoverAttempts = *attempts;
    const bool chosen = hvxAlsChooseFailoverServer(&als_, &current, next);
    *attempts = als_.failoverAttempts;
    return chosen;
  }

  std::unique_ptr<krv::testing::ConfigTestEnv> config_;
  HvxAls als_{};
  HvxServerRing* ring_ = nullptr;
};

TEST_F(HvxServerListTest, AttributesAreReadAsTheServerElementStatesThem) {
  struct Case {
    const char* name;
    std::string attributes;
    uint8_t failover, balancer;
    uint32_t zone;
    std::string pid;
  } cases[] = {
      {"failover alone", "FO=1", 1, 0, 0, ""},
      {"load balancer", "LB=1 FO=0", 0, 1, 0, ""},
      {"zone digits up to a letter", "ZN=12x", 0, 0, 12, ""},
      {"zone without digits", "ZN=", 0, 0, 0, ""},
      {"pid of 40 characters keeps 31", "FO=1 PID=" + kPid31 + "f012345678", 1, 0, 0, kPid31},
      {"pid of 30 characters is empty", "PID=" + kPid31.substr(0, 30), 0, 0, 0, ""},
      {"pid with a backslash is empty", "PID=..\\x" + kPid31.substr(0, 27), 0, 0, 0, ""},
  };
  for (const Case& k : cases) {
    hvxServerRingClear(ring_);
    ASSERT_EQ(parse(server(k.attributes, "10.0.0.1:5008")), 1u) << k.name;
    const auto s = servers();
    ASSERT_EQ(s.size(), 1u) << k.name;
    EXPECT_EQ(s[0].isFailover, k.failover) << k.name;
    EXPECT_EQ(s[0].isLoadBalancer, k.balancer) << k.name;
    EXPECT_EQ(s[0].Zone, k.zone) << k.name;
    EXPECT_EQ(std::string(s[0].pid), k.pid) << k.name;
    EXPECT_EQ(s[0].dnsName[0], 0) << k.name;
  }
}

TEST_F(HvxServerListTest, AddressesNamesAndMalformedElements) {
  EXPECT_EQ(parse("junk" + server("FO=1", "10.0.0.1:5008;10.0.0.2:5008;10.0.0.1:5008", "gw.example") + "more"), 1u);
  auto s = servers();
  ASSERT_EQ(s.size(), 1u);
  ASSERT_EQ(s[0].addressList.size(), 2u) << "a repeated address is dropped";
  EXPECT_EQ(text4(s[0].addressList[1]), "10.0.0.2");
  EXPECT_STREQ(s[0].dnsName, "gw.example");

  // A server without addresses is not kept; an element without <IPL> ends
  // the parse even when good elements follow.
  hvxServerRingClear(ring_);
  EXPECT_EQ(parse(server("FO=1", "") + server("FO=1", "10.0.0.3") + "<S FO=1><DN>x</DN></S>" +
                  server("FO=1", "10.0.0.4")),
            1u);
  s = servers();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(text4(s[0].addressList[0]), "10.0.0.3");

  // Missing ">" or "</S>" ends it as well; a cut text stays inside its length.
  hvxServerRingClear(ring_);
  EXPECT_EQ(parse(server("FO=1", "10.0.0.5") + "<S FO=1 <IPL>10.0.0.6</IPL>"), 1u);
  hvxServerRingClear(ring_);
  const std::string whole = server("FO=1", "10.0.0.7");
  EXPECT_EQ(parse(whole.substr(0, whole.size() - 1)), 0u);
}

TEST_F(HvxServerListTest, ServersOfAZoneStayAdjacentAndTheZoneLeads) {
  for (int round = 0; round < 8; ++round) {
    hvxServerRingClear(ring_);
    ASSERT_EQ(parse(server("FO=1 ZN=5", "10.0.5.1") + server("FO=1 ZN=7", "10.0.7.1") +
                    server("FO=1 ZN=5", "10.0.5.2")),
              3u);
    auto s = servers();
    ASSERT_EQ(s.size(), 3u);
    // Round the ring the two zone-5 servers are neighbours.
    int changes = 0;
    for (size_t i = 0; i < 3; ++i) changes += s[i].Zone != s[(i + 1) % 3].Zone;
    EXPECT_EQ(changes, 2);
    hvxAlsSetZone(&als_, 7);
    EXPECT_EQ(servers()[0].Zone, 7u);
    hvxAlsSetZone(&als_, 5);
    s = servers();
    EXPECT_EQ(s[0].Zone, 5u);
    EXPECT_EQ(s[1].Zone, 5u) << "the zone's run starts at the head";
  }
}

TEST_F(HvxServerListTest, FailoverChoicesPreferTheZoneForTwoAttemptsThenAnyZone) {
  ASSERT_EQ(parse(server("FO=1 ZN=1", "10.0.1.1") + server("FO=1 ZN=1", "10.0.1.2") + server("FO=1 ZN=2", "10.0.2.1")),
            3u);
  const SilSockAddress current = ip4("10.0.1.1", 0);
  // The server holding the current address: its zone first.
  for (uint32_t attempts : {0u, 1u}) {
    uint32_t a = attempts;
    SilSockAddress next{};
    ASSERT_TRUE(choose(current, &a, &next));
    EXPECT_EQ(text4(next), "10.0.1.2") << attempts;
    EXPECT_EQ(a, attempts + 1);
  }
  // From the third attempt the first other failover server round the ring.
  uint32_t a = 2;
  SilSockAddress next{};
  ASSERT_TRUE(choose(current, &a, &next));
  EXPECT_NE(text4(next), "10.0.1.1");
  a = 3;
  EXPECT_FALSE(choose(current, &a, &next)) << "attempts reached the failover count";
}

TEST_F(HvxServerListTest, TheOnlyFailoverServerHoldingTheBaseIsNeverChosen) {
  ASSERT_EQ(parse(server("FO=1", "10.0.1.1") + server("FO=0", "10.0.1.2")), 2u);
  void* block = hvxAlsGetServerAddresses(&als_, &static_cast<const SilSockAddress&>(ip4("10.0.1.1", 0)), false);
  ASSERT_NE(block, nullptr);
  heapFree(block);
  EXPECT_TRUE(hvxAlsOnlyCurrentFailover(&als_));
  uint32_t attempts = 0;
  SilSockAddress next{};
  const SilSockAddress current = ip4("10.0.1.1", 0);
  EXPECT_FALSE(choose(current, &attempts, &next));

  HvxConnTestParams params;
  hvxConnTestInitParams(&params);
  EXPECT_FALSE(hvxAlsFillFailoverTargets(&als_, &params));
  EXPECT_EQ(params.destinations, nullptr);
}

TEST_F(HvxServerListTest, FailoverTargetsListTheBaseZoneFirstWithoutTheBase) {
  ASSERT_EQ(parse(server("FO=1 ZN=2", "10.0.2.1") + server("FO=1 ZN=1", "10.0.1.1;10.0.1.9") +
                  server("FO=1 ZN=1", "10.0.1.2")),
            3u);
  void* block = hvxAlsGetServerAddresses(&als_, &static_cast<const SilSockAddress&>(ip4("10.0.1.2", 0)), true);
  ASSERT_NE(block, nullptr);
  uint32_t count = 0;
  std::memcpy(&count, block, 4);
  EXPECT_EQ(count, 1u);
  heapFree(block);
  auto* params = static_cast<HvxConnTestParams*>(heapAlloc(utilityHeap(), sizeof(HvxConnTestParams), 0));
  hvxConnTestInitParams(params);
  ASSERT_TRUE(hvxAlsFillFailoverTargets(&als_, params));
  std::vector<std::string> targets;
  for (HvxAddressNode* n = params->destinations; n; n = n->next) targets.push_back(text4(n->address));
  EXPECT_EQ(targets, (std::vector<std::string>{"10.0.1.1", "10.0.1.9", "10.0.2.1"}));
  hvxConnTestFreeParams(params);
}

TEST_F(HvxServerListTest, ALoadBalancerSelectsItsZoneAndTheExportHasOneRecordPerAddress) {
  ASSERT_EQ(parse(server("LB=1 ZN=3", "10.0.3.1;10.0.3.2", "lb.example") + server("FO=1 ZN=4", "10.0.4.1")), 2u);
  void* block = hvxAlsGetServerAddresses(&als_, &static_cast<const SilSockAddress&>(ip4("10.0.3.2", 0)), false);
  ASSERT_NE(block, nullptr);
  uint32_t count = 0;
  std::memcpy(&count, block, 4);
  EXPECT_EQ(count, 2u);
  heapFree(block);
  EXPECT_EQ(servers()[0].Zone, 3u);

  uint32_t size = 0;
  EXPECT_EQ(hvxAlsQueryServers(&als_, nullptr, &size), kStatusMoreData);
  EXPECT_EQ(size, 3 * kHvxServerRecordBytes);
  std::vector<uint8_t> out(size);
  uint32_t small = size - 1;
  EXPECT_EQ(hvxAlsQueryServers(&als_, out.data(), &small), kStatusMoreData);
  EXPECT_EQ(hvxAlsQueryServers(&als_, out.data(), &size), kStatusSuccess);
  EXPECT_EQ(out[1], 1) << "load balancer first (the head)";
  EXPECT_STREQ(reinterpret_cast<const char*>(out.data() + 68), "lb.example");
  SilSockAddress second{};
  std::memcpy(&second, out.data() + kHvxServerRecordBytes + 40, sizeof second);
  EXPECT_EQ(text4(second), "10.0.3.2");
}

// --- peer-state registry ----------------------------------------------------------------------

TEST_F(HvxServerListTest, APoolIdentityIsStoredOnceAndUnsafeOnesAreRefused) {
  const SilSockAddress peer = ip4("10.9.0.1");
  uint8_t pid[32] = {};
  std::memcpy(pid, kPid31.data(), 31);
  char key[300];
  ASSERT_EQ(hvxPeerStatePoolPid(&peer, pid, 0, key, sizeof key), kStatusSuccess);
  EXPECT_EQ(std::string(key), "QOR State\\Pool-" + kPid31);
  auto stored = krv::configCopyBinary("Pool-Pid", "QOR State\\Peer-10.9.0.1:5008", krv::ConfigScope::ProfileState);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(std::memcmp(stored->data(), pid, 32), 0);

  // The same again writes nothing: a changed stored copy stays changed.
  uint8_t other[32] = {};
  std::memcpy(other, "fedcba9876543210fedcba987654321", 31);
  ASSERT_EQ(krv::configSetBinary(other, 32, "Pool-Pid", "QOR State\\Peer-10.9.0.1:5008", krv::ConfigScope::ProfileState),
            kStatusSuccess);
  uint8_t again[32] = {};
  ASSERT_EQ(hvxPeerStatePoolPid(&peer, again, 0, key, sizeof key), kStatusSuccess);
  EXPECT_EQ(std::memcmp(again, other, 32), 0) << "an absent pid is filled from the store";
  ASSERT_EQ(hvxPeerStatePoolPid(&peer, other, 0, key, sizeof key), kStatusSuccess);

  // Identities that would move the key elsewhere count as absent.
  for (const char* unsafe : {"..\\x0123456789abcdef0123456789a", "abc\\def"}) {
    uint8_t bad[32] = {};
    std::memcpy(bad, unsafe, std::strlen(unsafe));
    const SilSockAddress fresh = ip4("10.9.0.2");
    ASSERT_EQ(hvxPeerStatePoolPid(&fresh, bad, 0, key, sizeof key), kStatusSuccess) << unsafe;
    EXPECT_EQ(std::string(key), "QOR State\\Peer-10.9.0.2:5008") << unsafe;
    EXPECT_EQ(bad[0], 0) << unsafe;
  }
}

TEST_F(HvxServerListTest, AShortKeyBufferGetsBufferTooSmallAndNothingIsWritten) {
  const SilSockAddress v6peer = [] {
    SilSockAddress a{};
    a.m_address.ipv6.addr_family = kSilFamilyIpv6;
    a.m_address.ipv6.port = htons(5008);
    inet_pton(AF_INET6, "2001:db8:1234:5678:9abc:def0:1234:5678", a.m_address.ipv6.addr);
    return a;
  }();
  uint8_t pid[32] = {};
  char key[300];
  // The peer key of an IPv6 address with port is longer than the minimum of 25.
  EXPECT_EQ(hvxPeerStatePoolPid(&v6peer, pid, 0, key, 40), kStatusBufferTooSmall);
  EXPECT_EQ(hvxPeerStatePoolPid(&v6peer, pid, 0, key, 24), kStatusBufferTooSmall);
  std::memcpy(pid, kPid31.data(), 31);
  EXPECT_EQ(hvxPeerStatePoolPid(&v6peer, pid, 0, key, 46), kStatusBufferTooSmall);
  EXPECT_FALSE(krv::configCopyBinary("Pool-Pid", "QOR State\\Peer-[2001:db8:1234:5678:9abc:def0:1234:5678]:5008",
                                     krv::ConfigScope::ProfileState)
                   .has_value());
  char hex[9];
  const uint8_t bytes[4] = {0x01, 0x12, 0x00, 0xAB};
  EXPECT_EQ(hvxBytesToHex(hex, bytes, 4), 8u);
  EXPECT_STREQ(hex, "011200AB");
}

TEST_F(HvxServerListTest, TheSavedListReachesEveryListedAddress) {
  const std::string text = server("FO=1", "10.0.1.1:5008") + server("LB=1", "10.0.9.9:5008");
  uint8_t pool[32] = {};
  std::memcpy(pool, kPid31.data(), 31);
  // A peer that carried the pool before forgets it.
  ASSERT_EQ(krv::configSetBinary(pool, 32, "Pool-Pid", "QOR State\\Peer-10.0.5.5:5008", krv::ConfigScope::ProfileState),
            kStatusSuccess);
  std::vector<char> bytes(text.begin(), text.end());
  hvxAlsSetServerList(&als_, bytes.data(), bytes.size(), pool, true);
  EXPECT_EQ(hvxServerRingCount(ring_), 2u);
  for (const char* key : {"QOR State\\Peer-10.0.1.1:5008\\Settings", "QOR State\\Peer-10.0.9.9:5008\\Settings"}) {
    auto saved = krv::configCopyBinary("00001201", key, krv::ConfigScope::ProfileState);
    ASSERT_TRUE(saved.has_value()) << key;
    EXPECT_EQ(std::string(saved->begin(), saved->end()), text) << key;
  }
  EXPECT_FALSE(krv::configCopyBinary("Pool-Pid", "QOR State\\Peer-10.0.5.5:5008", krv::ConfigScope::ProfileState)
                   .has_value());
  // Text that is no list empties the ring.
  hvxAlsSetServerList(&als_, "none", 4, nullptr, false);
  EXPECT_EQ(hvxServerRingCount(ring_), 0u);
}


TEST_F(HvxServerListTest, ARedirectSeedsAnEmptyRingWithTheTargetFirst) {
  auto block = [](const char* address) {
    auto* b = static_cast<uint8_t*>(heapAlloc(utilityHeap(), 4 + sizeof(SilSockAddress), 0));
    const uint32_t one = 1;
    std::memcpy(b, &one, 4);
    const SilSockAddress a = ip4(address);
    std::memcpy(b + 4, &a, sizeof a);
    return b;
  };
  uint8_t* redirector = block("10.0.0.1");
  uint8_t* target = block("10.0.0.2");
  hvxAlsSetRedirectServers(&als_, redirector, "aa", target, "bb");
  EXPECT_EQ(hvxServerRingCount(ring_), 0u) << "only while a redirect is in progress";
  ring_->redirectInProgress = true;
  hvxAlsSetRedirectServers(&als_, redirector, "aa", target, "bb");
  const auto s = servers();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(text4(s[0].addressList[0]), "10.0.0.2");
  EXPECT_EQ(s[0].Zone, 0u);
  EXPECT_EQ(s[1].Zone, 1u);
  void* byPid = hvxAlsGetServerAddressesByPid(&als_, "aa");
  ASSERT_NE(byPid, nullptr);
  SilSockAddress first{};
  std::memcpy(&first, static_cast<uint8_t*>(byPid) + 4, sizeof first);
  EXPECT_EQ(text4(first), "10.0.0.1");
  heapFree(byPid);
  heapFree(redirector);
  heapFree(target);
}

}  // namespace hvx_server_list_test
