#include "testing/gateway/auth/eap/gateway_eap_user_method.h"

#include <gtest/gtest.h>

namespace gateway_eap_user_method_test {

using namespace krv::gateway;

// User hello: identity "anon", types "25,13".
const Bytes kUserHello = {0x2C, 0x00, 0x00, 0x00, 0x04, 0x00, 0x10, 0x00, 0x04, 0x00, 'a', 'n', 'o', 'n', 0x00,
                          0x00, 0x04, 0x00, 0x1C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00,
                          0x00, 0x00, '2',  0,    '5',  0,    ',',  0,    '1',  0,    '3',  0,    0,    0};
const Bytes kMsk(64, 0xAB);

GwAuthMessage one(uint16_t type, Bytes value) { return {0, {{type, std::move(value)}}}; }

// The hello and one method turn of a script ending in `succeed`.
struct Script {
  explicit Script(bool succeed)
      : backend({{{1, 1, 0, 5, 1}, {}}, {{1, 2, 0, 6, 4, 0}, {2, 2, 0, 6, 4, 9}}}, succeed, kMsk),
        method(backend, 15) {}
  void run() {
    ASSERT_EQ(method.onClientMessage(one(kGwEapHelloUser, kUserHello)).answers.size(), 1u);
    ASSERT_EQ(method.onClientMessage(one(kGwEapPacketAttr, gwEapWritePacket(Bytes{2, 1, 0, 6, 1, 'j'}))).answers.size(),
              1u);
    last = method.onClientMessage(one(kGwEapPacketAttr, gwEapWritePacket(Bytes{2, 2, 0, 6, 4, 9})));
  }
  ScriptedEapBackend backend;
  GatewayEapUserMethod method;
  GwUserMethodTurn last;
};

TEST(GatewayEapUserMethod, TakesOnlyEapMessages) {
  Script s(true);
  EXPECT_EQ(s.method.authType(), 64u);
  for (uint16_t type : {kGwEapHelloUser, kGwEapPacketAttr, uint16_t{0x1014}, uint16_t{0x1015}, uint16_t{0x8014},
                        uint16_t{0x8015}})
    EXPECT_TRUE(s.method.takes(one(type, {}))) << type;
  for (uint16_t type : {uint16_t{2}, uint16_t{4}, uint16_t{19}, uint16_t{35}, kGwEapHelloDevice})
    EXPECT_FALSE(s.method.takes(one(type, {}))) << type;
}

// The Success goes out while the method still runs; the client's logoff
// notice then accepts the user, once, with the legacy keys of the MSK.
TEST(GatewayEapUserMethod, AcceptsOnTheLogoffNoticeAfterSuccess) {
  for (uint16_t notice : {uint16_t{0x1014}, uint16_t{0x8014}}) {
    SCOPED_TRACE(notice);
    Script s(true);
    s.run();
    ASSERT_EQ(s.last.answers.size(), 1u);
    EXPECT_EQ(gwEapReadPacket(s.last.answers[0].attributes[0].value)->at(0), 3) << "EAP Success";
    EXPECT_EQ(s.last.outcome, GwUserMethodTurn::Outcome::Running) << "no key exchange before the client took it";
    const GwUserMethodTurn accepted = s.method.onClientMessage(one(notice, {26, 0}));
    ASSERT_EQ(accepted.outcome, GwUserMethodTurn::Outcome::Accepted);
    EXPECT_TRUE(accepted.answers.empty());
    const GwSignerKeys expected = gwEapSignerKeys(15, false, kMsk, {});
    EXPECT_EQ(accepted.clientToServer, expected.clientToServer);
    EXPECT_EQ(accepted.serverToClient, expected.serverToClient);
    EXPECT_EQ(s.method.account(), "anon");
    EXPECT_EQ(s.method.onClientMessage(one(0x8015, {26, 0})).outcome, GwUserMethodTurn::Outcome::Running)
        << "accepted once";
    EXPECT_EQ(s.method.carriage().releases(), 1u);
  }
}

TEST(GatewayEapUserMethod, BackendFailureRejectsOnce) {
  Script s(false);
  s.run();
  EXPECT_EQ(s.last.outcome, GwUserMethodTurn::Outcome::Rejected);
  ASSERT_EQ(s.last.answers.size(), 1u);
  EXPECT_EQ(gwEapReadPacket(s.last.answers[0].attributes[0].value)->at(0), 4) << "EAP Failure";
  EXPECT_EQ(s.method.onClientMessage(one(0x8014, {26, 0})).outcome, GwUserMethodTurn::Outcome::Running);
}

}  // namespace gateway_eap_user_method_test
