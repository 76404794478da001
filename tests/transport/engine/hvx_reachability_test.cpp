// Reachability of a connection's peer and the engine's suspension: the
// events, indications and peer notices of each change, suspend and resume
// through the system-event subscriber, and the flags they leave.
#include <gtest/gtest.h>

#include <cstring>

#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_peer_events.h"
#include "transport/engine/hvx_reachability.h"
#include "tests/fixtures/event_capture.h"
#include "services/policy/system_events.h"
#include "tests/fixtures/fake_diags_notifications.h"
#include "tests/fixtures/hvx_engine_fixture.h"

namespace hvx_reachability_test {

using namespace krv::hvx;
using krv::testing::EventCapture;
using krv::testing::HvxEngineTest;

class HvxReachabilityTest : public HvxEngineTest {
 protected:
  uint32_t owned(HvxConnection** out) {
    const uint32_t handle = newConnection(out);
    onEngine([&] {
      (*out)->pBindingContext = this;
      (*out)->usNCState = kHvxStateEstablished;
    });
    return handle;
  }
  size_t indications(uint32_t code) {
    size_t n = 0;
    for (const auto& ind : session_->hvxIndications()) n += ind.code == code;
    return n;
  }
  // The policy engine's notices: every one asks the session core to check
  // the connection; a reachable peer's address also reaches diagnostics.
  size_t notices(bool reachable) {
    const size_t addresses = diags_.peerAddressChanges().size();
    return reachable ? addresses : session_->connectionChecks().size() - addresses;
  }
  krv::testing::FakeDiagsNotifications diags_;
};

TEST_F(HvxReachabilityTest, BecomingUnreachableAndReachableIsToldOnceEach) {
  EventCapture events;
  HvxConnection* c = nullptr;
  const uint32_t handle = owned(&c);
  onEngine([&] {
    hvxSetUnreachable(c, "Heartbeat timeout");
    hvxSetUnreachable(c, "Unreachable timeout");  // already: nothing more
    EXPECT_TRUE(c->ulFlags & kHvxFlagUnreachable);
  });
  EXPECT_EQ(events.count(EV_HVX_SESSION_UNREACHABLE), 1u);
  EXPECT_EQ(indications(HVX_IND_UNREACHABLE), 1u);
  EXPECT_EQ(notices(false), 1u);
  onEngine([&] {
    c->ulFlags |= kHvxFlagRetransmitHeld;
    hvxSetReachable(c, 0, "New frame ack");
    hvxSetReachable(c, 0, "New frame ack");  // already: nothing more
    EXPECT_FALSE(c->ulFlags & (kHvxFlagUnreachable | kHvxFlagRetransmitHeld));
    EXPECT_TRUE(c->ulRetransmitWorkFlags & kHvxRetransmitBecameReachable);
  });
  EXPECT_EQ(events.count(EV_HVX_SESSION_REACHABLE), 1u);
  EXPECT_EQ(indications(HVX_IND_REACHABLE), 1u);
  EXPECT_EQ(notices(true), 1u);
  // The indication's data: the session core's context and the handle.
  for (const auto& ind : session_->hvxIndications()) {
    if (ind.code != HVX_IND_REACHABLE) continue;
    HvxReachabilityData d{};
    ASSERT_GE(ind.payload.size(), sizeof d);
    std::memcpy(&d, ind.payload.data(), sizeof d);
    EXPECT_EQ(d.handle, handle);
    EXPECT_EQ(d.bindingContext, reinterpret_cast<uintptr_t>(this));
  }
  session_->pump();
  releaseConnection(handle);
}

TEST_F(HvxReachabilityTest, AConnectionTheSessionCoreDoesNotHoldIsNotTold) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  onEngine([&] {
    hvxSetUnreachable(c, "Heartbeat timeout");
    hvxSetReachable(c, 0, "New frame ack");
  });
  EXPECT_EQ(indications(HVX_IND_UNREACHABLE) + indications(HVX_IND_REACHABLE), 0u);
  EXPECT_TRUE(session_->connectionChecks().empty());
  // With "do not notify", the session core hears but the policy engine does not.
  HvxConnection* quiet = nullptr;
  const uint32_t quietHandle = owned(&quiet);
  onEngine([&] {
    quiet->ulFlags |= kHvxFlagNoUpwardPeerNotices;
    hvxSetUnreachable(quiet, "Heartbeat timeout");
  });
  EXPECT_EQ(indications(HVX_IND_UNREACHABLE), 1u);
  EXPECT_TRUE(session_->connectionChecks().empty());
  session_->pump();
  releaseConnection(handle);
  releaseConnection(quietHandle);
}

TEST_F(HvxReachabilityTest, TheEngineHearsSleepAndWakeAndSuspendingTwiceNotifiesOnce) {
  EventCapture events;
  HvxConnection* c = nullptr;
  const uint32_t handle = owned(&c);
  systemEventNotify(0);  // the system sleeps, twice
  systemEventNotify(0);
  onEngine([&] {
    EXPECT_EQ(c->ulFlags & 0xC0000800u, 0xC0000800u) << "unreachable, suspended, waiting for resume";
    // Reachability does not come back while suspended.
    hvxSetReachable(c, 0, "New frame ack");
    EXPECT_TRUE(c->ulFlags & kHvxFlagUnreachable);
  });
  EXPECT_EQ(notices(false), 1u);
  EXPECT_EQ(events.count(EV_HVX_SESSION_UNREACHABLE), 1u);
  EXPECT_EQ(notices(true), 0u);
  systemEventNotify(1);
  settleEngine();
  onEngine([&] {
    EXPECT_FALSE(c->ulFlags & (kHvxFlagEngineSuspended | kHvxFlagSuspendWaiting));
    EXPECT_TRUE(c->ulFlags & kHvxFlagResumed);
    EXPECT_TRUE(c->ulFlags & kHvxFlagUnreachable) << "until the peer is heard again";
    EXPECT_FALSE(hvxEngineFlags() & (kHvxEngineResumed | kHvxEngineReopenRequested));
    hvxSetReachable(c, 0, "New frame ack");
    EXPECT_FALSE(c->ulFlags & kHvxFlagUnreachable);
  });
  session_->pump();
  releaseConnection(handle);
}

TEST_F(HvxReachabilityTest, AConnectionAlreadyUnreachableLogsNoSecondEventWhenSuspended) {
  HvxConnection* c = nullptr;
  const uint32_t handle = owned(&c);
  onEngine([&] { hvxSetUnreachable(c, "Heartbeat timeout"); });
  EventCapture events;
  krv::hvx::hvxSuspendCallback();
  EXPECT_EQ(events.count(EV_HVX_SESSION_UNREACHABLE), 0u);
  EXPECT_EQ(notices(false), 2u) << "the suspension is still told";
  krv::hvx::hvxResumeCallback();
  settleEngine();
  session_->pump();
  releaseConnection(handle);
}

TEST_F(HvxReachabilityTest, TheBindingTextsOfASnapshotOutliveTheirReplacement) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  HvxTextSnapshot snapshot;
  onEngine([&] {
    auto* text = static_cast<char16_t*>(heapAlloc(utilityHeap(), 8, 0));
    std::memcpy(text, u"abc", 8);
    c->pEntityText = text;
    c->ulEntityTextKind = 7;
    hvxSnapshotTexts(&snapshot, c);
    heapFree(c->pEntityText);  // the binding replaces its text
    c->pEntityText = nullptr;
  });
  ASSERT_NE(snapshot.texts[1], nullptr);
  EXPECT_EQ(std::u16string(snapshot.texts[1]), u"abc");
  EXPECT_EQ(snapshot.kinds[0], 7u);
  hvxReleaseTexts(&snapshot);
  EXPECT_EQ(snapshot.texts[1], nullptr);
  releaseConnection(handle);
}

}  // namespace hvx_reachability_test
