// The Binding machine: start decision, first user, service wait, the
// method order, redirection waits, mode results, failures, cancel, bypass,
// disconnect and the server's release.
#include "auth/engine/binding_machine.h"

#include <gtest/gtest.h>

#include "auth/engine/auth_engine_events.h"
#include "tests/auth/engine/binding_machine_fixture.h"
#include "tests/fixtures/event_capture.h"

namespace binding_machine_test {

using binding_machine_fixture::childLog;
using binding_machine_fixture::noticeLog;
using E = AuthEventCode;
using Strings = std::vector<std::string>;

class BindingTest : public binding_machine_fixture::BindingMachineTest {};

TEST_F(BindingTest, StartDecisionByModeAndReasonsToWait) {
  struct Case {
    const char* name;
    uint32_t mode, storedBehaviour;
    uint8_t waitForUser;
    uint32_t regularEntities;
    const char* state;
    uint32_t behaviour;
  };
  const Case cases[] = {
      {"device only, nothing to wait for", 16, 0, 0, 0, "WaitOnZanServReady", 16},
      {"device only, tunnel waits for a user", 16, 0, 1, 0, "WaitOnFirstUserConnect", 16},
      {"device only, an entity exists", 16, 0, 0, 1, "WaitOnFirstUserConnect", 16},
      {"unattended, nothing to wait for", 8, 0, 0, 0, "WaitOnZanServReady", 8},
      {"unattended, behaviour already 64", 8, 64, 0, 0, "WaitOnFirstUserConnect", 64},
      {"unattended, waiting for a user", 8, 0, 1, 0, "WaitOnFirstUserConnect", 64},
      {"user only", 1, 0, 0, 0, "WaitOnFirstUserConnect", 1},
      {"multi-factor", 4, 0, 0, 0, "WaitOnFirstUserConnect", 4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    entities_.setRegularCount(k.regularEntities);
    start(k.mode, k.storedBehaviour, k.waitForUser);
    EXPECT_EQ(state(), k.state);
    EXPECT_EQ(b().authenticationBehavior, k.behaviour);
    EXPECT_EQ(b().awaitingUser, std::string(k.state) == "WaitOnFirstUserConnect" ? 1 : 0);
    EXPECT_EQ(b().keyExchangeKind, 0u);
    EXPECT_EQ(b().negotiationFlags, 4u);
    b().exitWithEvent(static_cast<uint32_t>(E::UNBIND));
    drain();
    EXPECT_TRUE(gone());
    RequestBlock* m = nullptr;
    while (eapR3TakeMessage(&m) == kStatusSuccess) eapR3FreeMessage(m);
  }
}

TEST_F(BindingTest, DefaultEntityLastDisconnectedWith121WaitsForAUser) {
  entities_.setExists(kAuthDefaultEntity);
  entities_.setLastReasonOf(kAuthDefaultEntity, 121);
  start(16);
  EXPECT_EQ(state(), "WaitOnFirstUserConnect");
}

TEST_F(BindingTest, DeviceOnlyGoesToTheServiceWaitSendsMessage54AndNegotiates) {
  start(16);
  EXPECT_EQ(state(), "WaitOnZanServReady");
  EXPECT_EQ(b().awaitingServiceReady, 1);
  EXPECT_EQ(b().root->child->fsmPath, std::string("Binding,WaitOnZanServReady"));
  ASSERT_TRUE(serviceAnswers());
  EXPECT_FALSE(serviceAnswers());  // one message 54
  EXPECT_EQ(state(), "NegotiateAuth");
  EXPECT_EQ(b().awaitingServiceReady, 0);
  EXPECT_EQ(child(), "negotiate");
  EXPECT_EQ(childLog(), Strings{"negotiate INIT_ACTION"});
}

TEST_F(BindingTest, ServiceNotStartedWaitsForTheBroadcast) {
  authSetClientServiceStarted(false);
  start(16);
  EXPECT_FALSE(serviceAnswers());
  post(E::ZANSERV_STARTED);
  EXPECT_TRUE(authClientServiceStarted());
  ASSERT_TRUE(serviceAnswers());
  EXPECT_EQ(state(), "NegotiateAuth");
}

TEST_F(BindingTest, FirstUserAtDesktopIsConnectedThroughTheEntityTable) {
  start(1);
  ASSERT_EQ(b().firstUserWait, 1);
  postU32(E::USER_AT_DESKTOP, 4);
  // The table attaches the user and answers with USER_CONNECTED.
  EXPECT_TRUE(entities_.called("connected 4 " + std::to_string(id_) + " 0"));
  EXPECT_EQ(b().userEntity, 4u);
  EXPECT_EQ(b().firstUserWait, 0);
  EXPECT_EQ(b().awaitingUser, 0);
  EXPECT_EQ(state(), "WaitOnZanServReady");
}

TEST_F(BindingTest, TwoUsersFailWith107AndTheUserIsNotTaken) {
  start(1);
  entities_.setMultipleUsers(true);
  postU32(E::USER_CONNECTED, 3);
  EXPECT_EQ(b().userEntity, kAuthEntityNone);
  EXPECT_EQ(terminations(), Strings{"8007000a 107"});
  EXPECT_EQ(state(), "WaitOnSsiRelease");
  postStatus(E::SSI_RELEASE, 0);
  EXPECT_EQ(noticeLog(), Strings{"UNBIND"});
  EXPECT_TRUE(gone());
  EXPECT_EQ(unbinds(), 1);
}

TEST_F(BindingTest, ReconnectAllEntitiesReattachesTheSoleEntityOrFailsWithTwoUsers) {
  start(1);
  entities_.setSoleEntity(6);
  post(E::RECONNECT_ALL_ENTITIES);
  EXPECT_EQ(b().reconnectPending, 1);
  EXPECT_EQ(b().userEntity, 6u);  // the table's USER_CONNECTED followed
  EXPECT_EQ(state(), "WaitOnZanServReady");

  start(1);
  entities_.setSoleEntity(kAuthEntityNone);
  post(E::RECONNECT_ALL_ENTITIES);
  EXPECT_EQ(b().reconnectPending, 0);
  EXPECT_EQ(state(), "WaitOnFirstUserConnect");
  entities_.setMultipleUsers(true);
  post(E::RECONNECT_ALL_ENTITIES);
  EXPECT_EQ(state(), "WaitOnSsiRelease");
  EXPECT_EQ(b().firstUserWait, 0);
  EXPECT_EQ(lastTermination(), "8007000a 107");
}

TEST_F(BindingTest, UserOnlyTestSetsBehaviourOne) {
  struct Case {
    uint8_t userOnlyFlag;
    uint32_t lastReason, flags;
    bool defaultHeld;
    uint32_t behaviour;
  };
  const Case cases[] = {
      {1, 0, 0, false, 1}, {0, 0, 0, false, 2}, {0, 12, 0, false, 1},
      {0, 60, 2, false, 1}, {0, 60, 3, false, 2}, {1, 0, 0, true, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << int(k.userOnlyFlag) << " " << k.lastReason << " " << k.flags);
    krv::testing::FakeEntityTable table;  // fresh: replaces the fixture's for the case
    table.setLastReasonOf(5, k.lastReason);
    if (k.defaultHeld) table.setHeld(kAuthDefaultEntity);
    session_.setReasonFlags(60, k.flags);
    start(2, 0, 0, k.userOnlyFlag);
    postU32(E::USER_CONNECTED, 5);
    EXPECT_EQ(b().authenticationBehavior, k.behaviour);
    b().exitWithEvent(static_cast<uint32_t>(E::UNBIND));
    drain();
    setAuthEntityTableServices(&entities_);
  }
}

TEST_F(BindingTest, BiometricsRunBeforeTheServiceWait) {
  setSetting(1193, u"1");
  start(1);
  ASSERT_EQ(state(), "WaitOnFirstUserConnect");
  postU32(E::USER_CONNECTED, 2);
  EXPECT_EQ(state(), "WaitOnBiometricsComplete");
  EXPECT_TRUE(childGot("biometric INIT_ACTION 2"));
  // The service announcing itself now changes nothing.
  authPostEvent(static_cast<uint32_t>(E::ZANSERV_STARTED), id_, 0, nullptr);
  drain();
  EXPECT_FALSE(serviceAnswers());
  EXPECT_EQ(state(), "WaitOnBiometricsComplete");
  finish(E::BIOMETRIC_CHECK_SUCCESS);
  EXPECT_EQ(state(), "WaitOnZanServReady");
  EXPECT_TRUE(serviceAnswers());
  EXPECT_EQ(state(), "NegotiateAuth");
}

TEST_F(BindingTest, MethodOrderAgainstTheServerVersion) {
  struct Case {
    const char* name;
    uint16_t minor;
    bool implicitDone;
    E begin;
    const char* next;  // "" : failed with 45
    const char* childLine;
  };
  const Case cases[] = {
      {"device before implicit at 5.16", 16, false, E::BEGIN_DEVICE_AUTH, "", ""},
      {"device at 5.15", 15, false, E::BEGIN_DEVICE_AUTH, "DeviceAuth", "device INIT_ACTION 12345"},
      {"device after implicit at 5.16", 16, true, E::BEGIN_DEVICE_AUTH, "DeviceAuth", "device INIT_ACTION 12345"},
      {"user before implicit at 5.16", 16, false, E::BEGIN_USER_AUTH, "", ""},
      {"user at 5.15", 15, false, E::BEGIN_USER_AUTH, "UserAuth", "user INIT_ACTION 4294967295"},
      {"implicit at 5.15", 15, false, E::BEGIN_IMPLICIT_AUTH, "", ""},
      {"implicit twice", 16, true, E::BEGIN_IMPLICIT_AUTH, "", ""},
      {"implicit at 5.16", 16, false, E::BEGIN_IMPLICIT_AUTH, "ImplicitAuth", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    childLog().clear();
    toNegotiateAuth();
    b().setServerSmrVersion(5, k.minor);
    b().implicitAuthDone = k.implicitDone;
    finish(k.begin);
    if (*k.next) {
      EXPECT_EQ(state(), k.next);
      if (*k.childLine) {
        EXPECT_TRUE(childGot(k.childLine));
      }
      EXPECT_EQ(b().getErrorReason(), 0u);
      b().exitWithEvent(static_cast<uint32_t>(E::UNBIND));  // the child
      drain();
      b().exitWithEvent(static_cast<uint32_t>(E::UNBIND));  // the machine
      drain();
    } else {
      EXPECT_EQ(b().getErrorReason(), 45u);
      EXPECT_EQ(b().getErrorOrigin(), kBindingOriginMethodOrder);
      EXPECT_EQ(lastTermination(), "80070005 45");
      EXPECT_EQ(state(), "WaitOnSsiRelease");
      postStatus(E::SSI_RELEASE, 0);
    }
    EXPECT_TRUE(gone());
  }
}

TEST_F(BindingTest, NoRedirectionDuringImplicitAuthIsRememberedAndRepostedAtTheEnd) {
  toNegotiateAuth();
  b().setServerSmrVersion(5, 16);
  finish(E::BEGIN_IMPLICIT_AUTH);
  ASSERT_EQ(state(), "ImplicitAuth");
  ASSERT_EQ(child(), "implicit");
  EXPECT_FALSE(childGot("implicit INIT_ACTION"));  // the challenge starts it
  post(E::NO_REDIRECTION);
  EXPECT_EQ(b().noRedirection, 1);
  childLog().clear();
  finish(E::IMPLICIT_AUTH_COMPLETE);
  EXPECT_EQ(b().implicitAuthDone, 1);
  // Straight on to a new NegotiateAuth.
  EXPECT_EQ(state(), "NegotiateAuth");
  EXPECT_EQ(childLog(), Strings{"negotiate INIT_ACTION"});
  const auto calls = engine_.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "text 77 " + std::to_string(id_) + " 12346"), calls.end());
}

TEST_F(BindingTest, DeviceOnlyReachesBoundAfterModeAndRedirection) {
  toNegotiateAuth();
  b().setServerSmrVersion(5, 15);
  finish(E::BEGIN_DEVICE_AUTH);
  b().credentialEntity = kAuthDefaultEntity;
  finish(E::DEVICE_AUTHENTICATED);
  EXPECT_EQ(b().deviceAuthenticated, 1);
  EXPECT_EQ(state(), "NegotiateMode");
  EXPECT_TRUE(childGot("mode INIT_ACTION"));
  finish(E::AUTH_MODE_OBTAINED);
  EXPECT_EQ(state(), "WaitOnRedirectionAfterDA");
  post(E::NO_REDIRECTION);
  EXPECT_EQ(state(), "WaitOnNextConversation");
  EXPECT_EQ(b().bound, 1);
  const auto calls = engine_.calls();
  const std::string id = std::to_string(id_);
  for (const std::string& want : Strings{"state 77 " + id + " 1", "indication 77 6 4", "indication 77 4 6", "text 77 " + id + " 12345",
                                  "state 77 " + id + " 7"})
    EXPECT_NE(std::find(calls.begin(), calls.end(), want), calls.end()) << want;
}

TEST_F(BindingTest, UnattendedAfterDeviceWithAUserAtTheDesktopFails129) {
  start(8);
  ASSERT_TRUE(serviceAnswers());
  b().setServerSmrVersion(5, 15);
  finish(E::BEGIN_DEVICE_AUTH);
  finish(E::DEVICE_AUTHENTICATED);
  finish(E::AUTH_MODE_OBTAINED);
  entities_.setAtDesktop(1);
  post(E::NO_REDIRECTION);
  EXPECT_EQ(b().getErrorReason(), 129u);
  EXPECT_EQ(b().getErrorOrigin(), kBindingOriginUnattendedUser);
  EXPECT_EQ(state(), "WaitOnSsiRelease");
}

TEST_F(BindingTest, RejectedDeviceInModeTwoContinuesAsUserOnly) {
  start(2);
  postU32(E::USER_CONNECTED, 1);
  ASSERT_TRUE(serviceAnswers());
  b().setServerSmrVersion(5, 15);
  finish(E::BEGIN_DEVICE_AUTH);
  finish(E::ENTITY_REJECTED);
  EXPECT_TRUE(entities_.called("delete 12345"));
  EXPECT_EQ(b().authenticationBehavior, 1u);
  EXPECT_EQ(state(), "NegotiateMode");
  EXPECT_EQ(terminations(), Strings{});
}

TEST_F(BindingTest, RejectedDeviceInOtherModes) {
  // Without a recorded reason: the fatal notice at once.
  toNegotiateAuth();
  b().setServerSmrVersion(5, 15);
  finish(E::BEGIN_DEVICE_AUTH);
  finish(E::ENTITY_REJECTED);
  EXPECT_EQ(noticeLog(), Strings{"UNBIND_FATAL"});
  EXPECT_TRUE(gone());
  // Reason 121 recorded: the failure path.
  noticeLog().clear();
  toNegotiateAuth();
  b().setServerSmrVersion(5, 15);
  finish(E::BEGIN_DEVICE_AUTH);
  b().setErrorCode(121, 5);
  finish(E::ENTITY_REJECTED);
  EXPECT_EQ(lastTermination(), "80070001 121");
  EXPECT_EQ(state(), "WaitOnSsiRelease");
}

TEST_F(BindingTest, ModeObtainedWithoutDeviceFollowsTheRecordedReason) {
  struct Case {
    uint32_t mode, reason;
    const char* state;
    const char* termination;  // "" none
  };
  const Case cases[] = {
      {4, 0, "NegotiateMode", ""},                   // behaviour 4: stays
      {2, 0, "NegotiateUserAuth", ""},               // behaviour becomes 1
      {2, 60, "NegotiateUserAuth", ""},              // warning only
      {4, 60, "WaitOnSsiRelease", "80070011 60"},    // the failure
      {4, 51, "WaitOnSsiRelease", "8007000a 51"},    // DLG_USER_DISCONNECT
      {4, 50, "WaitOnSsiRelease", "80070013 50"},    // DLG_USER_BYPASS
      {4, 126, "WaitOnSsiRelease", "8007000a 50"},   // DLG_USER_CANCEL (tray menu on)
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.mode << " " << k.reason);
    start(k.mode);
    postU32(E::USER_CONNECTED, 1);
    ASSERT_TRUE(serviceAnswers());
    post(E::AUTH_MODE);  // the server announces the mode: NegotiateMode starts unsolicited
    ASSERT_EQ(state(), "NegotiateMode");
    EXPECT_TRUE(childGot("mode-unsolicited INIT_ACTION"));
    EXPECT_TRUE(childGot("mode-unsolicited AUTH_MODE"));
    if (k.reason) b().setErrorCode(k.reason, 7);
    const size_t before = terminations().size();
    finish(E::AUTH_MODE_OBTAINED);
    EXPECT_EQ(state(), k.state);
    if (*k.termination) {
      ASSERT_EQ(terminations().size(), before + 1);
      EXPECT_EQ(lastTermination(), k.termination);
    } else {
      EXPECT_EQ(terminations().size(), before);
    }
    const auto calls = engine_.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "indication 77 6 4"), calls.end());
    authBindingTeardown(&b());
  }
}

TEST_F(BindingTest, UserAuthenticationReachesBoundWithItsReports) {
  start(1);
  postU32(E::USER_CONNECTED, 2);
  ASSERT_TRUE(serviceAnswers());
  b().setServerSmrVersion(5, 15);
  finish(E::BEGIN_USER_AUTH);
  ASSERT_EQ(state(), "UserAuth");
  EXPECT_TRUE(childGot("user INIT_ACTION 2"));
  b().credentialEntity = 2;
  b().qualifiedName = u"CORP\\ann";
  finish(E::USER_AUTHENTICATED);
  EXPECT_EQ(state(), "WaitOnNextConversation");
  const auto calls = engine_.calls();
  const std::string id = std::to_string(id_);
  // Mode 1: code 6 with the mode, code 4 with {2, "CORP\ann"}, the credential entity, the negotiation.
  const Strings want = {"indication 77 6 4", "indication 77 4 22", "text 77 " + id + " 2"};
  for (const auto& w : want) EXPECT_NE(std::find(calls.begin(), calls.end(), w), calls.end()) << w;
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& l) { return l.rfind("parameters", 0) == 0; }),
            1);
}

TEST_F(BindingTest, ChildThatCannotBeMadeFailsTheBindingWithReason15) {
  AuthBindingChildMakers m = authBindingChildMakers();
  m.userAuth = nullptr;
  authSetBindingChildMakers(m);
  start(1);
  postU32(E::USER_CONNECTED, 2);
  ASSERT_TRUE(serviceAnswers());
  b().setServerSmrVersion(5, 15);
  finish(E::BEGIN_USER_AUTH);
  EXPECT_EQ(terminations(), Strings{"80000001 15"});
  EXPECT_TRUE(gone());
  EXPECT_EQ(unbinds(), 1);
  EXPECT_EQ(authBindingTableNext(nullptr), nullptr);
}

// --- cancel, bypass, disconnect ----------------------------------------------------------

TEST_F(BindingTest, CancelBypassDisconnectMatrix) {
  struct Case {
    E event;
    bool trayMenu;
    bool released;
    const char* termination;  // "" : none
    uint8_t internal;
    const char* notice;       // at once (released) or after the release with reason `release`
    uint32_t release;
  };
  const Case cases[] = {
      {E::USER_CANCEL, true, false, "8007000a 50", 0, "UNBIND_BYPASSED", 50},
      {E::DLG_USER_CANCEL, false, false, "8007000a 51", 1, "INTERNAL_UNBIND_FATAL", 51},
      {E::USER_BYPASS, true, false, "80070013 50", 0, "UNBIND_BYPASSED", 50},
      {E::DLG_USER_BYPASS, true, false, "80070013 50", 1, "INTERNAL_UNBIND_BYPASSED", 50},
      {E::USER_DISCONNECT, true, false, "8007000a 51", 0, "UNBIND_FATAL", 51},
      {E::DLG_USER_DISCONNECT, true, false, "8007000a 51", 1, "INTERNAL_UNBIND_FATAL", 51},
      {E::USER_CANCEL, true, true, "", 0, "UNBIND_FATAL", 0},
      {E::DLG_USER_CANCEL, true, true, "", 0, "INTERNAL_UNBIND_FATAL", 0},
      {E::USER_BYPASS, true, true, "", 0, "UNBIND_BYPASSED", 0},
      {E::DLG_USER_BYPASS, true, true, "", 0, "INTERNAL_UNBIND_BYPASSED", 0},
      {E::USER_DISCONNECT, true, true, "", 0, "UNBIND_FATAL", 0},
      {E::DLG_USER_DISCONNECT, true, true, "", 0, "INTERNAL_UNBIND_FATAL", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << authEventName(static_cast<uint32_t>(k.event)) << " tray " << k.trayMenu
                                    << " released " << k.released);
    setSetting(1037, k.trayMenu ? u"1" : u"0");
    noticeLog().clear();
    start(1);
    b().credentialEntity = 3;
    b().attachEntity(3);
    if (k.released) b().ssiReleased = 1;
    const size_t before = terminations().size();
    post(k.event);
    EXPECT_TRUE(gone() || b().credentialEntity == kAuthEntityNone);
    if (*k.termination) {
      ASSERT_EQ(terminations().size(), before + 1);
      EXPECT_EQ(lastTermination(), k.termination);
      EXPECT_EQ(state(), "WaitOnSsiRelease");
      EXPECT_EQ(b().internalUnbind, k.internal);
      EXPECT_TRUE(b().attachedEntities.empty());
      postStatus(E::SSI_RELEASE, k.release);
    } else {
      EXPECT_EQ(terminations().size(), before);
    }
    EXPECT_EQ(noticeLog(), Strings{k.notice});
    EXPECT_TRUE(gone());
  }
  EXPECT_EQ(unbinds(), 12);
}

TEST_F(BindingTest, CancelWhileAChildRunsReachesTheMachine) {
  toNegotiateAuth();
  b().credentialEntity = 5;
  post(E::USER_CANCEL);
  EXPECT_TRUE(entities_.called("reset 5"));
  EXPECT_EQ(terminations(), Strings{"8007000a 50"});
  EXPECT_EQ(state(), "WaitOnSsiRelease");
}

TEST_F(BindingTest, DeviceStepWithARecordedFailureIsGivenUpOnCancel) {
  toNegotiateAuth();
  b().setServerSmrVersion(5, 15);
  finish(E::BEGIN_DEVICE_AUTH);
  b().setErrorCode(60, 8);
  post(E::USER_CANCEL);  // the child forwards it
  EXPECT_EQ(state(), "NegotiateMode");
  EXPECT_EQ(terminations(), Strings{});
}

// --- failures and the release -------------------------------------------------------------

TEST_F(BindingTest, ReleaseNoticeByReasonPassThroughAndDialog) {
  struct Case {
    uint32_t reason;
    const char* passthru;  // "A_ZAN_DefaultPassthru..." settings: "" default
    uint8_t internal;
    const char* notice;
  };
  const Case cases[] = {
      {35, "", 0, "UNBIND"},
      {126, "", 0, "UNBIND"},
      {50, "", 0, "UNBIND_BYPASSED"},
      {50, "", 1, "INTERNAL_UNBIND_BYPASSED"},
      {51, "", 0, "UNBIND_FATAL"},
      {51, "", 1, "INTERNAL_UNBIND_FATAL"},
      {60, "", 0, "UNBIND"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reason);
    noticeLog().clear();
    start(1);
    b().setErrorCode(60, 1);
    post(E::CHILD_DISCONNECTED);
    ASSERT_EQ(state(), "WaitOnSsiRelease");
    b().internalUnbind = k.internal;
    postStatus(E::SSI_RELEASE, k.reason);
    EXPECT_EQ(noticeLog(), Strings{k.notice});
    EXPECT_TRUE(gone());
  }
}

TEST_F(BindingTest, FatalReasonFlagsChooseUnbindFatalAndClearCredentials) {
  session_.setReasonFlags(60, 0x1);
  setSetting(1142, u"2");  // always-prompt after a disconnect: a fatal reason clears
  start(1);
  b().credentialEntity = 4;
  b().setErrorCode(60, 1);
  post(E::CHILD_DISCONNECTED);
  EXPECT_TRUE(entities_.called("reset 4"));
  uint32_t flush = 0;
  EXPECT_EQ(krv::configGetDword(&flush, "SamlFlushBrowser", nullptr, krv::ConfigScope::ProfileState), 0);
  EXPECT_EQ(flush, 1u);
  postStatus(E::SSI_RELEASE, 60);
  EXPECT_EQ(noticeLog(), Strings{"UNBIND_FATAL"});
}

TEST_F(BindingTest, ASecondFailureAfterTheReportDoesNothing) {
  start(1);
  b().userEntity = 2;
  b().setErrorCode(60, 1);
  post(E::CHILD_DISCONNECTED);
  EXPECT_TRUE(entities_.called("last-reason 2 60"));
  ASSERT_EQ(terminations().size(), 1u);
  post(E::CHILD_DISCONNECTED);
  postStatus(E::ERROR, 61);
  EXPECT_EQ(terminations().size(), 1u);
  EXPECT_EQ(b().getErrorReason(), 60u);  // ERROR dropped while the release is awaited
  EXPECT_EQ(state(), "WaitOnSsiRelease");
}

TEST_F(BindingTest, ErrorEventRecordsAndFails) {
  start(1);
  postStatus(E::ERROR, 61, 0x80070011, 1);
  EXPECT_EQ(b().getErrorReason(), 61u);
  EXPECT_EQ(b().errorDetailFlag, 1);
  EXPECT_EQ(terminations(), Strings{"80070011 61"});
}

TEST_F(BindingTest, ReasonZeroFailureDoesNothing) {
  start(1);
  post(E::CHILD_DISCONNECTED);
  EXPECT_EQ(terminations(), Strings{});
  EXPECT_EQ(state(), "WaitOnFirstUserConnect");
}

TEST_F(BindingTest, CancelReasonsDetachEntitiesUnlessFlagsKeepThem) {
  struct Case {
    uint32_t reason, flags, detail;
    bool detached;
  };
  for (const Case& k : {Case{35, 0, 0, true}, Case{126, 0, 0, true}, Case{35, 0x20, 0, false},
                        Case{35, 0x2, 1, false}, Case{35, 0x2, 0, true}, Case{60, 0, 0, false}}) {
    SCOPED_TRACE(testing::Message() << k.reason << " " << k.flags << " " << k.detail);
    session_.setReasonFlags(k.reason, k.flags);
    start(1);
    b().attachEntity(3);
    b().credentialEntity = 3;
    postStatus(E::ERROR, k.reason, 0, k.detail);
    EXPECT_EQ(b().attachedEntities.empty(), k.detached);
    EXPECT_EQ(b().credentialEntity == kAuthEntityNone, k.detached);
    authBindingTeardown(&b());
  }
}

TEST_F(BindingTest, FailureAfterTheReleaseEndsWithOneNotice) {
  struct Case {
    uint32_t reason, flags, detail;
    const char* notice;
    bool cleaned;
  };
  const Case cases[] = {
      {50, 0, 0, "UNBIND_BYPASSED", true},       {51, 0, 0, "INTERNAL_UNBIND_FATAL", true},
      {126, 0, 0, "INTERNAL_UNBIND_FATAL", true}, {60, 0x1, 0, "INTERNAL_UNBIND_FATAL", false},
      {60, 0x20, 0, "INTERNAL_UNBIND", false},    {60, 0x2, 1, "INTERNAL_UNBIND", false},
      {60, 0, 0, "INTERNAL_UNBIND", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reason);
    noticeLog().clear();
    session_.setReasonFlags(60, k.flags);
    start(1);
    b().userEntity = 2;
    b().attachEntity(2);
    b().ssiReleased = 1;
    const size_t before = entities_.calls().size();
    postStatus(E::ERROR, k.reason, 0, k.detail);  // recorded as the release's error
    EXPECT_EQ(noticeLog(), Strings{k.notice});
    // The machine's clean-up detaches before the teardown does.
    const auto calls = entities_.calls();
    const auto teardown = std::find(calls.begin() + before, calls.end(), "detach-all " + std::to_string(id_));
    const bool detached = std::find(calls.begin() + before, teardown, "detach 2 " + std::to_string(id_)) != teardown;
    EXPECT_EQ(detached, k.cleaned);
    EXPECT_TRUE(gone());
    EXPECT_EQ(terminations(), Strings{});
  }
}

TEST_F(BindingTest, WaitOnSsiReleaseDropsLateEventsSilently) {
  start(1);
  b().setErrorCode(60, 1);
  post(E::CHILD_DISCONNECTED);
  ASSERT_EQ(state(), "WaitOnSsiRelease");
  krv::testing::EventCapture events;
  for (E e : {E::IN_RANGE_TEST, E::BLOCK_IO, E::USER_CANCEL, E::BEGIN_USER_AUTH, E::AUTH_MODE,
              E::DEVICE_AUTHENTICATED, E::NO_REDIRECTION, E::RECONNECT_ALL_ENTITIES})
    post(e);
  postU32(E::USER_CONNECTED, 1);
  EXPECT_EQ(events.count(krv::auth::EV_SSI_UNEXPECTED_BIND_EVENT), 0u) << events.dump();
  EXPECT_EQ(state(), "WaitOnSsiRelease");
  EXPECT_EQ(terminations().size(), 1u);
}

}  // namespace binding_machine_test
