#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "session/rpc/rpc_events.h"
#include "core/tick_count.h"
#include "base/tlv/tlv_attribute.h"
#include "tests/session/rpc/rpc_fixture.h"

namespace rpc_send_test {

using rpc_fixture::onEngine;

class RpcSendTest : public rpc_fixture::RpcThreadTest {
 protected:
  void SetUp() override {
    RpcThreadTest::SetUp();
    start();
    onEngine([&] { device()->connectionHandle = 0x31; });
  }
  // A normal (or priority) message of type 40 with a 4-byte payload.
  uint32_t send(bool priority, bool force = false) {
    uint32_t result = 1;
    onEngine([&] {
      uint8_t* payload = nullptr;
      RequestBlock* m = rpcAllocMessage(device(), &payload, 4, 0, 0, 40, 0, rpcNextSequence(), priority ? 1 : 0);
      ASSERT_NE(m, nullptr);
      std::memcpy(payload, "ping", 4);
      result = static_cast<uint32_t>(rpcSendMessage(m, force ? 1 : 0));
      if (result != 0) pktFreeChain(m);
    });
    return result;
  }
  size_t flushes() {
    size_t n = 0;
    for (const auto& d : tunnel_.dispatched()) {
      RpcDataRecord record;
      std::memcpy(&record, d.data.data(), sizeof record);
      if (d.code == 0x2003 && record.messageCount == 0) ++n;
    }
    return n;
  }
};

TEST_F(RpcSendTest, NormalSendsWithinTheWindowCauseOneFlushAfterTheFirst) {
  ASSERT_EQ(send(false), 0u);
  advanceMs(20);
  ASSERT_EQ(send(false), 0u);
  advanceMs(20);
  ASSERT_EQ(send(false), 0u);
  EXPECT_EQ(tunnel_.dispatched().size(), 3u);
  advanceMs(7);
  onEngine([] {});
  EXPECT_EQ(flushes(), 0u) << "47 ms after the first send";
  // The timer service runs in 20 ms cycles: the flush is due 50 ms after the
  // first send and runs in the cycle at 60 ms.
  advanceMs(13);
  onEngine([] {});
  EXPECT_EQ(flushes(), 1u) << "in the timer cycle that follows 50 ms after the first send";
  advanceMs(100);
  onEngine([] {});
  EXPECT_EQ(flushes(), 1u) << "the later sends did not re-arm the timer";
  EXPECT_TRUE(events_.reported(krv::rpcev::EV_ZAN_TIMERCB));
  // After the flush the next normal send arms a new one.
  ASSERT_EQ(send(false), 0u);
  advanceMs(60);
  onEngine([] {});
  EXPECT_EQ(flushes(), 2u);
}

TEST_F(RpcSendTest, PrioritySendCancelsThePendingFlush) {
  ASSERT_EQ(send(false), 0u);
  ASSERT_EQ(send(true), 0u);
  advanceMs(200);
  onEngine([] {});
  EXPECT_EQ(flushes(), 0u);
}

// Sends from another thread (the proxies' workers) hand the timer's arming
// and cancelling to the engine thread: the flush still follows the first
// unflushed normal send, a priority send still cancels it, and the next
// normal send after either arms a new one.
TEST_F(RpcSendTest, SendsFromAnotherThreadArmAndCancelTheFlushLikeTheEngineThread) {
  const auto sendHere = [&](bool priority) {
    uint8_t* payload = nullptr;
    RequestBlock* m = rpcAllocMessage(device(), &payload, 4, 0, 0, 40, 0, rpcNextSequence(), priority ? 1 : 0);
    ASSERT_NE(m, nullptr);
    std::memcpy(payload, "ping", 4);
    ASSERT_EQ(rpcSendMessage(m, 0), 0u);
  };
  struct Step {
    std::vector<bool> sends;  // priority flags, in order
    size_t flushesAfter;      // flushes counted 200 ms later
  } steps[] = {{{false, false, false}, 1},   // one flush for the three
               {{false, true}, 1},           // cancelled by the priority send
               {{true, true}, 1},            // nothing to cancel, nothing armed
               {{false}, 2},                 // armed again after the cancel
               {{false}, 3}};                // and again after the flush
  for (const Step& step : steps) {
    for (bool priority : step.sends) sendHere(priority);
    onEngine([] {});
    advanceMs(200);
    onEngine([] {});
    EXPECT_EQ(flushes(), step.flushesAfter) << step.sends.size() << " sends";
  }
}

TEST_F(RpcSendTest, WireBytesOfASentMessage) {
  rpcSetSequenceCounter(0x41);
  ASSERT_EQ(send(false), 0u);
  const auto sent = tunnel_.dispatched();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, 0x2002u);
  ASSERT_EQ(sent[0].data.size(), sizeof(RpcDataRecord) + 12);
  const uint8_t expected[12] = {40, 0, 0, 0, 0x42, 0, 4, 0, 'p', 'i', 'n', 'g'};
  EXPECT_EQ(0, std::memcmp(sent[0].data.data() + sizeof(RpcDataRecord), expected, 12));
  RpcDataRecord record;
  std::memcpy(&record, sent[0].data.data(), sizeof record);
  EXPECT_EQ(record.connectionHandle, 0x31u);
  EXPECT_EQ(record.totalLength, 12u);
}

TEST_F(RpcSendTest, RefusalsWithoutConnectionOrSendResources) {
  onEngine([&] { device()->sendResourcesUnavailable = true; });
  EXPECT_EQ(send(false), 1u);
  EXPECT_TRUE(events_.reported(krv::rpcev::EV_ZANRPC_SEND_FLOW_REJECT, 1090u, 0u, 4u) ||
              events_.count(krv::rpcev::EV_ZANRPC_SEND_FLOW_REJECT) == 1);
  EXPECT_EQ(send(false, true), 0u) << "forced sends pass";
  tunnel_.refuse(makeStatus(0x80030001));
  EXPECT_EQ(send(true, true), 1u) << "the tunnel's refusal leaves the request with the caller";
  bool allocated = true;
  onEngine([&] {
    device()->connectionHandle = 0;
    allocated = rpcAllocMessage(device(), nullptr, 4, 0, 0, 40, 0, 1, 0) != nullptr;
  });
  EXPECT_FALSE(allocated);
}

struct Completion {
  RequestBlock* block = nullptr;
  std::atomic<bool> done{false};
  Status status = kStatusSuccess;
  bool onEngineThread = false;
};

Status recordCompletion(void* context, Status status) {
  auto* c = static_cast<Completion*>(context);
  c->status = status;
  c->onEngineThread = rpcIsCurrentThread();
  pktFreeChain(c->block);
  c->done = true;
  return kStatusSuccess;
}

TEST_F(RpcSendTest, PendingSendsWaitWhileConnectingAndExpireOnTheEngineThread) {
  Completion expiring, waiting;
  onEngine([&] {
    device()->connecting = true;
    for (Completion* c : {&expiring, &waiting}) {
      c->block = rpcAllocMessage(device(), nullptr, 0, 0, 0, 40, 0, 1, 0);
      ASSERT_NE(c->block, nullptr);
      c->block->completion = recordCompletion;
      c->block->completionContext = c;
    }
    expiring.block->deadline = getTickCountMs() + 100;
    ASSERT_EQ(rpcSendMessage(expiring.block, 0), 0);
    ASSERT_EQ(rpcSendMessage(waiting.block, 0), 0);
  });
  EXPECT_TRUE(tunnel_.dispatched().empty()) << "nothing is sent while the connection opens";
  advanceMs(100);
  onEngine([] {});
  EXPECT_FALSE(expiring.done) << "expired requests fail 50 ms later";
  advanceMs(60);
  onEngine([] {});
  onEngine([] {});
  ASSERT_TRUE(expiring.done);
  EXPECT_EQ(expiring.status, kStatusFail);
  EXPECT_TRUE(expiring.onEngineThread);
  EXPECT_FALSE(waiting.done);

  // The open completes: the waiting message goes out with force.
  onEngine([&] { rpcFlushPendingMessages(device()); });
  ASSERT_TRUE(waiting.done);
  EXPECT_EQ(waiting.status, kStatusSuccess);
  EXPECT_EQ(tunnel_.dispatched().size(), 1u);
}

TEST_F(RpcSendTest, ReputationRequestNeedsServerTwoTen) {
  struct Case {
    uint32_t major, minor;
    Status result;
  } cases[] = {{2, 9, kStatusFail}, {2, 10, kStatusSuccess}, {3, 0, kStatusSuccess}, {1, 99, kStatusFail}};
  for (const Case& c : cases) {
    tunnel_.clearDispatched();
    Status s = 0;
    onEngine([&] {
      device()->serverVersionMajor = c.major;
      device()->serverVersionMinor = c.minor;
      s = rpcSendTextMessage("host.example");
    });
    EXPECT_EQ(s, c.result) << c.major << "." << c.minor;
    EXPECT_EQ(tunnel_.dispatched().size(), c.result == kStatusSuccess ? 1u : 0u);
  }
  EXPECT_TRUE(events_.reported(krv::rpcev::EV_QZ_RPC_REPUTATION_POST_REQUEST, "host.example"));
}

TEST_F(RpcSendTest, LogUploadStatusIsSentAsMessage93) {
  TlvAttributeList request;
  request.addUInt32(1, 0x1234).addString(7, "ignored");
  const TlvBuffer stored = request.serialize();
  ASSERT_EQ(rpcSendLogUploadStatus(stored.data(), static_cast<uint32_t>(stored.size()), 5, 0, "done"),
            kStatusSuccess);
  onEngine([] {});
  const auto sent = tunnel_.dispatched();
  ASSERT_EQ(sent.size(), 1u);
  const uint8_t* header = sent[0].data.data() + sizeof(RpcDataRecord);
  const RpcMessageHeader h = rpcReadHeader(header);
  EXPECT_EQ(h.type, 93);
  const TlvBuffer reply(header + 8, h.length, false);
  const TlvAttributeList list(reply);
  ASSERT_EQ(list.count(), 3u) << "no stage attribute for stage 0";
  EXPECT_EQ(list[0].identifier(), 0x1234);
  EXPECT_EQ(list[0].size(), 0u);
  EXPECT_EQ(list[1].identifier(), 2);
  EXPECT_EQ(list[1].getUInt32(), 5u);
  EXPECT_EQ(list[2].identifier(), 4);
  EXPECT_STREQ(list[2].getString(), "done");

  TlvAttributeList noId;
  noId.addUInt32(2, 1);
  const TlvBuffer bad = noId.serialize();
  EXPECT_EQ(rpcSendLogUploadStatus(bad.data(), static_cast<uint32_t>(bad.size()), 5, 3, nullptr), kStatusNotFound);
}

}  // namespace rpc_send_test
