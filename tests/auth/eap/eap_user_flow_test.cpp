// The EAP user machine reached the way the user flow reaches it: UserAuth
// and AuthenticateUser (real) offer EAP in the hello, the server's first EAP
// packet starts the machine through the EAP registration's slot, and the
// machine's results go back up (a rejection has the credentials collected
// again). The EAP layer is the recording one.
#include <gtest/gtest.h>

#include <algorithm>

#include "auth/engine/authenticate_user_machine.h"
#include "auth/engine/binding_machine.h"
#include "auth/engine/eap_r3_service.h"
#include "tests/auth/eap/eap_machine_fixture.h"

namespace eap_user_flow_test {

using namespace eap_machine_fixture;
using binding_machine_fixture::childLog;
using binding_machine_fixture::makeChild;

inline constexpr char kCredsLabel[] = "creds";

class EapUserFlowTest : public EapMachineTest {
 protected:
  void SetUp() override {
    EapMachineTest::SetUp();
    AuthBindingChildMakers m = authBindingChildMakers();
    m.userAuth = authMakeUserAuthTreeCtx;
    m.gettingCreds = makeChild<kCredsLabel>;
    m.authenticateUser = authMakeAuthenticateUserTreeCtx;
    m.eapUser = authDefaultBindingChildMakers().eapUser;
    authSetBindingChildMakers(m);
    saved_ = authEapSlots();
  }
  void TearDown() override {
    authSetEapSlots(saved_);
    EapMachineTest::TearDown();
  }
  // User jane has sent the hello offering EAP.
  void toHello() {
    store("HelloListMask", 64);
    store("UserAuthenticationType", 64);
    start(1, 0, 1);
    postU32(E::USER_CONNECTED, user_);
    ASSERT_TRUE(serviceAnswers());
    b().setServerSmrVersion(5, 16);
    b().implicitAuthDone = 1;
    finish(E::BEGIN_USER_AUTH);
    b().qualifiedName = u"CORP\\jane";
    b().userCredentialType = 1;
    finish(E::USER_CREDS_READY);
    b().connection->freeAllMessages();
    childLog().clear();
  }
  std::string eapMachineState() {
    TreeCtx* t = b().current;
    return t && t->currentState ? t->currentState->name() : "";
  }
  AuthEapSlots saved_;
};

TEST_F(EapUserFlowTest, WithoutTheRegistrationEapCannotStart) {
  AuthEapSlots none = saved_;
  none.makeUserContext = nullptr;
  authSetEapSlots(none);
  toHello();
  postBytes(E::EAP_PACKET, serverMessage());
  EXPECT_TRUE(layer().calls.empty());
  EXPECT_EQ(b().getErrorReason(), 15u);
}

TEST_F(EapUserFlowTest, FirstPacketStartsTheMachineAndARejectionCollectsCredentialsAgain) {
  registerEapMachines();
  toHello();
  postBytes(E::EAP_PACKET, serverMessage());
  EXPECT_EQ(eapMachineState(), "WaitOnSendEapPacket");
  EXPECT_EQ(layer().calls, (std::vector<std::string>{"deliver 1"}));
  EXPECT_EQ(b().configuredUserAuthType, 64u);
  postBytes(E::SEND_EAP_PACKET, peerResponse());
  EXPECT_EQ(eapMachineState(), "WaitOnEapPacket");
  postRecord(E::CLNT_SIDE_REJECTED, rejection(0x80130002));
  // The machine ended (its session closed); UserAuth asks for credentials again.
  EXPECT_EQ(layer().calls.back(), "close");
  EXPECT_NE(std::find(childLog().begin(), childLog().end(), "creds INIT_ACTION"), childLog().end());
  // The next prompt shows why (the error handed to the credential collection).
  EXPECT_EQ(b().lastError.value1, 0x80130002u);
}

}  // namespace eap_user_flow_test
