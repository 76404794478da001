#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "session/rpc/rpc_messages.h"
#include "session/rpc/session_core_services_impl.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "services/session/client_device.h"
#include "services/session/session_services.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/fake_policy_engine.h"

namespace rpc_block_dispatch_test {

// Messages as the server writes them: an 8-byte little-endian header, then
// the payload. Built by hand here, not with the client's header writer.
std::vector<uint8_t> message(uint16_t type, std::vector<uint8_t> payload, int lengthDelta = 0) {
  const uint16_t length = static_cast<uint16_t>(payload.size() + lengthDelta);
  std::vector<uint8_t> m = {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), 0, 0, 1, 0,
                            static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void putLe32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// A multipart part (message 81): transfer id, inner type, total, offset,
// part length, then `bytes`.
std::vector<uint8_t> part(uint16_t id, uint16_t innerType, uint32_t total, uint32_t offset, uint32_t partLength,
                          const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> p = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(innerType),
                            static_cast<uint8_t>(innerType >> 8)};
  putLe32(p, total);
  putLe32(p, offset);
  putLe32(p, partLength);
  p.insert(p.end(), bytes.begin(), bytes.end());
  return message(81, p);
}

struct Block {
  RequestBlock block;
  RpcDataRecord record;
  uint8_t bytes[1];
};

RequestBlock* receiveBlock(ClientDevice* device, const std::vector<uint8_t>& bytes) {
  auto* b = static_cast<Block*>(heapAlloc(utilityHeap(), sizeof(Block) + bytes.size(), 0));
  b->block.requestCode = 0x1002;
  b->block.data = reinterpret_cast<uint8_t*>(&b->record);
  b->block.length = static_cast<uint32_t>(sizeof(RpcDataRecord) + bytes.size());
  b->record.device = device;
  b->record.messageCount = 1;
  b->record.totalLength = static_cast<uint32_t>(bytes.size());
  b->record.remainingLength = b->record.totalLength;
  b->record.messages = b->bytes;
  if (!bytes.empty()) std::memcpy(b->bytes, bytes.data(), bytes.size());
  return &b->block;
}

struct Seen {
  uint16_t type;
  std::vector<uint8_t> message;
};
std::vector<Seen> g_seen;
Status g_answer = kStatusSuccess;

Status recordHandler(ClientDevice*, RpcHandlerContext* c) {
  g_seen.push_back({static_cast<uint16_t>(c->header[0] | c->header[1] << 8),
                    std::vector<uint8_t>(c->message, c->message + c->length)});
  return g_answer;
}

class RpcBlockDispatchTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    g_seen.clear();
    g_answer = kStatusSuccess;
    rpcRegisterClientHandlers();
    for (uint16_t type : {1, 2, 3}) rpcSetClientHandler(type, RpcMessageHandlerEntry{recordHandler});
    rpcSetMultipartHandler(84, recordHandler);
    table_ = rpcHandlerTable(kClientDeviceKindClient, &count_);
  }
  void TearDown() override {
    rpcDropMultipart(&device_);
    rpcSetMultipartHandler(84, nullptr);
    rpcClearHandlerTables();
    EngineTest::TearDown();
  }
  Status dispatch(const std::vector<uint8_t>& bytes) {
    return rpcDispatchMessage(table_, count_, &device_, receiveBlock(&device_, bytes), &device_.receive);
  }

  ClientDevice device_;
  const RpcMessageHandlerEntry* table_ = nullptr;
  uint32_t count_ = 0;
};

TEST_F(RpcBlockDispatchTest, BlockWalk) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    Status result;
    std::vector<uint16_t> dispatched;
    uint32_t errors;
  };
  const std::vector<uint8_t> ten(10, 0xAB);
  const Case cases[] = {
      {"two messages, the second empty", concat({message(1, ten), message(2, {})}), kStatusSuccess, {1, 2}, 0},
      {"a length past the end stops the walk", concat({message(1, ten), message(2, {1, 2}, 50), message(3, {})}),
       kStatusFail, {1}, 1},
      {"the first length past the end", message(1, {1, 2, 3}, 1), kStatusFail, {}, 1},
      {"a type of 94 or more is skipped", concat({message(94, {9}), message(500, {}), message(3, {7})}),
       kStatusSuccess, {3}, 0},
      {"a listed type without handler rejects", concat({message(1, {}), message(5, {}), message(2, {})}),
       kStatusFail, {1}, 1},
      {"1 to 7 trailing bytes", concat({message(2, {}), {0, 0, 0}}), kStatusSuccess, {2}, 1},
      {"fewer than 8 bytes", {1, 0, 0}, kStatusFail, {}, 1},
  };
  for (const Case& c : cases) {
    g_seen.clear();
    device_.receive = RpcReceiveCounters{};
    EXPECT_EQ(dispatch(c.bytes), c.result) << c.name;
    std::vector<uint16_t> types;
    for (const Seen& s : g_seen) types.push_back(s.type);
    EXPECT_EQ(types, c.dispatched) << c.name;
    EXPECT_EQ(device_.receive.errors, c.errors) << c.name;
    EXPECT_EQ(device_.receive.blocks, 1u) << c.name;
  }
  // The empty second message is handed over as its header alone.
  g_seen.clear();
  dispatch(concat({message(1, ten), message(2, {})}));
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0].message.size(), 18u);
  EXPECT_EQ(g_seen[1].message.size(), 8u);
}

TEST_F(RpcBlockDispatchTest, HandlerResults) {
  struct Case {
    Status answer;
    Status result;
    bool freed;
  } cases[] = {{kRpcHandlerKeptBlock, kRpcHandlerKeptBlock, false},
               {kRpcHandlerAbort, kRpcHandlerAbort, true},
               {makeStatus(0x80000017), kStatusFail, true},
               {5, 5, true}};
  for (const Case& c : cases) {
    g_answer = c.answer;
    RequestBlock* block = receiveBlock(&device_, concat({message(1, {}), message(2, {})}));
    g_seen.clear();
    EXPECT_EQ(rpcDispatchMessage(table_, count_, &device_, block, &device_.receive), c.result);
    EXPECT_EQ(g_seen.size(), c.answer < 0 ? 1u : 2u) << "a negative result ends the walk";
    if (!c.freed) pktFreeChain(block);  // kept by the handler
  }
}

TEST_F(RpcBlockDispatchTest, MalformedBlocksAreRejected) {
  ClientDevice other;
  RequestBlock* wrongDevice = receiveBlock(&other, message(1, {}));
  EXPECT_EQ(rpcDispatchMessage(table_, count_, &device_, wrongDevice, nullptr), kStatusFail);
  RequestBlock* wrongCode = receiveBlock(&device_, message(1, {}));
  wrongCode->requestCode = 0x1003;
  EXPECT_EQ(rpcDispatchMessage(table_, count_, &device_, wrongCode, nullptr), kStatusFail);
  EXPECT_EQ(rpcDispatchMessage(nullptr, 0, &device_, receiveBlock(&device_, message(1, {})), nullptr), kStatusFail);
  RequestBlock* chained = receiveBlock(&device_, message(1, {}));
  chained->nextSegment = receiveBlock(&device_, message(1, {}));
  EXPECT_EQ(rpcDispatchMessage(table_, count_, &device_, chained, nullptr), kStatusFail);
  EXPECT_TRUE(g_seen.empty());
}

TEST_F(RpcBlockDispatchTest, Multipart) {
  // The inner message: a type-84 header and 40 payload bytes (48 in all).
  std::vector<uint8_t> inner = message(84, std::vector<uint8_t>(40, 0x5C));
  for (size_t i = 8; i < inner.size(); ++i) inner[i] = static_cast<uint8_t>(i);
  const std::vector<uint8_t> head(inner.begin(), inner.begin() + 20), tail(inner.begin() + 20, inner.end());
  const uint32_t total = static_cast<uint32_t>(inner.size());

  struct Step {
    std::vector<uint8_t> message;
    Status result;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool delivered;
  };
  const Case cases[] = {
      {"two parts reassemble", {{part(7, 84, total, 0, 20, head), 0}, {part(7, 84, total, 20, 28, tail), 0}}, true},
      {"a second part at the wrong offset",
       {{part(7, 84, total, 0, 20, head), 0}, {part(7, 84, total, 24, 24, {tail.begin() + 4, tail.end()}), kStatusFail}},
       false},
      {"a second part of another transfer",
       {{part(7, 84, total, 0, 20, head), 0}, {part(8, 84, total, 20, 28, tail), kStatusFail}}, false},
      {"a part past the total",
       {{part(7, 84, total, 0, 20, head), 0}, {part(7, 84, total, 20, 29, concat({tail, {0}})), kStatusFail}}, false},
      {"a part length past its message", {{part(7, 84, total, 0, 21, head), kStatusFail}}, false},
      {"a total above 16 MiB", {{part(7, 84, (16u << 20) + 1, 0, 20, head), kStatusFail}}, false},
      {"a total below 8", {{part(7, 84, 7, 0, 7, {1, 2, 3, 4, 5, 6, 7}), kStatusFail}}, false},
      {"a later part without a first", {{part(7, 84, total, 20, 28, tail), kStatusFail}}, false},
      {"an inner length past the total",
       {{part(7, 84, 8, 0, 8, message(84, {}, 1)), kStatusFail}}, false},
      {"an inner type no handler takes",
       {{part(7, 85, total, 0, total, inner), kStatusFail}}, false},
      {"a part header cut short", {{message(81, {7, 0, 84, 0, 48}), kStatusFail}}, false},
  };
  for (const Case& c : cases) {
    g_seen.clear();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(dispatch(c.steps[i].message), c.steps[i].result) << c.name << " step " << i;
    }
    EXPECT_EQ(device_.multipart.buffer, nullptr) << c.name << ": the transfer is over either way";
    ASSERT_EQ(g_seen.size(), c.delivered ? 1u : 0u) << c.name;
    if (c.delivered) {
      EXPECT_EQ(g_seen[0].message, inner) << c.name << ": byte-exact";
    }
    rpcDropMultipart(&device_);
  }
}

TEST_F(RpcBlockDispatchTest, ReputationMessagesGoToThePolicyEngine) {
  krv::testing::FakePolicyEngine policy;
  EXPECT_EQ(dispatch(concat({message(80, std::vector<uint8_t>(92, 1)), message(83, {})})), kStatusSuccess);
  EXPECT_EQ(policy.reputationAnswerLengths(), (std::vector<uint32_t>{92}));
  EXPECT_EQ(policy.reputationPurges.load(), 1);
}

TEST_F(RpcBlockDispatchTest, SequenceSkipsZero) {
  struct Case {
    uint32_t counter;
    uint16_t next;
  } cases[] = {{0, 1}, {0xFFFE, 0xFFFF}, {0xFFFF, 1}, {0x1FFFF, 1}, {0x12344, 0x2345}};
  for (const Case& c : cases) {
    rpcSetSequenceCounter(c.counter);
    EXPECT_EQ(sessionCoreServicesImpl().rpcNextSequence(), c.next) << std::hex << c.counter;
  }
}

TEST_F(RpcBlockDispatchTest, HeaderIsLittleEndian) {
  uint8_t bytes[8];
  rpcWriteHeader(bytes, RpcMessageHeader{0x0151, 0, 0xA1B2, 0x0304});
  const uint8_t expected[8] = {0x51, 0x01, 0x00, 0x00, 0xB2, 0xA1, 0x04, 0x03};
  EXPECT_EQ(0, std::memcmp(bytes, expected, 8));
  const RpcMessageHeader h = rpcReadHeader(expected);
  EXPECT_EQ(h.type, 0x0151);
  EXPECT_EQ(h.sequence, 0xA1B2);
  EXPECT_EQ(h.length, 0x0304);
}

}  // namespace rpc_block_dispatch_test
