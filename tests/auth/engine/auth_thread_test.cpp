// The "auth" thread's router, entry points and machine framework, driven on
// the test's thread.
#include "auth/engine/auth_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "auth/engine/auth_engine_events.h"
#include "core/heap.h"
#include "core/instrument_registry.h"
#include "services/hvx/hvx_services.h"
#include "tests/auth/engine/auth_engine_fixture.h"
#include "tests/fixtures/event_capture.h"

namespace auth_thread_test {

using auth_engine_fixture::AuthEngineTest;
using auth_engine_fixture::FrameRecord;
using auth_engine_fixture::machineLog;

constexpr uint32_t code(AuthEventCode c) { return static_cast<uint32_t>(c); }

size_t logCount(const std::string& line) { return std::count(machineLog().begin(), machineLog().end(), line); }

std::string entry(const char* machine, uint32_t id, AuthEventCode c) {
  return std::string(machine) + " " + std::to_string(id) + " " + authEventName(code(c));
}

class AuthRouterTest : public AuthEngineTest {};

TEST_F(AuthRouterTest, NewBindingMakesContextAndStartsBindingMachine) {
  const uint32_t id = newBinding();
  BndCtx* b = binding(id);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(b->current, nullptr);
  EXPECT_STREQ(b->current->fsmPath, "Binding,Test");
  EXPECT_EQ(machineLog().front(), entry("binding", id, AuthEventCode::INIT_ACTION));
  EXPECT_TRUE(engine_.calls().front() == "hold 77");
  EXPECT_TRUE(entities_.called("current " + std::to_string(id)));
}

TEST_F(AuthRouterTest, NewBindingLinksEntityOrAsksForReconnect) {
  entities_.setRegularCount(1);
  uint32_t a = 0, b = 0, c = 0;
  ASSERT_EQ(authNewBinding(1, nullptr, &a, kAuthBindingProtocolHvx, 0, 0, 3, 99), kStatusSuccess);
  ASSERT_EQ(authNewBinding(1, nullptr, &b, kAuthBindingProtocolHvx, 0, 0, kAuthEntityNone, 0), kStatusSuccess);
  ASSERT_EQ(authNewBinding(1, nullptr, &c, kAuthBindingProtocolHvx, 0, 0, kAuthDefaultEntity, 0), kStatusSuccess);
  drain();
  EXPECT_TRUE(entities_.called("connected 3 " + std::to_string(a) + " 99"));
  EXPECT_EQ(logCount(entry("binding", b, AuthEventCode::RECONNECT_ALL_ENTITIES)), 1u);
  EXPECT_EQ(logCount(entry("binding", c, AuthEventCode::RECONNECT_ALL_ENTITIES)), 0u);
}

TEST_F(AuthRouterTest, RefusesBindingsWhenOutOfIdsOrTooManyUsers) {
  uint32_t id = 0;
  entities_.setOutOfIds(true);
  EXPECT_EQ(authNewBinding(1, nullptr, &id, kAuthBindingProtocolHvx, 0, 0, kAuthEntityNone, 0), kStatusAuthNotRunning);
  entities_.setOutOfIds(false);
  const uint32_t first = newBinding();
  authPostEvent(code(AuthEventCode::TOO_MANY_USERS), first, 0, nullptr);
  drain();
  EXPECT_EQ(authNewBinding(1, nullptr, &id, kAuthBindingProtocolHvx, 0, 0, kAuthEntityNone, 0), kStatusAuthNotRunning);
}

TEST_F(AuthRouterTest, SessionResumedReachesOnlyTheFirstBindingWhenBound) {
  const uint32_t ids[3] = {newBinding(), newBinding(), newBinding()};
  machineLog().clear();
  authPostEvent(code(AuthEventCode::SESSION_RESUMED), kAuthAllBindings, 0, nullptr);
  drain();
  EXPECT_TRUE(machineLog().empty());  // the first binding is not bound
  binding(ids[0])->bound = 1;
  binding(ids[1])->bound = 1;
  authPostEvent(code(AuthEventCode::SESSION_RESUMED), kAuthAllBindings, 0, nullptr);
  drain();
  EXPECT_EQ(machineLog(), std::vector<std::string>{entry("binding", ids[0], AuthEventCode::SESSION_RESUMED)});
}

TEST_F(AuthRouterTest, ServiceStartedReachesEveryBindingOnce) {
  const uint32_t a = newBinding();
  const uint32_t b = newBinding();
  machineLog().clear();
  authPostEvent(code(AuthEventCode::ZANSERV_STARTED), kAuthAllBindings, 0, nullptr);
  authPostEvent(code(AuthEventCode::ZANSERV_STARTED), kAuthAllBindings, 0, nullptr);
  drain();
  EXPECT_EQ(logCount(entry("binding", a, AuthEventCode::ZANSERV_STARTED)), 1u);
  EXPECT_EQ(logCount(entry("binding", b, AuthEventCode::ZANSERV_STARTED)), 1u);
}

TEST_F(AuthRouterTest, BroadcastsOfTheEntityTable) {
  const uint32_t waiting = newBinding();
  const uint32_t unattended = newBinding();
  const uint32_t other = newBinding();
  binding(waiting)->awaitingUserAtTray = 1;
  binding(unattended)->bound = 1;
  binding(unattended)->authenticationMode = 8;
  machineLog().clear();
  const uint32_t entity = 4;
  authPostEvent(code(AuthEventCode::USER_AT_DESKTOP), kAuthAllBindings, 4, &entity);
  AuthStatusRecord all{0x80070006u, 51, 0, 0, 0, 1, 0xFFFFFFFFu};
  drain();
  EXPECT_EQ(logCount(entry("binding", waiting, AuthEventCode::USER_AT_DESKTOP)), 1u);
  EXPECT_EQ(logCount(entry("binding", unattended, AuthEventCode::ERROR)), 1u);
  // DELETE_ALL_CONNECTIONS reaches every binding as ERROR, whatever its id.
  machineLog().clear();
  authPostEvent(code(AuthEventCode::DELETE_ALL_CONNECTIONS), 5, sizeof all, &all);
  drain();
  EXPECT_EQ(logCount(entry("binding", waiting, AuthEventCode::ERROR)), 1u);
  EXPECT_EQ(logCount(entry("binding", other, AuthEventCode::ERROR)), 1u);
}

TEST_F(AuthRouterTest, FramesOfBindingsThatAreGoneCompleteCancelled) {
  const uint32_t id = newBinding();
  binding(id)->exitWithEvent(code(AuthEventCode::UNBIND));
  drain();
  ASSERT_EQ(binding(id), nullptr);
  FrameRecord recent, old;
  int frameA = 0, frameB = 0;
  ASSERT_EQ(authPostTxFrame(77, id, recent.record(), nullptr, nullptr, 1, &frameA, nullptr, 0, nullptr, nullptr, 0,
                            0, nullptr, 0),
            kStatusSuccess);
  ASSERT_EQ(authPostTxFrame(77, 12, old.record(), nullptr, nullptr, 1, &frameB, nullptr, 0, nullptr, nullptr, 0, 0,
                            nullptr, 0),
            kStatusSuccess);
  drain();
  EXPECT_EQ(tunnel_.completions(&frameA), 1);
  EXPECT_EQ(tunnel_.completionOf(&frameA).status, kStatusAuthFrameCancelled);
  EXPECT_EQ(tunnel_.completions(&frameB), 1);
  EXPECT_EQ(tunnel_.completionOf(&frameB).status, kStatusAuthFrameCancelled);
}

TEST_F(AuthRouterTest, StaleWindowAcrossTheIdWrap) {
  krv::testing::EventCapture events;
  authSetBindingIdCounter(0xFFFFFFFEu);
  const uint32_t last = newBinding();  // 0xFFFFFFFF
  const uint32_t wrapped = newBinding();  // 1
  ASSERT_EQ(last, 0xFFFFFFFFu);
  ASSERT_EQ(wrapped, 1u);
  EXPECT_EQ(authRouterLastBindingId(), 1u);  // taken although smaller: the counter wrapped
  authSetBindingIdCounter(kAuthBindingIdStart);
  binding(wrapped)->exitWithEvent(code(AuthEventCode::UNBIND));
  drain();
  // A release for a binding just gone is dropped silently; one for an id far
  // behind is logged as stale.
  const size_t before = events.count(krv::auth::EV_SSI_STALE_BIND_EVENT);
  authPostSsiRelease(0, wrapped, 51, 0);
  drain();
  EXPECT_EQ(events.count(krv::auth::EV_SSI_STALE_BIND_EVENT), before);
  authPostSsiRelease(0, 0x4000000u, 51, 0);
  drain();
  EXPECT_EQ(events.count(krv::auth::EV_SSI_STALE_BIND_EVENT), before + 1);
}

TEST_F(AuthRouterTest, PostsWithoutRecordMemoryAreRefused) {
  int frame = 0;
  EXPECT_EQ(authPostRxFrame(1, 2, nullptr, nullptr, nullptr, 0, 0, nullptr, 0), kStatusFail);
  EXPECT_EQ(authPostTxRtFrame(1, 2, nullptr, &frame, nullptr, 0, nullptr), kStatusFail);
  EXPECT_EQ(authTxFrameRecordSize(), kAuthFrameRecordSize);
}

TEST_F(AuthRouterTest, UnbindTearsDownOnceAfterTheContextIsGone) {
  const uint32_t id = newBinding();
  binding(id)->exitWithEvent(code(AuthEventCode::UNBIND));
  drain();
  EXPECT_EQ(binding(id), nullptr);
  const auto calls = engine_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "unbind 77"), 1);
  EXPECT_TRUE(entities_.called("detach-all " + std::to_string(id)));
}

TEST_F(AuthRouterTest, BindingWithoutItsMachineFailsAndIsTornDown) {
  authSetMachineMakers({});
  uint32_t id = 0;
  ASSERT_EQ(authNewBinding(5, nullptr, &id, kAuthBindingProtocolHvx, 0, 0, kAuthEntityNone, 0), kStatusSuccess);
  drain();
  EXPECT_EQ(binding(id), nullptr);
  const auto calls = engine_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "terminate 5 " + std::to_string(id) + " 80000001 15"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "unbind 5"), 1);
}

TEST_F(AuthRouterTest, SsiReleaseBecomesTheUserEventOrAFailure) {
  const uint32_t id = newBinding();
  machineLog().clear();
  ASSERT_EQ(authPostSsiRelease(0, id, 51, 0), kStatusSuccess);
  drain();
  // The machine hears SSI_RELEASE, turns it into USER_DISCONNECT at the head,
  // which ends it forwarding the event to the root.
  EXPECT_EQ(machineLog().at(0), entry("binding", id, AuthEventCode::SSI_RELEASE));
  EXPECT_EQ(machineLog().at(1), entry("binding", id, AuthEventCode::USER_DISCONNECT));
  EXPECT_TRUE(binding(id)->ssiReleased);
}

TEST_F(AuthRouterTest, ClearCredentialsNeedsExactlyOneEntity) {
  entities_.setRegularCount(2);
  EXPECT_EQ(authClearCredentials(), kStatusAuthNoSingleEntity);
  EXPECT_FALSE(entities_.called("reset-sole"));
  entities_.setRegularCount(1);
  EXPECT_EQ(authClearCredentials(), kStatusSuccess);
  EXPECT_TRUE(entities_.called("reset-sole"));
}

TEST_F(AuthRouterTest, ConsoleWatcherReportsReachTheEntityTable) {
  EXPECT_EQ(authEntityOnUserAtDesktop(1000, u"alice"), kStatusSuccess);
  EXPECT_EQ(authEntityFindByKey(1000), 0u);
  EXPECT_TRUE(entities_.called("desktop 1000"));
  authShutdown();
  EXPECT_EQ(authEntityOnUserAtDesktop(1001, u"bob"), kStatusNotInitialized);  // stopped engine
  ASSERT_EQ(authCreateThread(), kStatusSuccess);
}

TEST_F(AuthRouterTest, UserConnectedLinkReachesTheBinding) {
  const uint32_t id = newBinding(3);
  EXPECT_EQ(logCount(entry("binding", id, AuthEventCode::USER_CONNECTED)), 1u);
}

TEST_F(AuthRouterTest, StatusNoticesByKind) {
  for (uint32_t kind : {0u, 5u, 7u, 13u, 14u}) EXPECT_EQ(authPostStatusNotice(kind, 1, u"text"), kStatusSuccess);
  EXPECT_TRUE(entities_.called("notice 0 1"));
  EXPECT_TRUE(entities_.called("notice 5 1"));  // dialogs allowed by default
  EXPECT_TRUE(entities_.called("notice 14 1"));
  EXPECT_FALSE(entities_.called("notice 7 1"));
}

TEST_F(AuthRouterTest, EntityEventsGoToTheEntityTable) {
  const uint32_t uid = 1000;
  authPostEntityEvent(AuthEntityEventCode::DESKTOP_USER_LOGOFF, 0, 4, &uid);
  drain();
  EXPECT_TRUE(entities_.called("logoff 1000"));
}

TEST_F(AuthRouterTest, RealThreadHandlesWhatCameBeforeItsStop) {
  ASSERT_EQ(authStartThread(), kStatusSuccess);
  for (uint32_t uid = 1; uid <= 3; ++uid) authPostEntityEvent(AuthEntityEventCode::DESKTOP_USER_LOGOFF, 0, 4, &uid);
  authStopThread();
  for (uint32_t uid = 1; uid <= 3; ++uid) EXPECT_TRUE(entities_.called("logoff " + std::to_string(uid)));
}

TEST(AuthComponentTest, RegistrationRecord) {
  const orchestra::Instrument& auth = authInstrument();
  EXPECT_EQ(auth.code, kInstrumentCodeAuth);
  EXPECT_STREQ(auth.displayName, "Ring 0 Auth");
  ASSERT_EQ(auth.requiredCount, 4u);
  EXPECT_EQ(auth.requiredCodes[0], fourCc('\0', 't', 'm', 'r'));
  EXPECT_EQ(auth.requiredCodes[1], fourCc('t', 'o', 's', 's'));
  EXPECT_EQ(auth.requiredCodes[2], fourCc('\0', 's', 'i', 'l'));
  EXPECT_EQ(auth.requiredCodes[3], fourCc('\0', 'a', 'l', 't'));
  EXPECT_NE(auth.configure.plain, nullptr);
  EXPECT_NE(auth.start.plain, nullptr);
  EXPECT_NE(auth.shutdown.plain, nullptr);
  EXPECT_NE(auth.cleanup.plain, nullptr);
}

TEST_F(AuthRouterTest, TextAndValueRecords) {
  uint8_t* record = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(authMakeTextRecord(7, u"ab", &record, &length), kStatusSuccess);
  EXPECT_EQ(length, 4u + 2 * 3);
  EXPECT_EQ(record[4], 'a');
  EXPECT_EQ(record[8], 0);
  heapFree(record);
  ASSERT_EQ(authMakeValueRecord(3, 35, &record, &length), kStatusSuccess);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(record[4], 35);
  heapFree(record);
}

// --- the queue ------------------------------------------------------------------

TEST_F(AuthRouterTest, PushRacingTheWakeClearIsTakenBySecondDrain) {
  AuthEventQueue* q = authQueueCurrent();
  const uint32_t uid1 = 1, uid2 = 2;
  authPostEntityEvent(AuthEntityEventCode::DESKTOP_USER_LOGOFF, 0, 4, &uid1);  // signals: flag 0 -> 1
  EXPECT_EQ(q->wakeFlag.load(), 1u);
  EXPECT_FALSE(authDrainQueue());
  // Pushed after the drain emptied the list, before the flag is cleared:
  // the flag is still 1, so this push does not signal.
  authPostEntityEvent(AuthEntityEventCode::DESKTOP_USER_LOGOFF, 0, 4, &uid2);
  EXPECT_EQ(authQueueClearWake(q), 1u);
  EXPECT_FALSE(authDrainQueue());
  EXPECT_TRUE(entities_.called("logoff 1"));
  EXPECT_TRUE(entities_.called("logoff 2"));
}

TEST_F(AuthRouterTest, StopHandlesWhatCameBeforeIt) {
  for (uint32_t uid = 1; uid <= 5; ++uid) authPostEntityEvent(AuthEntityEventCode::DESKTOP_USER_LOGOFF, 0, 4, &uid);
  authQueuePostStop(authQueueCurrent());
  std::thread consumer([] { authThreadMain(nullptr); });
  consumer.join();
  for (uint32_t uid = 1; uid <= 5; ++uid) EXPECT_TRUE(entities_.called("logoff " + std::to_string(uid)));
}

// --- the machine framework ----------------------------------------------------------

// A state that handles CHILD_DISCONNECTED, noting the binding's error reason.
class CatchingState final : public BindFSM {
 public:
  const char* name() const override { return "Catching"; }
  void onChildDisconnected(BndCtx& c, AuthEventRecord&) override { caughtReason = c.getErrorReason(); }
  uint32_t caughtReason = 0;
};

class NamedState final : public BindFSM {
 public:
  explicit NamedState(const char* n) : name_(n) {}
  const char* name() const override { return name_; }

 private:
  const char* name_;
};

TEST_F(AuthRouterTest, FailureThreeLevelsDownReachesTheFirstHandler) {
  const uint32_t id = newBinding();
  BndCtx* b = binding(id);
  CatchingState catching;
  b->current->currentState = &catching;  // level 1 handles the failure
  b->startChild(b->current, auth_engine_fixture::makeTestBinding(b));
  b->startChild(b->current, auth_engine_fixture::makeTestBinding(b));
  drain();
  b->exitFailed(77, 999);  // level 3 fails
  drain();
  EXPECT_EQ(catching.caughtReason, 77u);
  EXPECT_EQ(b->getErrorOrigin(), 999u);
  b->current->currentState = auth_engine_fixture::testMachineState();
}

TEST_F(AuthRouterTest, ChildHearsInitActionBeforeTheCopiedChallenge) {
  const uint32_t id = newBinding();
  BndCtx* b = binding(id);
  machineLog().clear();
  uint8_t message[20] = {10};
  AuthEventRecord* challenge = authMakeEventRecord(code(AuthEventCode::NTLM_CHALLENGE), id, message);
  ASSERT_NE(challenge, nullptr);
  b->startChild(b->current, auth_engine_fixture::makeTestKeyExchange(b, 0), challenge);
  authFreeEventRecord(challenge);
  drain();
  ASSERT_EQ(machineLog().size(), 2u);
  EXPECT_EQ(machineLog()[0], entry("keyx", id, AuthEventCode::INIT_ACTION));
  EXPECT_EQ(machineLog()[1], entry("keyx", id, AuthEventCode::NTLM_CHALLENGE));
}

TEST_F(AuthRouterTest, RekeyWhileBoundSavesAndRestoresTheState) {
  const uint32_t id = newBinding();
  BndCtx* b = binding(id);
  b->bound = 1;
  TreeCtx* machine = b->current;
  BindFSM* before = machine->currentState;
  const uint8_t verify[12] = {};
  for (const bool succeed : {true, false}) {
    machineLog().clear();
    authPostEvent(code(AuthEventCode::VERIFY_SIGNATURE), id, sizeof verify, verify);
    drain();
    ASSERT_EQ(machineLog().size(), 3u);
    EXPECT_EQ(machineLog()[1], entry("keyx", id, AuthEventCode::INIT_ACTION));
    EXPECT_EQ(machineLog()[2], entry("keyx", id, AuthEventCode::VERIFY_SIGNATURE));
    EXPECT_EQ(machine->currentState, bindFsmKeyExchangeState());
    if (succeed) {
      b->exitWithEvent(code(AuthEventCode::KEYS_EXCHANGED));
      drain();
      EXPECT_EQ(machine->currentState, before);
      EXPECT_EQ(b->current, machine);
    } else {
      CatchingState catching;
      b->savedState = &catching;  // restored, it must hear the failure once more
      b->exitFailed(45, 1);
      drain();
      EXPECT_EQ(machine->currentState, &catching);
      EXPECT_EQ(catching.caughtReason, 45u);
      machine->currentState = before;
    }
  }
}

TEST_F(AuthRouterTest, FailuresAtTheRootLeaveItInPlace) {
  const uint32_t id = newBinding();
  BndCtx* b = binding(id);
  b->exitFailed(15, 1);  // the machine ends; the root is current
  drain();
  ASSERT_EQ(b->current, b->root);
  // A malformed message and a refused delivery report reach the root's
  // handlers, which end "the current machine": the root stays.
  uint8_t malformed[14] = {4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  authPostEvent(code(AuthEventCode::RX_MESSAGE), id, 0, malformed);
  authPostMsgDeliveryStatus(99, id, 0, 0, 0);
  drain();
  ASSERT_EQ(binding(id), b);
  EXPECT_EQ(b->current, b->root);
  EXPECT_STREQ(b->root->fsmPath, "Binding");
  b->exitWithEvent(code(AuthEventCode::UNBIND));
  drain();
  EXPECT_EQ(binding(id), nullptr);
}

TEST_F(AuthRouterTest, PathLimitOf256Bytes) {
  const uint32_t id = newBinding();
  BndCtx* b = binding(id);
  std::memset(b->root->fsmPath, 'p', 250);
  b->root->fsmPath[250] = 0;
  TreeCtx* child = b->current;  // the test machine, a child of the root
  NamedState four("abcd"), five("abcde");
  TreeFSM::traceEnter(&four, b);
  EXPECT_EQ(std::strlen(child->fsmPath), 255u);
  std::string kept = child->fsmPath;
  TreeFSM::traceEnter(&five, b);
  EXPECT_EQ(child->fsmPath, kept);
}

}  // namespace auth_thread_test

namespace auth_logoff_test {

using auth_engine_fixture::machineLog;

class UserLoggedOffTest : public auth_engine_fixture::AuthEngineTest {};

TEST_F(UserLoggedOffTest, UserBindingEndsUnattendedStaysForTheDevice) {
  const uint32_t user = newBinding();
  const uint32_t unattended = newBinding();
  for (uint32_t id : {user, unattended}) {
    binding(id)->bound = 1;
    binding(id)->userEntity = 3;
    binding(id)->attachEntity(3);
  }
  binding(unattended)->authenticationMode = 8;
  binding(unattended)->userAuthenticated = 1;
  const uint32_t entity = 3;
  authPostEvent(static_cast<uint32_t>(AuthEventCode::USER_LOGGED_OFF), user, 4, &entity);
  authPostEvent(static_cast<uint32_t>(AuthEventCode::USER_LOGGED_OFF), unattended, 4, &entity);
  drain();
  // The user's binding fails with reason 35 (internal unbind).
  EXPECT_EQ(binding(user)->getErrorReason(), 35u);
  EXPECT_EQ(binding(user)->getErrorOrigin(), 1488u);
  EXPECT_TRUE(binding(user)->internalUnbind);
  EXPECT_EQ(binding(user)->userEntity, 0xFFFFFFFFu);
  // The unattended one signals the tunnel and tells the server, and stays.
  EXPECT_EQ(binding(unattended)->getErrorReason(), 0u);
  EXPECT_FALSE(binding(unattended)->userAuthenticated);
  EXPECT_EQ(binding(unattended)->credentialEntity, kAuthDefaultEntity);
  const auto calls = engine_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "indication 77 5 8"), 1);
  const auto sent = tunnel_.sentMessages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes.at(12), 38u);  // attribute 38 {E}
  EXPECT_EQ(sent[0].buffer[16], 3u);
  EXPECT_TRUE(entities_.called("detach 3 " + std::to_string(user)));
  binding(unattended)->connection->bufferHeld = 1;  // the message is the tunnel's until its frame takes it
}

}  // namespace auth_logoff_test

namespace auth_stopped_peer_test {

// Without a tunnel installed, the binding requests find no connection, and
// a request the stopped engine refuses is freed (heaps end empty under LSan).
TEST(HvxBindingServicesTest, StoppedTunnelAnswers) {
  uint8_t message[8] = {};
  EXPECT_EQ(hvxSendBindingMessage(1, 2, message, 8), kStatusHvxBadRequest);
  uint32_t words[4] = {1, 2, static_cast<uint32_t>(kStatusFail), 15};
  RequestBlock terminate{};
  terminate.data = reinterpret_cast<uint8_t*>(words);
  terminate.length = sizeof words;
  EXPECT_EQ(hvxBindingTerminate(&terminate), kStatusHvxBadRequest);
  EXPECT_EQ(hvxHoldConnection(1), kStatusHvxBadRequest);
  hvxUnbindComplete(1);  // nothing to give back
  EXPECT_EQ(hvxPostText(1, 2, 12345, u"entity"), hvxStatus(0x0002));
  EXPECT_EQ(hvxPostBindingState(1, 2, 3), hvxStatus(0x0002));
  EXPECT_EQ(hvxPostIndication(1, 5, message, 8), hvxStatus(0x0002));
  hvxTxFrameComplete(1, 2, message, 0);  // goes nowhere
}

}  // namespace auth_stopped_peer_test
