#include "proxy/rpc_tcp/rpc_tcp_table.h"

#include <gtest/gtest.h>

#include <map>

namespace vpn::proxy {
namespace rpc_tcp_table_test {

std::vector<uint32_t> g_deleted;

void recordDelete(uint32_t flowId, const std::shared_ptr<RpcTcpFlow>&) { g_deleted.push_back(flowId); }

// The table holds flows by shared pointer only; any object will do here.
std::shared_ptr<RpcTcpFlow> token(int n) {
  return std::shared_ptr<RpcTcpFlow>(std::make_shared<int>(n), reinterpret_cast<RpcTcpFlow*>(uintptr_t{1}));
}

TEST(RpcTcpTableTest, BucketIndexIsTheLowBitsOfFnv1a) {
  // FNV-1a (64-bit) of the bytes 07 00 00 00, low 11 bits, worked by hand on
  // the low 32 bits of the state.
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t byte : {7, 0, 0, 0}) {
    h = (h ^ byte) * 0x100000001b3ull;
  }
  EXPECT_EQ(rpcTcpBucketIndex(7), h & 2047);
  EXPECT_LT(rpcTcpBucketIndex(0xFFFFFFFF), kRpcTcpTableBuckets);
}

TEST(RpcTcpTableTest, DuplicateIdIsRefusedAndTheFirstEntryStays) {
  RpcTcpTable table;
  auto first = token(1);
  ASSERT_EQ(table.insert(7, first), 0);
  EXPECT_EQ(table.insert(7, token(2)), kStatusAlreadyExists);
  EXPECT_EQ(table.find(7), first);
  EXPECT_EQ(table.size(), 1u);
}

TEST(RpcTcpTableTest, BucketOrderIsByBigEndianKeyWhateverTheInsertOrder) {
  // Three ids of one bucket.
  std::map<uint32_t, std::vector<uint32_t>> byBucket;
  std::vector<uint32_t> same;
  for (uint32_t id = 1; same.empty(); ++id) {
    auto& ids = byBucket[rpcTcpBucketIndex(id)];
    ids.push_back(id);
    if (ids.size() == 3) same = ids;
  }
  std::vector<uint32_t> expected = same;
  std::sort(expected.begin(), expected.end(),
            [](uint32_t a, uint32_t b) { return __builtin_bswap32(a) < __builtin_bswap32(b); });
  for (auto order : {std::vector<int>{0, 1, 2}, {2, 1, 0}, {1, 2, 0}}) {
    RpcTcpTable table;
    for (int i : order) ASSERT_EQ(table.insert(same[i], token(i)), 0);
    EXPECT_EQ(table.bucketKeys(rpcTcpBucketIndex(same[0])), expected);
  }
}

TEST(RpcTcpTableTest, RemovalReportsOnceAndWalksStopWhenAsked) {
  g_deleted.clear();
  {
    RpcTcpTable table;
    table.setDeleteObserver(&recordDelete);
    for (uint32_t id : {10u, 20u, 30u}) ASSERT_EQ(table.insert(id, token(0)), 0);
    EXPECT_TRUE(table.remove(20));
    EXPECT_FALSE(table.remove(20));
    EXPECT_EQ(g_deleted, std::vector<uint32_t>{20});
    EXPECT_EQ(table.find(20), nullptr);

    int visited = 0;
    table.forEach([&](const std::shared_ptr<RpcTcpFlow>&) { return ++visited < 1; });
    EXPECT_EQ(visited, 1);
    visited = 0;
    table.forEach([&](const std::shared_ptr<RpcTcpFlow>&) { return ++visited > 0; });
    EXPECT_EQ(visited, 2);
  }
  EXPECT_EQ(g_deleted.size(), 3u) << "the table empties itself, reporting each entry";
}

}  // namespace rpc_tcp_table_test
}  // namespace vpn::proxy
