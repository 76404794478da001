// The query interface, the statistics snapshot, the ping history and the
// address-pair table.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "transport/engine/hvx_link_selection.h"
#include "transport/engine/hvx_query.h"
#include "transport/engine/hvx_server_list.h"
#include "transport/engine/hvx_snapshot.h"
#include "core/heap.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/hvx_engine_fixture.h"

namespace hvx_query_test {

using namespace krv::hvx;
using krv::testing::HvxEngineTest;

SilSockAddress ipv4(const char* text, uint16_t port) {
  SilSockAddress a{};
  a.m_address.ipv4.addr_family = kSilFamilyIpv4;
  inet_pton(AF_INET, text, &a.m_address.ipv4.addr);
  a.m_address.ipv4.port = htons(port);
  return a;
}

template <typename T>
T at(const std::vector<uint8_t>& b, size_t offset) {
  T v;
  std::memcpy(&v, b.data() + offset, sizeof v);
  return v;
}

class HvxQueryTest : public HvxEngineTest {};

TEST_F(HvxQueryTest, ClassTable) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  onEngine([&] {
    c->usNCState = kHvxStateEstablished;
    c->sPeerAddress = ipv4("192.0.2.9", 5008);
    std::memcpy(c->sPoolPID, "pool-identity", 13);
    c->ulFlags |= kHvxFlagUnreachable;
    c->sHvxMib.ulOutRequests = 11;
    c->sHvxMib.ulDuplicateFramesIn = 15;
  });
  const uint32_t unknown = handle ^ 0x10000;
  struct Row {
    uint32_t infoClass;
    const uint32_t* input;  // the handle, or none
    uint32_t capacity;
    bool consumedGiven;
    Status expected;
    uint32_t outputLength;
    uint32_t consumed;
  };
  const Row rows[] = {
      {0, nullptr, 6, true, 0, 6, 0},
      {0, nullptr, 5, true, kStatusHvxQueueFull, 0, 0},
      {1, nullptr, 440, true, 0, 440, 0},
      {1, nullptr, 439, true, kStatusHvxQueueFull, 0, 0},
      {2, &handle, 440, true, 0, 440, 4},
      {2, &handle, 440, false, kStatusHvxQueueFull, 0, 0},
      {2, &handle, 439, true, kStatusHvxQueueFull, 0, 0},
      {2, &unknown, 440, true, kStatusHvxStopping, 0, 0},
      {3, &handle, 2, true, 0, 2, 4},
      {4, &handle, 4432, true, 0, 4432, 4},
      {4, &handle, 4431, true, kStatusHvxQueueFull, 0, 0},
      {4, &handle, 4432, false, kStatusHvxQueueFull, 0, 0},
      {5, &handle, 28, true, 0, 28, 4},
      {6, &handle, 1, true, 0, 1, 4},
      {6, &handle, 1, false, kStatusHvxQueueFull, 0, 0},
      {7, &handle, 20, true, 0, 20, 4},
      {8, nullptr, 4, true, 0, 4, 0},
      {9, nullptr, 64, true, kStatusHvxBadRequest, 0, 0},
      {10, nullptr, 64, true, kStatusHvxBadRequest, 0, 0},
      {11, &handle, 4096, true, 0, 1292, 4},
      {11, &handle, 100, true, kStatusBufferTooSmall, 4, 4},
      {11, &unknown, 4096, true, kStatusNotFound, 0, 0},
      {12, &handle, 2, false, 0, 2, 0},
      {13, nullptr, 2304, true, 0, 2304, 0},
      {13, nullptr, 2303, true, kStatusMoreData, 2304, 0},
      {14, &handle, 32, true, 0, 32, 4},
      {14, &handle, 31, true, kStatusHvxQueueFull, 0, 0},
      {15, nullptr, 64, true, kStatusHvxBadRequest, 0, 0},
  };
  std::vector<uint8_t> out(8192);
  for (const Row& row : rows) {
    Status status = 1;
    uint32_t consumed = 99;
    uint32_t length = 99;
    const Status s = ::hvxQueryInformation(row.infoClass, &status, row.input ? 4 : 0,
                                           row.consumedGiven ? &consumed : nullptr, row.input, row.capacity, &length,
                                           out.data());
    const std::string what = "class " + std::to_string(row.infoClass) + " capacity " + std::to_string(row.capacity);
    EXPECT_EQ(s, row.expected) << what;
    EXPECT_EQ(status, row.expected) << what;
    EXPECT_EQ(length, row.outputLength) << what;
    if (row.consumedGiven) {
      EXPECT_EQ(consumed, row.consumed) << what;
    }
    if (row.infoClass == 0 && s == 0) {
      EXPECT_EQ(std::memcmp(out.data(), "3.2QOR", 6), 0);
    }
    if (row.infoClass == 3 && s == 0) {
      EXPECT_EQ(at<uint16_t>(out, 0), kHvxStateEstablished);
    }
    if (row.infoClass == 6 && s == 0) {
      EXPECT_EQ(out[0], 0) << "unreachable";
    }
    if (row.infoClass == 7 && s == 0) {
      EXPECT_EQ(at<uint32_t>(out, 0), 11u);
      EXPECT_EQ(at<uint32_t>(out, 16), 15u);
    }
    if (row.infoClass == 11 && s == kStatusBufferTooSmall) {
      EXPECT_EQ(at<uint32_t>(out, 0), 1292u);
    }
    if (row.infoClass == 14 && s == 0) {
      EXPECT_EQ(std::memcmp(out.data(), "pool-identity", 13), 0);
    }
    if (row.infoClass == 4 && s == 0) {
      EXPECT_EQ(at<uint32_t>(out, offsetof(HvxSnapshotFixed, ulNCSourceAddress)), handle);
      EXPECT_EQ(at<uint16_t>(out, offsetof(HvxSnapshotFixed, usNCState)), kHvxStateEstablished);
    }
  }
  // Missing outputs: nothing is written.
  uint32_t length = 7;
  EXPECT_EQ(::hvxQueryInformation(0, nullptr, 0, nullptr, nullptr, 6, &length, out.data()), kStatusHvxStopping);
  EXPECT_EQ(length, 7u);
  releaseConnection(handle);
}

TEST_F(HvxQueryTest, SnapshotGoldenOffsets) {
  for (uint32_t addresses : {0u, 12u}) {
    HvxConnection* c = nullptr;
    const uint32_t handle = newConnection(&c);
    onEngine([&] {
      c->ulNCDestinationAddress = 0xD0D0D0D0;
      c->usNCState = kHvxStateSyncSent;
      c->usWindowMultiplier = 3;
      c->ulMaxTotalRetxTimeout = 0x11223344;
      c->ulHeartBeatTime = 0x5566;
      c->ulFirstOOOSeqNum = 0x77;
      std::memcpy(c->sPeerPermanentId, "peer", 4);
      c->sPeerAddress = ipv4("192.0.2.1", 5008);
      c->ullEstablishedTimeStamp -= 3000;
      c->nTerminateStatus = kStatusTimeout;
      c->ullInterfaceSpeed = 0x0102030405060708ull;
      c->ulLastRtqorRecv = 0x99;
      c->sHvxMib.ulRetransmitFramesOut = 0x1234;
      c->peerClockOffsetMs = -5;
      if (addresses) {
        auto* list = static_cast<HvxAddressList*>(heapAlloc(utilityHeap(), 4 + 28 * addresses, 0));
        list->count = addresses;
        for (uint32_t i = 0; i < addresses; ++i) list->entries[i] = ipv4("198.51.100.1", static_cast<uint16_t>(i));
        c->pAddressList = list;
      }
    });
    std::vector<uint8_t> b(4096, 0xEE);
    uint32_t size = static_cast<uint32_t>(b.size());
    onEngine([&] { EXPECT_EQ(hvxBuildSnapshot(c, b.data(), &size), kStatusSuccess); });
    EXPECT_EQ(size, 1292 + 28 * addresses);
    EXPECT_EQ(at<uint64_t>(b, 0), 0u);
    EXPECT_EQ(at<uint32_t>(b, 8), 0xD0D0D0D0u);
    EXPECT_EQ(at<uint32_t>(b, 12), handle);
    EXPECT_EQ(std::memcmp(b.data() + 16, "QRCB", 4), 0);
    EXPECT_EQ(at<uint16_t>(b, 20), kHvxStateSyncSent);
    EXPECT_EQ(at<uint16_t>(b, 56), 3);
    EXPECT_EQ(at<uint32_t>(b, 92), 0x11223344u);
    EXPECT_EQ(at<uint32_t>(b, 160), 0x5566u);
    EXPECT_EQ(at<uint32_t>(b, 216), 0x77u);
    EXPECT_EQ(at<uint32_t>(b, 224), 1024u) << "send work queue limit";
    EXPECT_EQ(std::memcmp(b.data() + 300, "peer", 4), 0);
    EXPECT_EQ(at<uint16_t>(b, 360), kSilFamilyIpv4);
    EXPECT_EQ(at<int32_t>(b, 512), kStatusTimeout);
    EXPECT_EQ(at<uint32_t>(b, 536), 1u) << "cbEncBlock";
    EXPECT_EQ(at<uint32_t>(b, 556), 12u) << "cbCtrModeEncMac";
    EXPECT_EQ(at<uint64_t>(b, 604), 0x0102030405060708ull);
    EXPECT_EQ(at<uint32_t>(b, 828), 0x99u);
    EXPECT_EQ(at<uint32_t>(b, 832 + 140), 0x1234u);
    EXPECT_GE(at<uint32_t>(b, 832 + 280), 3u) << "seconds connected, refreshed";
    EXPECT_EQ(at<int32_t>(b, 1272), -5);
    EXPECT_EQ(at<uint32_t>(b, 1276), 28 * addresses);
    EXPECT_EQ(at<uint32_t>(b, 1280), addresses ? 1292u : 0u);
    if (addresses) {
      EXPECT_EQ(at<uint16_t>(b, 1292 + 28 * 11 + 2), htons(11));
    }
    EXPECT_EQ(b[1292 + 28 * addresses], 0xEE) << "nothing written past the list";

    std::vector<uint8_t> small(1291, 0xEE);
    size = 1291;
    onEngine([&] { EXPECT_EQ(hvxBuildSnapshot(c, small.data(), &size), kStatusMoreData); });
    EXPECT_EQ(size, 1292 + 28 * addresses);
    EXPECT_EQ(small[0], 0xEE) << "a short buffer receives nothing";
    // Exactly the fixed part: the list is reported as room needed.
    std::vector<uint8_t> fixed(1292);
    size = 1292;
    onEngine([&] {
      EXPECT_EQ(hvxBuildSnapshot(c, fixed.data(), &size), addresses ? kStatusMoreData : kStatusSuccess);
    });
    EXPECT_EQ(size, 1292 + 28 * addresses);

    EXPECT_EQ(::hvxGetConnectionStatistics(handle, b.data(), 4096), 1292 + 28 * addresses);
    EXPECT_EQ(::hvxGetConnectionMib(handle, b.data()), 1u);
    EXPECT_EQ(at<uint32_t>(b, 140), 0x1234u);
    EXPECT_EQ(::hvxGetConnectionStatistics(handle ^ 0x10000, b.data(), 4096), 0u);
    EXPECT_EQ(::hvxGetConnectionMib(handle ^ 0x10000, b.data()), 0u);
    releaseConnection(handle);
  }
}

TEST_F(HvxQueryTest, TheSnapshotEndsWithTheServerListRecordsWhenTheyFit) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  const std::string list =
      "<S FO=1 ZN=3><IPL>10.1.0.1;10.1.0.3</IPL><DN>gw.example</DN></S><S LB=1><IPL>10.1.0.2</IPL></S>";
  onEngine([&] {
    auto* addresses = static_cast<HvxAddressList*>(heapAlloc(utilityHeap(), 4 + 28, 0));
    addresses->count = 1;
    addresses->entries[0] = ipv4("10.1.0.1", 5008);
    c->pAddressList = addresses;
    ASSERT_EQ(hvxAlsParseServerList(c->pLinkSelection, list.data(), list.size()), 2u);
  });
  const uint32_t whole = 1292 + 28 + 3 * kHvxServerRecordBytes;
  std::vector<uint8_t> b(whole + 16, 0xEE);
  uint32_t size = static_cast<uint32_t>(b.size());
  onEngine([&] { EXPECT_EQ(hvxBuildSnapshot(c, b.data(), &size), kStatusSuccess); });
  EXPECT_EQ(size, whole);
  EXPECT_EQ(at<uint32_t>(b, 1284), 3 * kHvxServerRecordBytes);
  EXPECT_EQ(at<uint32_t>(b, 1288), 1292u + 28u) << "behind the address list";
  // One record per address, the servers' addresses in list order.
  std::vector<std::string> seen;
  for (uint32_t i = 0; i < 3; ++i) {
    const uint8_t* r = b.data() + 1320 + i * kHvxServerRecordBytes;
    SilSockAddress a;
    std::memcpy(&a, r + 40, sizeof a);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.m_address.ipv4.addr, text, sizeof text);
    seen.push_back(std::string(text) + (r[0] ? " FO" : "") + (r[1] ? " LB" : "") + " " +
                   reinterpret_cast<const char*>(r + 68));
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"10.1.0.1 FO gw.example", "10.1.0.2 LB ", "10.1.0.3 FO gw.example"}));
  EXPECT_EQ(b[whole], 0xEE) << "nothing written past the records";

  // Room for the list but not the records: they are counted, not written.
  std::vector<uint8_t> shorter(1292 + 28 + 100, 0xEE);
  size = static_cast<uint32_t>(shorter.size());
  onEngine([&] { EXPECT_EQ(hvxBuildSnapshot(c, shorter.data(), &size), kStatusMoreData); });
  EXPECT_EQ(size, whole);
  EXPECT_EQ(at<uint32_t>(shorter, 1284), 0u);
  EXPECT_EQ(shorter[1320], 0xEE);
  size = 100;
  onEngine([&] { EXPECT_EQ(hvxBuildSnapshot(c, shorter.data(), &size), kStatusMoreData); });
  EXPECT_EQ(size, whole) << "a buffer below the fixed part learns the whole size";
  releaseConnection(handle);
}

class HvxPingAndPairTest : public krv::testing::EngineTest {
 protected:
  void TearDown() override {
    hvxPairClear();
    hvxPingHistoryClear();
    EngineTest::TearDown();
  }
};

TEST_F(HvxPingAndPairTest, PingHistoryKeepsTheNewest32NewestFirst) {
  auto& clock = useVirtualClock();
  const SilSockAddress source = ipv4("10.0.0.1", 1);
  for (uint32_t i = 1; i <= 33; ++i) hvxPingHistoryAdd(i, 1000 + i, &source, nullptr, 10 * i);
  clock.advanceMs(1);
  std::vector<HvxPingRecord> out(32);
  uint32_t length = 0;
  ASSERT_EQ(hvxPingHistoryCopy(out.data(), kHvxPingHistorySize, &length), kStatusSuccess);
  EXPECT_EQ(length, 2304u);
  for (uint32_t i = 0; i < 32; ++i) {
    EXPECT_EQ(out[i].status, 33 - i) << i;
    EXPECT_EQ(out[i].roundTripMs, 10 * (33 - i)) << i;
  }
  EXPECT_EQ(hvxPingHistoryCopy(out.data(), 2303, &length), kStatusMoreData);
  EXPECT_EQ(length, 2304u);
}

TEST_F(HvxPingAndPairTest, OneLocalAddressTalksToOneServerAtATime) {
  auto& clock = useVirtualClock();
  const SilSockAddress local = ipv4("10.0.0.1", 4000);
  const SilSockAddress serverA = ipv4("192.0.2.1", 5008);
  const SilSockAddress serverAOtherPort = ipv4("192.0.2.1", 443);
  const SilSockAddress serverB = ipv4("192.0.2.2", 5008);
  HvxPairSend a{}, a2{}, b{}, b2{};
  ASSERT_EQ(hvxPairRegister(&a, &local, &serverA), kStatusSuccess);
  EXPECT_EQ(hvxPairRegister(&a2, &local, &serverAOtherPort), kStatusSuccess) << "same server, another port";
  EXPECT_EQ(hvxPairRegister(&b, &local, &serverB), kStatusHvxLocalAddressBusy);
  clock.advanceMs(19999);
  EXPECT_EQ(hvxPairRegister(&b, &local, &serverB), kStatusHvxLocalAddressBusy) << "still within 20 s";
  clock.advanceMs(1);
  EXPECT_EQ(hvxPairRegister(&b, &local, &serverB), kStatusSuccess) << "the sends to A are 20 s old";
  EXPECT_EQ(hvxPairUnregister(&a), kStatusInvalidArg) << "the old send was already taken off";
  // Completed sends no longer conflict.
  EXPECT_EQ(hvxPairUnregister(&b), kStatusSuccess);
  EXPECT_EQ(hvxPairRegister(&b2, &local, &serverA), kStatusSuccess);
  EXPECT_EQ(hvxPairUnregister(&b2), kStatusSuccess);
  const SilSockAddress v6 = [] {
    SilSockAddress x{};
    x.m_address.ipv6.addr_family = kSilFamilyIpv6;
    x.m_address.ipv6.addr[15] = 1;
    return x;
  }();
  EXPECT_EQ(hvxPairRegister(&b2, &local, &v6), kStatusInvalidArg) << "families differ";
  EXPECT_EQ(hvxPairRegister(nullptr, &local, &serverA), kStatusInvalidArg);
}

TEST_F(HvxPingAndPairTest, PurgeFreesIdleEntriesAndMarksTheRestInactiveClearEmptiesTheTable) {
  const SilSockAddress local = ipv4("10.0.0.1", 4000);
  const SilSockAddress serverA = ipv4("192.0.2.1", 5008);
  const SilSockAddress serverB = ipv4("192.0.2.2", 5008);
  HvxPairSend busy{}, idle{};
  ASSERT_EQ(hvxPairRegister(&busy, &local, &serverA), kStatusSuccess);
  ASSERT_EQ(hvxPairRegister(&idle, &serverB, &serverA), kStatusSuccess);
  ASSERT_EQ(hvxPairUnregister(&idle), kStatusSuccess);
  EXPECT_EQ(hvxPairCount(), 2u);
  EXPECT_EQ(krv::hvx::hvxPairPurge(), kStatusSuccess);
  EXPECT_EQ(hvxPairCount(), 1u) << "the entry without sends is freed";
  EXPECT_EQ(hvxPairActiveCount(), 0u) << "the other is inactive";
  EXPECT_EQ(hvxPairClear(), kStatusSuccess);
  EXPECT_EQ(hvxPairCount(), 0u);
  EXPECT_EQ(hvxPairUnregister(&busy), kStatusInvalidArg) << "clear detached the send";
}

}  // namespace hvx_query_test
