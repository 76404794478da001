#include "session/server/server_address.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "transport/engine/hvx_engine.h"
#include "session/rpc/rpc_engine_thread.h"
#include "session/server/server_events.h"
#include "core/heap.h"
#include "base/ip/address_text.h"
#include "services/session/client_device.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/fake_tunnel_protocol.h"
#include "tests/fixtures/timer_service_test.h"
#include "config/config_store.h"
#include "config/named_settings.h"

namespace server_address_test {

namespace ev = krv::serverev;

SilSockAddress sockAddress(const char* text) {
  SilSockAddress a{};
  silSockAddressParseText(text, std::strlen(text), &a, 0);
  return a;
}

Status freeCallBlock(void* context, Status) {
  heapFree(context);
  return kStatusSuccess;
}

// Runs posted engine-thread calls at once, on the caller's thread.
void runPostedCall(RequestBlock* block) {
  if (block->requestCode != kRpcRequestCall) return;
  RpcCallFunction f;
  uint64_t a, b;
  uint32_t c;
  std::memcpy(&f, block->data, sizeof f);
  std::memcpy(&a, block->data + 8, 8);
  std::memcpy(&b, block->data + 16, 8);
  std::memcpy(&c, block->data + 24, 4);
  f(a, b, c);
  block->completion = freeCallBlock;
  block->completionContext = block;
}

TEST(ServerText, TrimmingAndAddressesTable) {
  struct Case {
    const char* name;
    std::string text;
    std::string trimmed;
    bool address;
  } cases[] = {
      {"spaces and line feed", " 10.1.2.3\n", "10.1.2.3", true},
      {"tabs and trailing NULs", std::string("\t10.1.2.3 \0\0", 12), "10.1.2.3", true},
      {"with port", "10.1.2.3:4433", "10.1.2.3:4433", true},
      {"zero IPv4", "0.0.0.0", "0.0.0.0", false},
      {"zero IPv6", "::", "::", false},
      {"IPv6", " fd00::1 ", "fd00::1", true},
      {"host name", "gw.example.test\n", "gw.example.test", false},
      {"empty", "  \n", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sessionTrimServerText(c.text), c.trimmed) << c.name;
    SilSockAddress a{};
    EXPECT_EQ(sessionParseServerAddress(c.trimmed, &a), c.address) << c.name;
  }
  EXPECT_EQ(sessionTrimServerText(std::string(300, 'a')).size(), 260u);
}

class ServerAddressTest : public krv::testing::TimerServiceTest {
 protected:
  void SetUp() override {
    TimerServiceTest::SetUp();
    env.profile->set("corp");
    krv::configSetCurrentSubkey("gw1");
    serverAddressResetForTesting();
    core.answer = runPostedCall;
    device.connectionHandle = 11;
    other.connectionHandle = 12;
    ServerAddressHooks h;
    h.startQuery = [this](const std::string& name, uint64_t context) {
      std::lock_guard<std::mutex> g(mu);
      queries.emplace_back(name, context);
      return kStatusSuccess;
    };
    h.restartSession = [this](uint32_t reason) { restarts.push_back(reason); };
    h.devices = [this] { return std::vector<ClientDevice*>{&device, &other}; };
    h.sendPeerAddressUpdate = [this](ClientDevice* d) { peerUpdates.push_back(d); };
    h.currentDeviceState = [this] { return state; };
    setServerAddressHooks(std::move(h));
  }
  void TearDown() override {
    serverAddressResetForTesting();
    TimerServiceTest::TearDown();
  }
  void configure(const char* text) { krv::configSetGwsAddress(text, static_cast<uint32_t>(std::strlen(text))); }
  // Answers the latest query of the name.
  void answer(const std::string& name, std::vector<const char*> addresses) {
    uint64_t context = 0;
    {
      std::lock_guard<std::mutex> g(mu);
      for (const auto& [n, c] : queries) {
        if (n == name) context = c;
      }
    }
    std::vector<SilSockAddress> list;
    for (const char* a : addresses) list.push_back(sockAddress(a));
    sessionServerLookupAnswer(context, kStatusSuccess, list.data(), static_cast<uint32_t>(list.size()));
  }
  size_t queryCount() {
    std::lock_guard<std::mutex> g(mu);
    return queries.size();
  }

  krv::testing::ConfigTestEnv env;
  krv::testing::FakeSessionCore core{krv::testing::FakeSessionCore::Rpc::Inline};
  krv::testing::FakeTunnelProtocol tunnel;
  ClientDevice device;
  ClientDevice other;
  std::mutex mu;
  std::vector<std::pair<std::string, uint64_t>> queries;
  std::vector<uint32_t> restarts;
  std::vector<ClientDevice*> peerUpdates;
  uint32_t state = 2;
};

TEST_F(ServerAddressTest, AnAddressIsUsedWithoutDnsAndTheSameTextTwiceChangesNothing) {
  configure(" 10.1.2.3\n");
  sessionStart(false);
  const SessionServerRecord& r = sessionServerRecord();
  EXPECT_STREQ(r.name, "10.1.2.3");
  EXPECT_EQ(r.lookupState, kLookupStateAddress);
  EXPECT_EQ(r.serverAddress.m_address.ipv4.addr_b[3], 3);
  EXPECT_EQ(queryCount(), 0u);
  EXPECT_EQ(restarts, (std::vector<uint32_t>{50}));
  EXPECT_EQ(device.serverAddress.m_address.ipv4.addr_b[3], 3) << "every device keeps a copy";
  EXPECT_EQ(other.serverAddress.m_address.ipv4.addr_b[3], 3);
  const size_t notices = core.notifications().size();
  configure("10.1.2.3");
  sessionStart(false);
  EXPECT_EQ(restarts.size(), 1u) << "no reconnect for the same server";
  EXPECT_EQ(core.notifications().size(), notices);
  EXPECT_EQ(r.serverAddress.m_address.ipv4.addr_b[3], 3) << "the address stays";
}

TEST_F(ServerAddressTest, SpoofedAnswersAreIgnoredAndTheCacheIsUsedAfterTenSeconds) {
  configure("gw.example.test");
  sessionStart(true);
  // A first honest lookup fills the cache.
  sessionStartNameLookup();
  answer("gw.example.test", {"192.0.2.10", "192.0.2.11"});
  EXPECT_EQ(sessionServerRecord().serverAddress.m_address.ipv4.addr_b[3], 10);
  EXPECT_EQ(peerUpdates.size(), 2u) << "both connected devices get the update";
  EXPECT_EQ(device.serverAddress.m_address.ipv4.addr_b[3], 10);

  // A lying resolver: the probe name and the server name give one address.
  krv::testing::EventCapture capture;
  sessionServerRecord().serverAddress = SilSockAddress{};
  sessionStartNameLookup();
  answer("dns-probe.invalid", {"198.51.100.7"});
  answer("gw.example.test", {"198.51.100.7"});
  EXPECT_EQ(capture.count(ev::EV_ZAN_SPOOFED_DNS_ADDRESS), 1u);
  EXPECT_EQ(sessionServerRecord().serverAddress.m_address.ipv4.addr, 0u);
  advanceMs(9'980);
  EXPECT_EQ(capture.count(ev::EV_ZAN_LOOKUP_FAILED), 0u);
  advanceMs(40);
  EXPECT_EQ(capture.count(ev::EV_ZAN_LOOKUP_FAILED), 1u);
  EXPECT_EQ(sessionServerRecord().serverAddress.m_address.ipv4.addr_b[3], 10) << "the cached address";
  EXPECT_EQ(sessionServerRecord().addressCount, 2u);
}

TEST_F(ServerAddressTest, StaleAnswersAndARepeatedFirstAddressPostNoUpdate) {
  configure("gw.example.test");
  sessionStart(true);
  sessionStartNameLookup();
  const uint64_t staleContext = queries.back().second;
  answer("gw.example.test", {"192.0.2.10"});
  ASSERT_EQ(peerUpdates.size(), 2u);
  const SilSockAddress late = sockAddress("192.0.2.99");
  sessionServerLookupAnswer(staleContext, kStatusSuccess, &late, 1);
  EXPECT_EQ(sessionServerRecord().serverAddress.m_address.ipv4.addr_b[3], 10) << "a stale answer is dropped";
  // A retry whose answer repeats the first address posts no update; a
  // fresh lookup's first answer is always taken.
  sessionStartNameLookup(false);
  answer("gw.example.test", {"192.0.2.10"});
  EXPECT_EQ(peerUpdates.size(), 2u);
  sessionStartNameLookup(false);
  answer("gw.example.test", {"192.0.2.12"});
  EXPECT_EQ(peerUpdates.size(), 4u) << "a changed address is posted";
  sessionStartNameLookup(true);
  answer("gw.example.test", {"192.0.2.12"});
  EXPECT_EQ(peerUpdates.size(), 6u);
}

TEST_F(ServerAddressTest, Nat64RequestsGoToEveryConnectedDevice) {
  const SilSockAddress local = sockAddress("2001:db8::5");
  const SilSockAddress prefix = sockAddress("64:ff9b::");
  EXPECT_EQ(updateHvxNat64State(&local, &prefix, 96), kStatusSuccess);
  std::vector<uint32_t> handles;
  for (const auto& d : tunnel.dispatched()) {
    if (d.code != krv::hvx::HVX_REQ_NAT64_SET) continue;
    uint32_t h;
    std::memcpy(&h, d.data.data(), 4);
    handles.push_back(h);
    EXPECT_EQ(d.data[4], 96);
  }
  EXPECT_EQ(handles, (std::vector<uint32_t>{11, 12}));
  other.connectionHandle = 0;
  tunnel.clearDispatched();
  clearHvxNat64State();
  ASSERT_EQ(tunnel.dispatched().size(), 1u);
  EXPECT_EQ(tunnel.dispatched()[0].code, krv::hvx::HVX_REQ_NAT64_CLEAR);
  tunnel.refuse(kStatusFail);
  EXPECT_EQ(updateHvxNat64State(&local, &prefix, 96), kStatusFail);
  tunnel.refuse(kStatusSuccess);
}

}  // namespace server_address_test
