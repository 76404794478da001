// Device authentication on the fake tunnel: the real Binding machine
// starts the real DeviceAuth, GetDeviceCreds (the device's credentials are
// held, so it ends at once) and AuthenticateDevice, whose hello goes in a
// frame to the test gateway; the gateway rejects the device, announces the
// mode or sends the first EAP packet, which starts the EAP device machine's
// double.
#include "auth/engine/device_auth_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "auth/engine/negotiate_machines.h"
#include "testing/gateway/auth/gateway_device.h"
#include "testing/gateway/auth/gateway_negotiation.h"
#include "tests/auth/engine/binding_machine_fixture.h"
#include "tests/auth/engine/eap_da_double.h"
#include "tests/auth/engine/gateway_frames.h"
#include "tests/fixtures/event_capture.h"

namespace device_auth_machine_test {

using binding_machine_fixture::childLog;
using krv::gateway::GwAuthMessage;
using E = AuthEventCode;

class DeviceAuthTest : public binding_machine_fixture::BindingMachineTest {
 public:
  void clearDeviceName() { entities_.setCredentialsOf(kAuthDefaultEntity, u"", u""); }

 protected:
  void SetUp() override {
    BindingMachineTest::SetUp();
    AuthBindingChildMakers m = authBindingChildMakers();
    m.deviceAuth = authMakeDeviceAuthTreeCtx;
    m.deviceCreds = authMakeGetDeviceCredsTreeCtx;
    m.authenticateDevice = authMakeAuthenticateDeviceTreeCtx;
    authSetBindingChildMakers(m);
    eap_da_double::install();
    eap_da_double::log().clear();
    entities_.setHeld(kAuthDefaultEntity);
    entities_.setCredentialsOf(kAuthDefaultEntity, u"host/laptop-7", u"CORP");
  }
  void TearDown() override {
    eap_da_double::uninstall();
    BindingMachineTest::TearDown();
  }
  // A device-only binding whose NegotiateAuth chose device authentication;
  // the device hello the gateway received.
  GwAuthMessage toDeviceHello() {
    toNegotiateAuth(16);
    finish(E::BEGIN_DEVICE_AUTH);
    EXPECT_EQ(state(), "DeviceAuth");
    return nextHello();
  }
  GwAuthMessage nextHello() {
    std::vector<uint32_t> ids;
    auto sent = frames_.clientMessages(&ids);
    if (sent.size() != 1) {
      ADD_FAILURE() << sent.size() << " messages instead of one hello";
      return {};
    }
    EXPECT_EQ(ids[0], 0x2002u) << "sent with the device hello's type";
    EXPECT_EQ(krv::gateway::gwCheckDeviceHello(sent[0]), "");
    return sent[0];
  }
  // The machine path under the Binding machine (innermost last).
  std::string path() {
    std::string p;
    for (TreeCtx* t = b().root ? b().root->child : nullptr; t; t = t->child)
      p += std::string(p.empty() ? "" : "/") + t->currentState->name();
    return p;
  }
  bool called(const std::string& line) {
    const auto calls = entities_.calls();
    return std::find(calls.begin(), calls.end(), line) != calls.end();
  }

  gateway_frames::GatewayFrames frames_{[this] { return binding(id_); }, [this] { drain(); }};
};

TEST_F(DeviceAuthTest, TheDeviceHelloOffersOnlyDeviceAuthentication) {
  const GwAuthMessage hello = toDeviceHello();
  EXPECT_EQ(krv::gateway::gwHelloEntity(hello), kAuthDefaultEntity);
  for (uint16_t once : {53, 17, 45}) EXPECT_TRUE(hello.find(once)) << once << " in the binding's first hello";
  EXPECT_TRUE(hello.find(16));
  EXPECT_TRUE(b().deviceAuthInProgress);
  EXPECT_TRUE(called("create " + std::to_string(0xFFFFFFFEu) + " 5"));
  EXPECT_EQ(path(), "DeviceAuth/AuthenticatingDevice/WaitForHelloResponse");
}

TEST_F(DeviceAuthTest, ARejectionBeforeEapRestartsCollectionWithTheRecordKept) {
  toDeviceHello();
  frames_.gatewaySends(krv::gateway::gwDeviceRejected(1326));
  // No reason: another round, the rejection kept for the next prompt.
  EXPECT_EQ(b().getErrorStatus(), 0);
  EXPECT_EQ(b().lastError.status, 0x80070001u);
  EXPECT_EQ(b().lastError.value1, 1326u);
  EXPECT_TRUE(called("end-hold 12345"));
  EXPECT_TRUE(called("reset 12345"));
  const GwAuthMessage again = nextHello();
  for (uint16_t once : {53, 17, 45}) EXPECT_FALSE(again.find(once)) << once << " only in the first hello";
  EXPECT_EQ(state(), "DeviceAuth");
}

struct PassThroughCase {
  const char* name;
  E end;
  uint32_t reason;  // of the rejection record (0: none)
  bool collectsAgain;
};

class EapPassThroughTest : public DeviceAuthTest, public ::testing::WithParamInterface<PassThroughCase> {};

TEST_P(EapPassThroughTest, Outcomes) {
  const PassThroughCase k = GetParam();
  toDeviceHello();
  b().setServerSmrVersion(5, 19);
  frames_.gatewaySends(krv::gateway::gwEapIdentityRequest(1));
  ASSERT_EQ(eap_da_double::log(), (std::vector<std::string>{"INIT_ACTION", "EAP_PACKET"}));
  EXPECT_EQ(path(), "DeviceAuth/AuthenticatingDevice/EapDA_Passthru/InitEapDA");
  if (k.end == E::ENTITY_REJECTED) {
    const AuthStatusRecord record{0x80070001u, k.reason, 7, 0, 0, 12, kAuthDefaultEntity};
    if (k.reason) b().setErrorFromRecord(record);
    eap_da_double::end(b(), k.end, &record);
  } else {
    eap_da_double::end(b(), k.end);
  }
  drain();
  if (k.collectsAgain) {
    nextHello();
    EXPECT_EQ(state(), "DeviceAuth");
  } else if (k.end == E::DEVICE_AUTHENTICATED) {
    EXPECT_EQ(state(), "NegotiateMode");
    EXPECT_TRUE(called("start-hold 12345 0"));
    EXPECT_TRUE(called("clear-reset 12345"));
    uint32_t major = 0, minor = 0;
    krv::configGetDword(&major, "ServerSMRVersionMajor", nullptr, krv::ConfigScope::ProfileCurrentSubkey);
    krv::configGetDword(&minor, "ServerSMRVersionMinor", nullptr, krv::ConfigScope::ProfileCurrentSubkey);
    EXPECT_EQ(major * 100 + minor, 519u);
  } else {
    EXPECT_NE(state(), "DeviceAuth") << "the Binding machine took the rejection";
    EXPECT_EQ(b().getErrorReason(), k.reason);
  }
  if (binding(id_)) {
    EXPECT_EQ(b().deviceAuthInProgress, k.collectsAgain ? 1 : 0);
  }
  if (k.end == E::NAK_CRED_TYPE) {
    EXPECT_TRUE(called("clear-session 12345"));
  }
  if (k.end == E::ENTITY_REJECTED) {
    EXPECT_TRUE(called("end-hold 12345"));
  }
}

INSTANTIATE_TEST_SUITE_P(EndEvents, EapPassThroughTest,
                         ::testing::Values(PassThroughCase{"authenticated", E::DEVICE_AUTHENTICATED, 0, false},
                                           PassThroughCase{"credential_type_refused", E::NAK_CRED_TYPE, 0, true},
                                           PassThroughCase{"rejected_with_reason", E::ENTITY_REJECTED, 5, false},
                                           PassThroughCase{"rejected_without_reason", E::ENTITY_REJECTED, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceAuthTest, TheServerModeIsHandedUpUnchanged) {
  toDeviceHello();
  frames_.gatewaySends(krv::gateway::gwAuthModeMessage(2));
  EXPECT_FALSE(b().deviceAuthInProgress);
  EXPECT_TRUE(childGot("mode-unsolicited AUTH_MODE")) << "NegotiateMode took the server's mode unchanged";
}

TEST_F(DeviceAuthTest, RejectionsWithoutReasonKeepOrClearTheRecord) {
  struct Case {
    const char* name;
    uint32_t status;
    bool kept;
  };
  for (const Case& k : {Case{"bad credential", 0x8007002Bu, true}, Case{"generic", 0x80070001u, true},
                        Case{"other", 0x80070005u, false}}) {
    SCOPED_TRACE(k.name);
    toDeviceHello();
    frames_.gatewaySends(krv::gateway::gwEapIdentityRequest(1));
    const AuthStatusRecord record{k.status, 0, 9, 0, 0, 12, kAuthDefaultEntity};
    b().setErrorFromRecord(record);
    b().lastError = AuthStatusRecord{0, 0, 0, 0, 0, 0, 0xFFFFFFFFu};
    eap_da_double::end(b(), E::ENTITY_REJECTED, &record);
    drain();
    EXPECT_EQ(state(), "DeviceAuth");
    if (k.kept) {
      EXPECT_EQ(b().lastError.status, k.status);
      EXPECT_EQ(static_cast<uint32_t>(b().getErrorStatus()), 0u) << "error cleared";
    } else {
      EXPECT_EQ(static_cast<uint32_t>(b().getErrorStatus()), k.status) << "error left as it is";
    }
    nextHello();
    b().connection->freeAllMessages();
    post(E::USER_DISCONNECT);
    RequestBlock* m = nullptr;
    while (eapR3TakeMessage(&m) == kStatusSuccess) eapR3FreeMessage(m);
  }
}

TEST_F(DeviceAuthTest, HelloFailures) {
  struct Case {
    const char* name;
    std::function<void(DeviceAuthTest&)> setup;
    uint32_t reason;
    Status status;
  };
  const Case cases[] = {
      {"device authentication excluded", [](DeviceAuthTest&) { store("HelloListMask", 1); }, 61, 0},
      {"no device name",
       [](DeviceAuthTest& t) { t.clearDeviceName(); }, 61, 0},
      {"the EAP layer has no type list",
       [](DeviceAuthTest&) {
         AuthEapSlots slots = authEapSlots();
         slots.getSupportedTypes = [](char16_t*, uint32_t, uint32_t*) { return makeStatus(0x80000000); };
         authSetEapSlots(slots);
       },
       61, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.setup(*this);
    krv::testing::EventCapture events;
    toNegotiateAuth(16);
    finish(E::BEGIN_DEVICE_AUTH);
    EXPECT_TRUE(frames_.clientMessages().empty()) << "no hello";
    EXPECT_EQ(b().getErrorReason(), k.reason);
    EXPECT_FALSE(b().deviceAuthInProgress);
    b().connection->freeAllMessages();
    post(E::USER_DISCONNECT);
    RequestBlock* m = nullptr;
    while (eapR3TakeMessage(&m) == kStatusSuccess) eapR3FreeMessage(m);
    store("HelloListMask", 0);
    entities_.setCredentialsOf(kAuthDefaultEntity, u"host/laptop-7", u"CORP");
    AuthEapSlots slots = authEapSlots();
    slots.getSupportedTypes = nullptr;
    authSetEapSlots(slots);
  }
}

TEST_F(DeviceAuthTest, WithoutTheEapDeviceMachineTheBindingFails) {
  eap_da_double::uninstall();
  toDeviceHello();
  frames_.gatewaySends(krv::gateway::gwEapIdentityRequest(1));
  EXPECT_EQ(b().getErrorReason(), 15u);
  EXPECT_EQ(static_cast<uint32_t>(b().getErrorStatus()), 0x80000001u);
  EXPECT_FALSE(b().deviceAuthInProgress);
}

TEST_F(DeviceAuthTest, RangeTestAndBlockIoAreOnlyTraced) {
  toDeviceHello();
  const std::string before = path();
  post(E::IN_RANGE_TEST);
  post(E::BLOCK_IO);
  EXPECT_EQ(path(), before);
  EXPECT_EQ(b().getErrorReason(), 0u);
}

}  // namespace device_auth_machine_test

namespace device_auth_machine_test {

// The one-time attributes go with the binding's first hello, here the
// negotiation hello; the device hello that follows carries none of them.
TEST_F(DeviceAuthTest, AfterTheNegotiationHelloTheDeviceHelloCarriesNoOneTimeAttributes) {
  AuthBindingChildMakers m = authBindingChildMakers();
  m.negotiateAuth = authMakeNegotiateAuthTreeCtx;
  authSetBindingChildMakers(m);
  toNegotiateAuth(16);
  auto first = frames_.clientMessages();
  ASSERT_EQ(first.size(), 1u);
  for (uint16_t once : {53, 17, 45}) EXPECT_TRUE(first[0].find(once)) << once;
  krv::gateway::GwHelloRefusal refusal;
  refusal.smrMinor = 15;  // above 5.15 implicit authentication must come first
  refusal.authType = 4096;
  refusal.mode = 16;
  frames_.gatewaySends(krv::gateway::gwHelloNak(refusal));
  ASSERT_EQ(state(), "DeviceAuth") << b().getErrorReason() << "/" << b().getErrorOrigin();
  const GwAuthMessage hello = nextHello();
  for (uint16_t once : {53, 17, 45}) EXPECT_FALSE(hello.find(once)) << once;
}

TEST_F(DeviceAuthTest, AGenericServerErrorToTheHelloIsRecordedAsRefused) {
  toDeviceHello();
  postStatus(E::ERROR, 0, 0x80070001u);
  EXPECT_EQ(static_cast<uint32_t>(b().getErrorStatus()), 0x800D0002u);
  EXPECT_EQ(b().getErrorReason(), 104u);
  EXPECT_FALSE(b().deviceAuthInProgress);
}

}  // namespace device_auth_machine_test
