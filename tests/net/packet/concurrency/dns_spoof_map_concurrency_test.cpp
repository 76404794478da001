// The spoof map used from the DNS proxy, the datagram path and the flows at
// once while interface changes refresh it.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "net/packet/dns_spoof_map.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/fake_spoof_address_source.h"

namespace {

class DnsSpoofMapConcurrencyTest : public krv::testing::EngineTest {};

TEST_F(DnsSpoofMapConcurrencyTest, MappingsHoldWhileRefreshesRun) {
  krv::testing::FakeSpoofAddressSource source;
  source.addresses = {silNetIpv4Prefix(htonl(0x64400105), 16)};  // 100.64.1.5/16
  {
    DnsSpoofAddressMap map(silNetIpv4Prefix(htonl(0x64400000), 10), &source);
    std::atomic<bool> stop{false};
    std::thread refresher([&] {
      while (!stop.load()) source.notify(0x1);
    });
    std::vector<std::thread> users;
    std::atomic<int> mismatches{0};
    for (uint32_t t = 0; t < 4; ++t) {
      users.emplace_back([&, t] {
        for (int round = 0; round < 500; ++round) {
          const uint32_t real = htonl(0x64400000u | (t << 8) | static_cast<uint32_t>(round % 50));
          uint32_t substitute = real;
          if (!map.mapAddress(substitute)) {
            ++mismatches;
            continue;
          }
          uint32_t back = substitute;
          if (!map.addressMapLookup(back) || back != real) ++mismatches;
          uint32_t again = real;
          if (!map.findSpoofAddress(again) || again != substitute) ++mismatches;
        }
      });
    }
    for (auto& u : users) u.join();
    stop = true;
    refresher.join();
    EXPECT_EQ(mismatches.load(), 0);
  }
}

}  // namespace
