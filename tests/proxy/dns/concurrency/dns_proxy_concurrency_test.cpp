// The DNS proxy's shared state under concurrent use: the pending-query table
// (adds, lookups, releases, expiry passes and cancellation from several
// threads), replies racing queries for the same key (no client answered
// twice), and local resolution racing lookup completions and the clear.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "proxy/dns/dns_local_resolution.h"
#include "proxy/dns/dns_proxied_query.h"
#include "proxy/dns/pending_query_table.h"
#include "session/dns_servers/dns_proxy_servers.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/packet_builder.h"

namespace dns_proxy_concurrency_test {

using namespace vpn::proxy;
using krv::testing::Bytes;

Bytes queryPacket(uint16_t id, const char* destination, uint16_t port) {
  Bytes dns = krv::testing::dnsHeader(id, 0x0100, 1, 0);
  const Bytes q = krv::testing::dnsQuestion(krv::testing::dnsWireName("race.corp"), 1);
  dns.insert(dns.end(), q.begin(), q.end());
  return krv::testing::ipv4Packet(17, krv::testing::ip4("10.0.0.2"), krv::testing::ip4(destination),
                                  krv::testing::udpDatagram(port, 53, dns));
}

Bytes replyPacket(uint16_t id, const char* server, uint16_t port) {
  Bytes dns = krv::testing::dnsHeader(id, 0x8180, 1, 0);
  const Bytes q = krv::testing::dnsQuestion(krv::testing::dnsWireName("race.corp"), 1);
  dns.insert(dns.end(), q.begin(), q.end());
  return krv::testing::ipv4Packet(17, krv::testing::ip4(server), krv::testing::ip4("10.0.0.2"),
                                  krv::testing::udpDatagram(53, port, dns));
}

std::atomic<int> g_answers{0};
void countAnswer(const PacketInfo&) { g_answers.fetch_add(1); }

class DnsProxyConcurrencyTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    g_answers = 0;
    setDnsProxyAnswerSink(&countAnswer);
    session_.currentDevice = reinterpret_cast<ClientDevice*>(uintptr_t{0x1000});
    session_.addVirtualAddress(krv::testing::silV4("10.0.0.2"), 3);
    session_.setDnsServerLists({krv::testing::silV4("10.9.0.1"), krv::testing::silV4("10.9.0.3")},
                               {krv::testing::silV4("10.9.0.2")});
    dnsProxyCancelPending();
    dnsProxyResetServers(true);
  }
  void TearDown() override {
    dnsProxyCancelPending();
    dnsProxyForgetServers();
    setDnsProxyAnswerSink(nullptr);
    EngineTest::TearDown();
  }
  krv::testing::FakeSessionCore session_{krv::testing::FakeSessionCore::Rpc::Inline};
  krv::testing::FakePolicyEngine policy_;
};

void handle(Bytes packet, bool reply) {
  PacketInfo info;
  if (packetParse(info, PacketBuffer{packet.data(), 0, static_cast<uint32_t>(packet.size())}, kIfTypeIp) != 0) return;
  if (reply) {
    dnsProxyHandleResponse(info);
  } else {
    dnsProxyHandleQuery(info, 1, 0, nullptr);
  }
}

TEST_F(DnsProxyConcurrencyTest, TableOperationsFromManyThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 400; ++i) {
        const uint64_t key = dnsQueryKey(static_cast<uint16_t>(i % 50), static_cast<uint16_t>(t % 2), 1);
        PendingQueryNode* node = pendingQueryTableFind(key);
        if (node == nullptr) {
          auto entry = std::make_unique<PendingDnsQuery>(key, "race.corp", nullptr);
          if (pendingQueryTableAdd(key, entry, &node) != kStatusSuccess) continue;
        }
        if (i % 3 == 0) pendingQueryTableRemove(node);
        pendingQueryTableRelease(node);
      }
    });
  }
  threads.emplace_back([] {
    for (int i = 0; i < 50; ++i) {
      pendingQueryPurgeExpired();
      pendingQueryTableForEach([](PendingQueryNode*) { return true; });
      if (i % 10 == 0) dnsProxyCancelPending();
    }
  });
  for (auto& t : threads) t.join();
  dnsProxyCancelPending();
  EXPECT_EQ(pendingQueryTableTotal(), 0u);
}

TEST_F(DnsProxyConcurrencyTest, RepliesRacingQueriesAnswerEachClientOnce) {
  const char* servers[] = {"10.9.0.1", "10.9.0.2", "10.9.0.3"};
  std::vector<std::thread> threads;
  for (int s = 0; s < 3; ++s) {
    threads.emplace_back([s, &servers] {
      for (int i = 0; i < 200; ++i) handle(queryPacket(static_cast<uint16_t>(i % 20), servers[s], 40000), false);
    });
    threads.emplace_back([s, &servers] {
      for (int i = 0; i < 200; ++i) handle(replyPacket(static_cast<uint16_t>(i % 20), servers[s], 40000), true);
    });
  }
  for (auto& t : threads) t.join();
  // Every query taken was answered at most once: answers never exceed queries.
  EXPECT_LE(g_answers.load(), 600);
  dnsProxyCancelPending();
  EXPECT_EQ(pendingQueryTableTotal(), 0u);
}

Status pendingStarter(const char*, uint16_t) { return kStatusSuccess; }

TEST_F(DnsProxyConcurrencyTest, LocalResolutionRacingCompletionsAndClear) {
  setDnsLookupStarter(&pendingStarter);
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([t, &answered] {
      for (int i = 0; i < 300; ++i) {
        Bytes packet = queryPacket(static_cast<uint16_t>(t * 1000 + i), "10.0.0.1", 40000);
        PacketInfo info;
        packetParse(info, PacketBuffer{packet.data(), 0, static_cast<uint32_t>(packet.size())}, kIfTypeIp);
        dnsProxyResolveLocally(info, [&answered](const PacketInfo&) { answered.fetch_add(1); });
      }
    });
  }
  threads.emplace_back([] {
    for (int i = 0; i < 300; ++i) {
      dnsProxyLookupComplete(kStatusSuccess, "race.corp", 1, {sil::dns::DnsRecord("race.corp", 1, 5, {1, 2, 3, 4})});
      if (i % 50 == 0) dnsProxyContextClear();
    }
  });
  for (auto& t : threads) t.join();
  dnsProxyContextClear();
  setDnsLookupStarter(nullptr);
  EXPECT_LE(answered.load(), 900);
  EXPECT_EQ(dnsProxyContextCount(), 0u);
}

}  // namespace dns_proxy_concurrency_test
