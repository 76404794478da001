// Settings pushes written by the test gateway's RPC layer, dispatched through
// the client's block walk and multipart reassembly: a 200 KiB push arrives
// byte-exact, and a push with a bad offset or an oversize total is dropped
// while later pushes still arrive.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "session/rpc/rpc_messages.h"
#include "services/session/client_device.h"
#include "services/session/session_services.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "tests/fixtures/engine_test.h"
#include "testing/gateway/gateway_rpc.h"

namespace gateway_push_test {

using krv::gateway::GatewayRpcMessage;

std::vector<std::vector<uint8_t>> g_pushes;

Status recordPush(ClientDevice*, RpcHandlerContext* c) {
  g_pushes.emplace_back(c->message, c->message + c->length);
  return kStatusSuccess;
}

struct Block {
  RequestBlock block;
  RpcDataRecord record;
  uint8_t bytes[1];
};

class GatewayPushTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    g_pushes.clear();
    rpcRegisterClientHandlers();
    rpcSetMultipartHandler(84, recordPush);
    table_ = rpcHandlerTable(kClientDeviceKindClient, &count_);
  }
  void TearDown() override {
    rpcDropMultipart(&device_);
    rpcSetMultipartHandler(84, nullptr);
    rpcClearHandlerTables();
    EngineTest::TearDown();
  }
  // One tunnel payload holding the gateway's messages.
  Status deliver(const std::vector<GatewayRpcMessage>& messages) {
    std::vector<uint8_t> bytes;
    EXPECT_EQ(krv::gateway::gatewayRpcEncode(messages, &bytes), kStatusSuccess);
    auto* b = static_cast<Block*>(heapAlloc(utilityHeap(), sizeof(Block) + bytes.size(), 0));
    b->block.requestCode = kRpcIndicationReceive;
    b->block.data = reinterpret_cast<uint8_t*>(&b->record);
    b->block.length = static_cast<uint32_t>(sizeof(RpcDataRecord) + bytes.size());
    b->record.device = &device_;
    b->record.totalLength = static_cast<uint32_t>(bytes.size());
    b->record.messages = b->bytes;
    std::memcpy(b->bytes, bytes.data(), bytes.size());
    return rpcDispatchMessage(table_, count_, &device_, &b->block, &device_.receive);
  }
  static GatewayRpcMessage settings(size_t size, uint8_t seed) {
    GatewayRpcMessage m;
    m.type = 84;
    m.payload.resize(size);
    for (size_t i = 0; i < size; ++i) m.payload[i] = static_cast<uint8_t>(i * 31 + seed);
    return m;
  }
  static std::vector<uint8_t> framed(const GatewayRpcMessage& m) {
    std::vector<uint8_t> out;
    krv::gateway::gatewayRpcEncode({m}, &out);
    return out;
  }

  ClientDevice device_;
  const RpcMessageHandlerEntry* table_ = nullptr;
  uint32_t count_ = 0;
};

TEST_F(GatewayPushTest, LargePushIsReassembledByteExact) {
  const GatewayRpcMessage push = settings(200 * 1024, 5);
  const auto parts = krv::gateway::gatewayRpcMultipart(1, push, 1300, 1);
  ASSERT_GT(parts.size(), 100u);
  for (size_t i = 0; i < parts.size(); i += 3) {
    // Several parts per tunnel payload.
    std::vector<GatewayRpcMessage> payload(parts.begin() + i, parts.begin() + std::min(parts.size(), i + 3));
    ASSERT_EQ(deliver(payload), kStatusSuccess) << "part " << i;
  }
  ASSERT_EQ(g_pushes.size(), 1u);
  ASSERT_EQ(g_pushes[0].size(), 8 + push.payload.size());
  EXPECT_EQ(g_pushes[0][0], 84);
  EXPECT_TRUE(std::equal(push.payload.begin(), push.payload.end(), g_pushes[0].begin() + 8)) << "byte-exact";
  EXPECT_EQ(device_.multipart.buffer, nullptr);
}

TEST_F(GatewayPushTest, BadPushesAreDroppedAndTheNextOneArrives) {
  const GatewayRpcMessage push = settings(5000, 7);
  auto parts = krv::gateway::gatewayRpcMultipart(3, push, 1300, 1);
  // A second part whose offset does not follow the first.
  auto skipped = parts;
  skipped[1].payload[8] ^= 0x10;
  EXPECT_EQ(deliver({skipped[0]}), kStatusSuccess);
  EXPECT_EQ(deliver({skipped[1]}), kStatusFail);
  EXPECT_EQ(device_.multipart.buffer, nullptr);
  // An announced total above 16 MiB.
  auto oversize = parts;
  oversize[0].payload[7] = 0x02;  // total 0x02xxxxxx
  EXPECT_EQ(deliver({oversize[0]}), kStatusFail);
  EXPECT_TRUE(g_pushes.empty());
  // The connection carries on: an intact push arrives.
  for (const auto& p : parts) ASSERT_EQ(deliver({p}), kStatusSuccess);
  ASSERT_EQ(g_pushes.size(), 1u);
  EXPECT_EQ(g_pushes[0], framed(push));
}

}  // namespace gateway_push_test
