// The secured connection: binding ids, the message queue with its delivery
// refusals, and the placement of real-time protections.
#include "auth/engine/binding_connection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "auth/engine/auth_engine_events.h"
#include "security/session/rt_record_protection.h"
#include "tests/fixtures/event_capture.h"
#include "core/heap.h"
#include "tests/auth/engine/auth_engine_fixture.h"
#include "tests/auth/engine/frame_test_support.h"
#include "tests/security/session/key_exchange_pair.h"

namespace hvx_connection_test {

TEST(AuthBindingIdTest, WrapSkipsZeroAndTheBroadcastId) {
  struct Case {
    uint32_t before, after;
  };
  const Case cases[] = {{kAuthBindingIdStart, kAuthBindingIdStart + 1},
                        {0x4031965, 0x4031967},
                        {0xFFFFFFFFu, 1},
                        {1, 2},
                        {0x4031964, 0x4031965}};
  for (const Case& c : cases) EXPECT_EQ(authBindingIdAfter(c.before), c.after) << std::hex << c.before;
  authSetBindingIdCounter(0x4031965);
  EXPECT_EQ(authNextBindingId(), 0x4031967u);
  authSetBindingIdCounter(0xFFFFFFFFu);
  EXPECT_EQ(authNextBindingId(), 1u);
  authSetBindingIdCounter(kAuthBindingIdStart);
}

class HvxConnectionTest : public auth_engine_fixture::AuthEngineTest {
 protected:
  static uint8_t* message(uint32_t attributeBytes = 4) {
    const uint32_t body = 4 + attributeBytes;
    auto* m = static_cast<uint8_t*>(heapAlloc(utilityHeap(), 8 + body, 0));
    std::memcpy(m, &body, 4);
    return m;
  }
  std::unique_ptr<c_SecHvxConnectionClnt> connection() {
    uint32_t id = 0;
    auto c = std::make_unique<c_SecHvxConnectionClnt>(9, &id, kAuthBindingProtocolHvx);
    EXPECT_EQ(id, c->bindingId);
    return c;
  }
};

TEST_F(HvxConnectionTest, FirstBindingTakesTheStartPlusOne) {
  authSetBindingIdCounter(kAuthBindingIdStart);
  auto c = connection();
  EXPECT_EQ(c->bindingId, kAuthBindingIdStart + 1);
}

TEST_F(HvxConnectionTest, DeliveryRefusals) {
  struct Case {
    const char* what;
    uint32_t reportedId;
    Status status;
    bool inFlight;
    bool taken;
    uint32_t reason;
  };
  const Case cases[] = {
      {"nonzero status", 30, kStatusFail, true, true, kAuthDeliveryBadStatus},
      {"another message", 31, 0, true, true, kAuthDeliveryOtherMessage},
      {"nothing in flight", 0, 0, false, true, kAuthDeliveryNoMessage},
      {"frame has not taken it", 30, 0, true, false, kAuthDeliveryNotTaken},
  };
  for (const Case& k : cases) {
    auto c = connection();
    if (k.inFlight) {
      ASSERT_EQ(c->sendInFlight(message(), 30), kStatusSuccess);
      if (k.taken) {
        heapFree(c->inFlight.buffer);  // what the outgoing frame does with it
        c->bufferHeld = 0;
      }
    }
    uint32_t reason = 0;
    EXPECT_EQ(c->messageDelivered(k.reportedId, 0, k.status, &reason), kStatusSecUnusable) << k.what;
    EXPECT_EQ(reason, k.reason) << k.what;
  }
}

TEST_F(HvxConnectionTest, WaitingMessagesGoOneByOneAndAFailedHandOverDropsAll) {
  auto c = connection();
  ASSERT_EQ(c->sendInFlight(message(), 40), kStatusSuccess);
  ASSERT_TRUE(c->queueWaiting(message(), 41));
  ASSERT_TRUE(c->queueWaiting(message(), 42));
  EXPECT_TRUE(c->messagePending(42));
  for (uint32_t expected : {41u, 42u}) {
    heapFree(c->inFlight.buffer);
    c->bufferHeld = 0;
    uint32_t reason = 0;
    ASSERT_EQ(c->messageDelivered(c->inFlight.id, 0, 0, &reason), kStatusSuccess);
    EXPECT_EQ(c->inFlight.id, expected);
  }
  EXPECT_EQ(tunnel_.sentMessages().size(), 3u);
  ASSERT_TRUE(c->queueWaiting(message(), 43));
  ASSERT_TRUE(c->queueWaiting(message(), 44));
  heapFree(c->inFlight.buffer);
  c->bufferHeld = 0;
  tunnel_.sendStatus = kStatusHvxBadRequest;
  uint32_t reason = 0;
  EXPECT_EQ(c->messageDelivered(42, 0, 0, &reason), kStatusSecUnusable);
  EXPECT_EQ(reason, kAuthDeliverySendFailed);
  EXPECT_FALSE(c->messagePending(44));
  EXPECT_FALSE(c->messageInFlight());
}

TEST_F(HvxConnectionTest, RealTimeProtectionPlacement) {
  krv::crypto_test::KeyExchangePair pair;
  ASSERT_TRUE(krv::crypto_test::runKeyExchange(pair, 1, 7, 3));
  auto c = connection();
  c->setMaterial(std::move(pair.client));
  c->realTimeMacLength = 16;
  // Suite 17 (GCM) twice: the second waits as pending beside the first.
  const uint32_t gcmSuite = 17;
  ASSERT_EQ(c->createRtSec(gcmSuite), kStatusSuccess);
  EXPECT_TRUE(c->hasActiveRtSec());
  EXPECT_FALSE(c->hasPendingRtSec());
  ASSERT_EQ(c->createRtSec(gcmSuite), kStatusSuccess);
  EXPECT_TRUE(c->hasPendingRtSec());
  // A suite of mode 1 gives none and releases what the binding had.
  const uint32_t cbcSuite = 7;
  EXPECT_EQ(c->createRtSec(cbcSuite), kStatusNoMemory);
  EXPECT_FALSE(c->hasActiveRtSec());
  EXPECT_FALSE(c->hasPendingRtSec());
}

TEST_F(HvxConnectionTest, SessionsMoveOnAtEachKeyExchange) {
  auto c = connection();
  auto* first = new frame_test_support::XorSession(1);
  auto* second = new frame_test_support::XorSession(2);
  auto* third = new frame_test_support::XorSession(3);
  c->installNewestSession(first);
  c->activateRxSession();
  c->activateTxSession();
  c->installNewestSession(second);
  EXPECT_EQ(c->previousSession, first);
  c->activateRxSession();
  EXPECT_EQ(c->receiveSession, second);
  EXPECT_EQ(c->sendSession, first);  // until the key-exchange message has left
  c->activateTxSession();
  c->installNewestSession(third);  // `first` is released here
  EXPECT_EQ(c->previousSession, second);
  EXPECT_EQ(second->referenceCount(), 1u);
}

TEST_F(HvxConnectionTest, NegotiationReportNamesTheEncryption) {
  krv::testing::EventCapture events;
  auto c = connection();
  c->installNewestSession(new frame_test_support::XorSession(1));
  c->encryptionId = 7;
  EXPECT_EQ(c->reportNegotiation(9, 8), kStatusSuccess);
  EXPECT_TRUE(events.reported(krv::auth::EV_SSI_NEGOTIATION_COMPLETE, c->bindingId, 2816u, 2800u));
  c->encryptionId = 10;
  EXPECT_EQ(c->reportNegotiation(9, 0), kStatusSuccess);
  EXPECT_EQ(events.count(krv::auth::EV_SSI_NEGOTIATION_COMPLETE), 2u);
  const auto calls = engine_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "parameters " + std::to_string(c->tunnelHandle) + " " +
                                                       std::to_string(c->bindingId) + " 8 4 7 9"),
            1);
}

}  // namespace hvx_connection_test
