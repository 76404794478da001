// DNS snooping and the reputation cache under concurrent use: eight threads
// record and look up addresses while prunes and purges run; queries start,
// hold and look up names while answers and flushes arrive. Nothing may race
// (ThreadSanitizer), every name and entry is released once, no send happens
// under a cache lock, and the heaps are empty at teardown.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/packet/packet_parser.h"
#include "policy/dns/dns_snoop.h"
#include "policy/dns/policy_caches.h"
#include "policy/dns/reputation_cache.h"
#include "core/heap.h"
#include "core/time_functions.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/packet_builder.h"

namespace dns_caches_concurrency_test {

using namespace krv::testing;
using krv::policy::DnsSnoopCache;
using krv::policy::ReputationCache;

class DnsCachesConcurrencyTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ReputationSettings s;
    s.blockLevel = 1;
    s.lifetimeSeconds = 3600;
    session_.setReputationSettings(s);
    session_.locksHeld = [] { return krv::policy::policyCacheLocksHeld(); };
    addService("caches", [] { return krv::policy::policyCachesStart(); },
               [this] {
                 session_.settle();
                 krv::policy::policyCachesStop();
                 session_.settle();
                 EXPECT_EQ(session_.lockViolations.load(), 0) << "a message went out under a cache lock";
               });
  }
  FakeSessionCore session_{FakeSessionCore::Rpc::Thread};
};

TEST_F(DnsCachesConcurrencyTest, RecordsAndLookupsRacePrunesAndPurges) {
  DnsSnoopCache& cache = *DnsSnoopCache::instance();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        SilAddress a = silV4("10.0.0.0");
        a.m_address.ipv4.addr = htonl(0x0A000000u + static_cast<uint32_t>((t * 131 + i) % 600));
        const std::string name = "n" + std::to_string((t + i) % 50) + ".example";
        DnsSnoopContext c;
        cache.begin(&c, name.c_str(), static_cast<uint16_t>(i), 0, 1);
        cache.addAddress(&c, 60, &a, &a);
        cache.end(&c);
        SilSockAddress s{};
        std::memcpy(&s, &a, sizeof a);
        char buffer[256];
        cache.getName(&s, buffer, sizeof buffer);
        cache.setAddressOwner(&a, static_cast<uint64_t>(t));
        cache.getAddressOwner(&s);
        DnsSnoopResult r;
        cache.lookupAddress(&r, &s);
        heapFree(r.name);
      }
    });
  }
  std::thread rpcSide([&] {
    while (!stop.load()) {
      cache.prune(rtMonotonicMs() + 100'000'000);  // everything is old enough
      cache.purge();
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  stop = true;
  rpcSide.join();
  cache.purge();
  EXPECT_EQ(cache.addressCount(), 0u);
  EXPECT_EQ(cache.nameCount(), 0u);
}

TEST_F(DnsCachesConcurrencyTest, QueriesHoldsAndLookupsRaceAnswersAndFlushes) {
  ReputationCache& cache = *ReputationCache::instance();
  // One DNS query packet per thread (its own source port).
  std::vector<Bytes> packets;
  for (uint16_t t = 0; t < 8; ++t) {
    const Bytes dns = concat({dnsHeader(t, 0x0100, 1, 0), dnsQuestion(dnsWireName("q.example"), 1)});
    packets.push_back(ipv4Packet(17, ip4("10.0.0.2"), ip4("10.0.0.53"), udpDatagram(40000 + t, 53, dns)));
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      PacketInfo info;
      Bytes bytes = packets[static_cast<size_t>(t)];
      ASSERT_EQ(packetParse(info, PacketBuffer{bytes.data(), 0, static_cast<uint32_t>(bytes.size())}, kIfTypeIp),
                kStatusSuccess);
      for (int i = 0; i < 1000; ++i) {
        const std::string name = "r" + std::to_string(i % 40) + ".example";
        if (i % 3 == 0) cache.startQuery(name.c_str(), &info);
        cache.holdQuery(name.c_str(), info);
        ReputationRecord r{};
        cache.lookup(name.c_str(), &r, 0);
      }
    });
  }
  std::thread rpcSide([&] {
    int n = 0;
    while (!stop.load()) {
      const std::string name = "r" + std::to_string(n % 40) + ".example";
      Bytes m(92, 0);
      m[0] = 92;
      m[6] = static_cast<uint8_t>(1 + n % 5);
      const uint16_t length = static_cast<uint16_t>(name.size() + 1);
      m.insert(m.end(), {1, 0, static_cast<uint8_t>(length), 0});
      m.insert(m.end(), name.begin(), name.end());
      m.push_back(0);
      std::vector<PacketInfo*> released;
      cache.handleAnswer(m.data(), static_cast<uint32_t>(m.size()), &released);
      for (PacketInfo* p : released) krv::policy::reputationFreeHeld(p);
      if (++n % 25 == 0) cache.flush(n % 50 == 0 ? 0 : 1);
      if (n % 100 == 0) cache.flush(1);
    }
  });
  for (auto& t : threads) t.join();
  stop = true;
  rpcSide.join();
  cache.purge();
  EXPECT_EQ(cache.count(), 0u);
}

}  // namespace dns_caches_concurrency_test
