#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/ip/subnet_list.h"

namespace {

SilSockAddress ipv4(uint32_t hostOrder) {
  SilSockAddress s{};
  s.m_address.ipv4.addr_family = kSilFamilyIpv4;
  s.m_address.ipv4.addr = __builtin_bswap32(hostOrder);
  return s;
}

// A snapshot taken while another thread keeps replacing the process-wide list
// always sees one whole replacement: every entry carries the same kind.
TEST(SubnetListConcurrencyTest, SnapshotNeverSeesHalfAReplace) {
  constexpr int kEntries = 16;
  PolicySubnetList sources[2];
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < kEntries; ++i) {
      const SilSockAddress s = ipv4(0x0A000000u + (static_cast<uint32_t>(i) << 8));
      ASSERT_EQ(subnetListAdd(&sources[k], &s, 24, static_cast<uint32_t>(k + 1), false, true), kStatusSuccess);
    }
  }
  globalSubnetListReplace(&sources[0]);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int round = 0; !stop.load(); ++round) globalSubnetListReplace(&sources[round & 1]);
  });
  for (int i = 0; i < 2000; ++i) {
    PolicySubnetList snapshot;
    ASSERT_EQ(subnetListSnapshot(&snapshot), kStatusSuccess);
    ASSERT_EQ(snapshot.count(), kEntries);
    uint32_t kind = 0;
    for (PolicySubnet* e = lockedListPeek(&snapshot, static_cast<PolicySubnet*>(nullptr)); e;
         e = lockedListPeek(&snapshot, e)) {
      if (kind == 0) kind = e->m_kind;
      ASSERT_EQ(e->m_kind, kind);
    }
  }
  stop = true;
  writer.join();
  globalSubnetListClear();
}

// Appends and clears from several threads keep the count and the links consistent.
TEST(SubnetListConcurrencyTest, ConcurrentAppendAndClear) {
  PolicySubnetList list;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const SilSockAddress s = ipv4(static_cast<uint32_t>(t << 24 | i));
        subnetListAdd(&list, &s, 32, 0, false, false);
        if (i % 50 == 0) lockedListClear(&list);
      }
    });
  }
  for (auto& th : threads) th.join();
  int walked = 0;
  for (PolicySubnet* e = lockedListPeek(&list, static_cast<PolicySubnet*>(nullptr)); e; e = lockedListPeek(&list, e)) {
    ++walked;
  }
  EXPECT_EQ(walked, list.count());
}

}  // namespace
