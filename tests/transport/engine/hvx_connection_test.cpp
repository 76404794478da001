// Connection handles, references, scheduling, termination and release.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/heap.h"
#include "services/session/session_services.h"
#include "tests/fixtures/hvx_engine_fixture.h"
#include "transport/engine/hvx_frame_path.h"

namespace hvx_connection_test {

using namespace krv::hvx;
using krv::testing::HvxEngineTest;

class HvxConnectionTest : public HvxEngineTest {};

TEST_F(HvxConnectionTest, AHandleOfAnEarlierGenerationIsRefused) {
  uint32_t first = 0;
  uint32_t second = 0;
  onEngine([&] {
    HvxConnection* a = nullptr;
    ASSERT_EQ(hvxCreateConnection(nullptr, &a), kStatusSuccess);
    first = a->ulNCSourceAddress;
    hvxReleaseConnectionRecord(a, true);
    HvxConnection* b = nullptr;
    ASSERT_EQ(hvxCreateConnection(nullptr, &b), kStatusSuccess);
    second = b->ulNCSourceAddress;
  });
  EXPECT_NE(first, second);
  EXPECT_EQ((first ^ second) & 0xFFFF, 0u) << "the same entry, reused";
  EXPECT_EQ(hvxLookupConnection(first, 0), nullptr);
  EXPECT_EQ(hvxLookupConnectionRef(first, 0, nullptr, nullptr), kStatusHvxBadRequest);
  EXPECT_NE(hvxLookupConnection(second, 0), nullptr);
  EXPECT_EQ(hvxLookupConnection(0, 0), nullptr);
  releaseConnection(second);
}

TEST_F(HvxConnectionTest, TheGenerationThatWouldGiveHandleZeroIsSkipped) {
  onEngine([] {
    hvxSetHandleSeedForTest(0);
    bool sawGenerationOne = false;
    for (int i = 0; i < 300; ++i) {
      uint32_t h = 0;
      ASSERT_EQ(hvxAllocateHandle(&h), kStatusSuccess);
      ASSERT_NE(h, 0u) << "allocation " << i;
      EXPECT_EQ(h & 0xFFFF, 0u) << "entry 0 of block 0 every time";
      sawGenerationOne |= h == 0x10000 && i > 0;
      ASSERT_EQ(hvxFreeHandle(h), kStatusSuccess);
    }
    EXPECT_TRUE(sawGenerationOne) << "the generation wrapped past 0 to 1";
    hvxNewHandleSeed();
  });
}

TEST_F(HvxConnectionTest, OutsideReferencesFailOnceReleaseBegan) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  ASSERT_EQ(::hvxHoldConnection(handle), kStatusSuccess);
  onEngine([&] { hvxReleaseConnectionRecord(c, true); });  // deferred: held outside
  EXPECT_EQ(hvxLookupConnectionRef(handle, kHvxLookupOutsideRef, nullptr, nullptr), kStatusHvxBadRequest);
  EXPECT_NE(hvxLookupConnection(handle, 0), nullptr) << "a lookup without flags still finds it";
  ::hvxUnbindComplete(handle);  // the binding gives its references back
  EXPECT_TRUE(settleRelease(handle));
}

TEST_F(HvxConnectionTest, SchedulingTwiceQueuesOnce) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  onEngine([&] {
    const int32_t depth = pktQueueDepth(hvxWorkQueue());
    EXPECT_GE(hvxScheduleConnection(c, kHvxWorkSend, 0), 0);
    EXPECT_EQ(pktQueueDepth(hvxWorkQueue()), depth + 1);
    EXPECT_EQ(hvxScheduleConnection(c, kHvxWorkSend, 0), kStatusFail);
    EXPECT_EQ(pktQueueDepth(hvxWorkQueue()), depth + 1);
  });
  settleEngine();
  onEngine([&] { EXPECT_EQ(c->ulWorkMask & kHvxWorkQueued, 0u) << "the engine took the connection"; });
  releaseConnection(handle);
}

TEST_F(HvxConnectionTest, SchedulingFromAnotherThreadPostsAScheduleRequest) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  EXPECT_GE(hvxScheduleConnection(c, kHvxWorkHeartbeat, 0), 0);
  settleEngine();
  onEngine([&] {
    EXPECT_EQ(c->ulWorkMask & kHvxWorkQueued, 0u) << "the engine took the connection";
    EXPECT_TRUE(c->ulWorkMask & kHvxWorkHeartbeat) << "the work bits stay for the work loop";
  });
  releaseConnection(handle);
}

TEST_F(HvxConnectionTest, AControlRecordRequestMovesToTheControlQueue) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  struct ControlRequest {
    RequestBlock head;
    uint32_t handle;
    uint32_t pad[3];
  };
  const auto post = [&](uint32_t target) {
    auto* r = reinterpret_cast<ControlRequest*>(recorder_.newBlock(kHvxWorkControlRecord, 16));
    r->handle = target;
    pktQueueInsertTail(hvxWorkQueue(), &r->head);
    hvxKick(hvxWorkQueue());
    settleEngine();
    return &r->head;
  };
  RequestBlock* moved = post(handle);
  EXPECT_EQ(recorder_.timesCompleted(moved), 0);
  onEngine([&] { EXPECT_EQ(moved->ownerQueue, hvxQueue(c, kHvxINBQ)); });
  RequestBlock* orphan = post(handle ^ 0x10000);
  EXPECT_EQ(recorder_.statusOf(orphan), kStatusSuccess) << "unknown handle: completed with 0";
  releaseConnection(handle);
  EXPECT_EQ(recorder_.timesCompleted(moved), 1) << "flushed with the connection";
}

TEST_F(HvxConnectionTest, AutoAckFollowsTheReceiveWindow) {
  const struct {
    uint32_t window;
    uint32_t autoAck;
  } rows[] = {{8, 0}, {9, 3}, {20, 5}, {63, 15}, {64, 16}, {200, 16}};
  for (const auto& row : rows) {
    EXPECT_EQ(hvxAutoAckFor(row.window), row.autoAck) << row.window;
    HvxConnection* c = nullptr;
    onEngine([&] {
      hvxDefaultsForUpdate()->ReceiveWindow = row.window;
      ASSERT_EQ(hvxCreateConnection(nullptr, &c), kStatusSuccess);
      EXPECT_EQ(c->ulAutoAck, row.autoAck) << row.window;
      EXPECT_EQ(hvxQueue(c, kHvxFRCQ)->limit, 2 * row.window);
      hvxReleaseConnectionRecord(c, true);
      hvxDefaultsForUpdate()->ReceiveWindow = 0;
    });
  }
}

TEST_F(HvxConnectionTest, ADeferredReleasePostsOneRequestHoweverOftenReleaseRuns) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  ASSERT_EQ(::hvxHoldConnection(handle), kStatusSuccess);
  const uint32_t handledBefore = hvxDeferredReleasesHandled();
  onEngine([&] {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(hvxReleaseConnectionRecord(c, true), kStatusSuccess);
    EXPECT_EQ(pktQueueDepth(hvxDeferredQueue()), 1);
    EXPECT_EQ(c->sHvxMib.ulDeferredReleases, 1u);
    EXPECT_TRUE(c->ulFlags2 & kHvxFlag2DeferredRelease);
  });
  // The deferred request runs while the reference is still held: it defers again.
  settleEngine();
  hvxKick(hvxWorkQueue());
  settleEngine();
  EXPECT_NE(hvxLookupConnection(handle, 0), nullptr);
  ::hvxUnbindComplete(handle);
  EXPECT_TRUE(settleRelease(handle));
  EXPECT_GE(hvxDeferredReleasesHandled(), handledBefore + 1);
  EXPECT_EQ(hvxLookupConnection(handle, 0), nullptr);
  EXPECT_EQ(hvxLookupConnectionRef(handle, kHvxLookupOutsideRef | kHvxLookupHeapRef, nullptr, nullptr),
            kStatusHvxBadRequest);
  EXPECT_EQ(hvxHandlesInUse(), 0u);
}

// The engine stopped while a binding still held its connection: the binding's
// late unbind reaches only the stopped engine's placeholder, so the engine's
// end gives the connection back with everything it holds.
class HvxConnectionEndTest : public HvxEngineTest {
 protected:
  HvxConnectionEndTest() { startEngine_ = false; }
};

TEST_F(HvxConnectionEndTest, AConnectionABindingStillHoldsLeavesNothingOnTheHeaps) {
  const struct {
    const char* name;
    bool releasedFirst;  // the release began and waits for the binding
  } rows[] = {{"open at the stop", false}, {"release deferred for the binding", true}};
  for (const auto& row : rows) {
    const uint32_t utilityBefore = heapLiveBlocks(utilityHeap());
    const uint32_t fastBefore = heapLiveBlocks(fastHeap());
    ASSERT_EQ(conductor_->start(), kStatusSuccess) << row.name;
    HvxConnection* c = nullptr;
    const uint32_t handle = newConnection(&c);
    ASSERT_EQ(::hvxHoldConnection(handle), kStatusSuccess) << row.name;
    if (row.releasedFirst) onEngine([&] { hvxReleaseConnectionRecord(c, true); });
    ASSERT_EQ(conductor_->stop(), kStatusSuccess) << row.name;
    ::hvxUnbindComplete(handle);  // the unbind after the stop reaches only the placeholder
    EXPECT_EQ(heapLiveBlocks(utilityHeap()), utilityBefore) << row.name << ": the record and its link selection";
    EXPECT_EQ(heapLiveBlocks(fastHeap()), fastBefore) << row.name;
  }
}

TEST_F(HvxConnectionTest, BindingReasonsOutsideTheTableBecome15) {
  const struct {
    uint32_t reason;
    uint32_t expected;
  } rows[] = {{0, 15}, {1, 1}, {163, 163}, {164, 15}};
  for (const auto& row : rows) {
    HvxConnection* c = nullptr;
    const uint32_t handle = newConnection(&c);
    onEngine([&] {
      c->hSecurityContext = 77;
      c->pBindingContext = this;  // the session core holds it: the end is indicated
    });
    RequestBlock* r = request(0, 16);
    const uint32_t words[4] = {handle, 77, static_cast<uint32_t>(kStatusFail), row.reason};
    std::memcpy(r->data, words, sizeof words);
    EXPECT_EQ(::hvxBindingTerminate(r), kStatusSuccess);
    pktFreeChain(r);
    // The connection ends: released, its end indicated with the reason.
    EXPECT_TRUE(settleRelease(handle));
    const auto indications = session_->hvxIndications();
    ASSERT_FALSE(indications.empty());
    EXPECT_EQ(indications.back().code, HVX_IND_DISCONNECTED);
    EXPECT_EQ(indications.back().reason, row.expected) << row.reason;
    EXPECT_EQ(indications.back().status, kStatusFail);
    session_->pump();
  }
}

TEST_F(HvxConnectionTest, ReleaseCompletesWaitingRequestsWithTheirStatus) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  RequestBlock* open = request(HVX_REQ_OPEN, 0);
  RequestBlock* failedOpen = request(HVX_REQ_OPEN, 0);
  RequestBlock* close = request(HVX_REQ_CLOSE, 0);
  failedOpen->status = hvxStatus(0x000C);
  onEngine([&] {
    c->pPendingOpenRequest = open;
    c->pPendingCloseRequest = close;
  });
  releaseConnection(handle);
  EXPECT_EQ(recorder_.statusOf(open), kStatusHvxStopping);
  EXPECT_EQ(recorder_.statusOf(close), kStatusHvxStopping);

  const uint32_t second = newConnection(&c);
  onEngine([&] { c->pPendingOpenRequest = failedOpen; });
  releaseConnection(second);
  EXPECT_EQ(recorder_.statusOf(failedOpen), hvxStatus(0x000C)) << "a failed open keeps its own status";
  EXPECT_TRUE(recorder_.eachCompletedOnce());
}

TEST_F(HvxConnectionTest, TerminationFromAnyThreadEndsTheConnection) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  onEngine([&] { c->pBindingContext = this; });
  EXPECT_EQ(::hvxTerminateConnection(handle ^ 0x10000, 1, 0), kStatusHvxBadRequest);
  EXPECT_EQ(::hvxTerminateConnection(handle, 42, kStatusTimeout), kStatusSuccess);
  EXPECT_TRUE(settleRelease(handle));
  const auto indications = session_->hvxIndications();
  ASSERT_EQ(indications.size(), 1u) << "one end indicated";
  EXPECT_EQ(indications[0].code, HVX_IND_DISCONNECTED);
  EXPECT_EQ(indications[0].reason, 42u);
  EXPECT_EQ(indications[0].status, kStatusTimeout);
  session_->pump();
}

TEST_F(HvxConnectionTest, ResetStartsAnAttemptAfreshUnlessTheSequenceIsKept) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  RequestBlock* received = request(0, 0);
  onEngine([&] {
    c->ulNextSeqNum = 40;
    c->ulNCDestinationAddress = 0x99;
    c->ulWindowSizeTx = 3;
    c->ulFirstOOOSeqNum = 7;
    c->pAddressList = static_cast<HvxAddressList*>(heapAlloc(utilityHeap(), 4 + 28, 0));
    c->pAddressList->count = 1;
    pktQueueInsertTail(hvxQueue(c, kHvxFRCQ), received);
    hvxResetConnection(c, true);
    EXPECT_EQ(c->ulNextSeqNum, 40u);
    EXPECT_EQ(c->ulNCDestinationAddress, 0x99u);
    EXPECT_EQ(c->ulWindowSizeTx, 64u) << "reloaded from the defaults";
    EXPECT_EQ(c->ulFirstOOOSeqNum, 0u);
    EXPECT_EQ(c->pAddressList, nullptr);
    hvxResetConnection(c, false);
    EXPECT_EQ(c->ulNextSeqNum, 0u);
    EXPECT_EQ(c->ulLastSeqNum, 0xFFFFFFFFu);
    EXPECT_EQ(c->ulLastSeqNumAckedByPeer, 0xFFFFFFFFu);
    EXPECT_EQ(c->ulNCDestinationAddress, 0u);
  });
  EXPECT_EQ(recorder_.timesCompleted(received), 1) << "the received frames were flushed";
  releaseConnection(handle);
}

TEST_F(HvxConnectionTest, DequeueByCountAndByBytes) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  PacketQueue* q = nullptr;
  onEngine([&] { q = hvxQueue(c, kHvxSWKQ); });
  RequestBlock* sends[4];
  const uint32_t lengths[4] = {300, 500, 400, 2000};
  for (int i = 0; i < 4; ++i) {
    sends[i] = sendRequest(HVX_REQ_SEND, handle, lengths[i]);
    ASSERT_GE(pktQueueInsertTail(q, sends[i]), 0);
  }
  RequestBlock* chain = hvxDequeueBytes(q, 1000);
  ASSERT_EQ(chain, sends[0]);
  EXPECT_EQ(chain->nextFrame, sends[1]);
  EXPECT_EQ(sends[1]->nextFrame, nullptr) << "the third would pass 1000 bytes";
  RequestBlock* one = hvxDequeueBytes(q, 100);
  EXPECT_EQ(one, sends[2]) << "at least one request";
  EXPECT_EQ(one->nextFrame, nullptr);
  EXPECT_EQ(hvxDequeueCount(q, 5), sends[3]);
  EXPECT_EQ(hvxDequeueCount(q, 5), nullptr);
  EXPECT_EQ(hvxRemoveRequest(q, sends[0]), kStatusFail) << "not on the queue any more";
  for (RequestBlock* r : sends) pktComplete(r, kStatusSuccess);
  releaseConnection(handle);
}

// The bytes of a send request in each layout it arrives in: the engine's own
// parameters, the session core's record with its messages behind it, and a
// datagram request's record with the message at the end of its data behind
// a reserve. A record whose pointer or length describes anything else is
// not taken as one.
TEST(HvxSendRequestBytes, EachLayoutGivesItsMessageAndNothingElse) {
  struct Case {
    const char* name;
    uint32_t gap;            // bytes between the record and the message
    int32_t lengthSkew;      // added to the record's message length
    bool dataEndsAtMessage;  // the request's length runs to the message's end
    bool taken;
  };
  const Case cases[] = {
      {"messages right behind the record", 0, 0, true, true},
      {"a datagram: message at the end behind a reserve", 48, 0, true, true},
      {"a datagram whose length overstates the message", 48, 4, true, false},
      {"a datagram whose data ends before the message", 48, 0, false, false},
  };
  const std::vector<uint8_t> message = {61, 0, 0, 0, 4, 0, 0, 0, 'p', 'k', 't', '!'};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> area(sizeof(RpcDataRecord) + c.gap + message.size());
    std::memcpy(area.data() + sizeof(RpcDataRecord) + c.gap, message.data(), message.size());
    RpcDataRecord record{};
    record.messageCount = 1;
    record.totalLength = static_cast<uint32_t>(static_cast<int32_t>(message.size()) + c.lengthSkew);
    record.remainingLength = record.totalLength;
    record.messages = area.data() + sizeof(RpcDataRecord) + c.gap;
    std::memcpy(area.data(), &record, sizeof record);
    RequestBlock request{};
    request.requestCode = HVX_REQ_SEND_PRIORITY;
    request.data = area.data();
    request.length = static_cast<uint32_t>(c.dataEndsAtMessage ? area.size() : sizeof(RpcDataRecord));
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    const bool found = hvxSendRequestBytes(&request, &bytes, &length);
    // A record not taken falls to the engine's own layout, whose length
    // field (the record's device pointer here) cannot describe it.
    const bool inside = found && bytes >= request.data && bytes + length <= request.data + request.length;
    if (c.taken) {
      ASSERT_TRUE(inside);
      EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + length), message);
    } else {
      EXPECT_FALSE(inside && std::vector<uint8_t>(bytes, bytes + length) == message);
    }
  }

  // The engine's own layout: handle, timeout, length, then the bytes.
  std::vector<uint8_t> own(12 + message.size());
  const uint32_t n = static_cast<uint32_t>(message.size());
  std::memcpy(own.data() + 8, &n, 4);
  std::memcpy(own.data() + 12, message.data(), message.size());
  RequestBlock request{};
  request.requestCode = HVX_REQ_SEND;
  request.data = own.data();
  request.length = static_cast<uint32_t>(own.size());
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  ASSERT_TRUE(hvxSendRequestBytes(&request, &bytes, &length));
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + length), message);
}

}  // namespace hvx_connection_test
