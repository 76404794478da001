#include "auth/engine/negotiate_machines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/engine/keyx_events.h"
#include "tests/auth/engine/auth_engine_fixture.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/event_capture.h"
#include "testing/gateway/auth/gateway_keyx.h"
#include "testing/gateway/auth/gateway_negotiation.h"
#include "config/config_store.h"

namespace negotiate_machines_test {

using Bytes = std::vector<uint8_t>;
using krv::gateway::GwAuthAttribute;

Bytes u32s(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return b;
}

class NegotiateTest : public auth_engine_fixture::AuthEngineTest {
 protected:
  void SetUp() override {
    AuthEngineTest::SetUp();
    config_.profile->set("corp");
    krv::configSetCurrentSubkey("current");
  }
  BndCtx& bindingWith(uint32_t mode, uint32_t behaviour) {
    id_ = newBinding();
    BndCtx& c = *binding(id_);
    c.authenticationMode = mode;
    c.authenticationBehavior = behaviour;
    c.setServerSmrVersion(5, 19);
    return c;
  }
  void post(AuthEventCode code, const Bytes& payload) {
    authPostEvent(static_cast<uint32_t>(code), id_, static_cast<uint32_t>(payload.size()), payload.data());
    drain();
  }
  void postMessage(AuthEventCode code, std::vector<GwAuthAttribute> attributes) {
    krv::gateway::GwAuthMessage m;
    m.attributes = std::move(attributes);
    post(code, krv::gateway::gwWholeMessage(krv::gateway::gwAuthEncodeBody(m)));
  }
  bool logged(const std::string& event) {
    for (const auto& l : auth_engine_fixture::machineLog())
      if (l == "binding " + std::to_string(id_) + " " + event) return true;
    return false;
  }
  // Attribute types of the last message handed over (still in flight).
  std::vector<uint16_t> lastSentTypes() {
    std::vector<uint16_t> types;
    const auto sent = tunnel_.sentMessages();
    if (sent.empty()) return types;
    const uint8_t* p = sent.back().buffer;
    const uint32_t body = p[0] | (p[1] << 8) | (p[2] << 16) | (p[3] << 24);
    if (auto decoded = krv::gateway::gwAuthDecodeBody(std::span(p + 8, body)))
      for (const auto& a : decoded->attributes) types.push_back(a.type);
    return types;
  }
  uint32_t stored(const char* name) {
    uint32_t v = 0;
    return krv::configGetDword(&v, name, nullptr, krv::ConfigScope::ProfileCurrentSubkey) == 0 ? v : 0xFFFFFFFFu;
  }

  krv::testing::ConfigTestEnv config_;
  uint32_t id_ = 0;
};

TEST_F(NegotiateTest, FirstHelloCarriesTheOfferAndTheSecondDoesNot) {
  BndCtx& c = bindingWith(1, 1);
  c.startChild(c.current, authMakeNegotiateAuthTreeCtx(&c));
  drain();
  ASSERT_EQ(tunnel_.sentMessages().size(), 1u);
  EXPECT_EQ(lastSentTypes(), (std::vector<uint16_t>{0x4002, 16, 32, 53, 17, 45, 54}));
  EXPECT_EQ(c.helloBlob.size(), 64u);
  // The delivery report frees the place in flight; then the second hello.
  const Bytes first = c.helloBlob;
  c.connection->freeAllMessages();
  c.startChild(c.current, authMakeNegotiateAuthTreeCtx(&c));
  drain();
  ASSERT_EQ(tunnel_.sentMessages().size(), 2u);
  EXPECT_EQ(lastSentTypes(), (std::vector<uint16_t>{0x4002, 16, 32}));
  EXPECT_NE(c.helloBlob, first);  // a fresh blob on every hello
}

TEST_F(NegotiateTest, OldServersAndChallenges) {
  BndCtx& c = bindingWith(1, 1);
  c.startChild(c.current, authMakeNegotiateAuthTreeCtx(&c));
  drain();
  // The server's SMR version attribute {16, 8, 5, 9}, then {16, 8, 5, 8}.
  post(AuthEventCode::PEERS_SMR_VER, u32s({0x00080010, 0x00090005}));
  EXPECT_FALSE(logged("CHILD_DISCONNECTED"));
  post(AuthEventCode::PEERS_SMR_VER, u32s({0x00080010, 0x00080005}));
  EXPECT_TRUE(logged("CHILD_DISCONNECTED"));
  EXPECT_EQ(c.getErrorReason(), 44u);
  EXPECT_EQ(c.getErrorOrigin(), 207u);

  struct Case {
    uint16_t minor;
    bool with3003;
    uint32_t reason, origin;
  };
  for (const Case& k : {Case{15, true, 45, 385}, Case{16, false, 45, 393}, Case{16, true, 0, 0}}) {
    auth_engine_fixture::machineLog().clear();
    BndCtx& d = bindingWith(1, 1);
    d.setServerSmrVersion(5, k.minor);
    d.startChild(d.current, authMakeNegotiateAuthTreeCtx(&d));
    drain();
    std::vector<GwAuthAttribute> attrs = {{1, Bytes{4, 0, 0, 0, 0, 0}}};
    if (k.with3003) attrs.push_back({0x3003, Bytes{0, 0}});
    postMessage(AuthEventCode::IMA_CHALLENGE, attrs);
    EXPECT_EQ(d.getErrorReason(), k.reason) << k.minor;
    EXPECT_EQ(d.getErrorOrigin(), k.origin) << k.minor;
    if (!k.reason) {
      EXPECT_TRUE(logged("BEGIN_IMPLICIT_AUTH"));
      EXPECT_TRUE(logged("IMA_CHALLENGE"));  // re-posted for the machine the parent starts
    }
  }
}

TEST_F(NegotiateTest, HelloRefusalTable) {
  struct Case {
    const char* name;
    uint32_t mode, behaviour, userCred;
    uint32_t type, cred, serverMode;
    const char* outcome;  // event to the parent, or "" for a failure
    uint32_t reason;
    uint32_t storedMode;  // 0xFFFFFFFF: not written
  };
  const Case cases[] = {
      {"user", 1, 1, 1, 1, 1, 1, "BEGIN_USER_AUTH", 0, 0xFFFFFFFF},
      {"credential 0 for 16", 1, 1, 16, 1, 0, 1, "BEGIN_USER_AUTH", 0, 0xFFFFFFFF},
      {"mode 1 kept", 4, 1, 1, 1, 1, 1, "BEGIN_USER_AUTH", 0, 0xFFFFFFFF},
      {"mode 2 stored", 4, 4, 1, 1, 1, 2, "", 122, 2},
      {"device in behaviour 1", 1, 1, 1, 4096, 0, 1, "", 122, 0xFFFFFFFF},
      {"device", 1, 4, 1, 4096, 0, 1, "BEGIN_DEVICE_AUTH", 0, 0xFFFFFFFF},
      {"device not acceptable", 4, 4, 1, 1, 1, 1, "", 125, 1},
  };
  for (const auto& k : cases) {
    krv::configDeleteValue("AuthenticationMode", nullptr, krv::ConfigScope::ProfileCurrentSubkey);
    auth_engine_fixture::machineLog().clear();
    BndCtx& c = bindingWith(k.mode, k.behaviour);
    c.startChild(c.current, authMakeNegotiateAuthTreeCtx(&c));
    drain();
    c.userCredentialType = k.userCred;
    krv::testing::EventCapture events;
    krv::gateway::GwHelloRefusal refusal;
    refusal.authType = k.type;
    refusal.credentialType = k.cred;
    refusal.mode = k.serverMode;
    refusal.asAttribute34 = k.mode == 4;  // either refusal attribute
    post(AuthEventCode::HELLO_NAK,
         krv::gateway::gwWholeMessage(krv::gateway::gwAuthEncodeBody(krv::gateway::gwHelloNak(refusal))));
    if (*k.outcome) {
      EXPECT_TRUE(logged(k.outcome)) << k.name;
    } else {
      EXPECT_EQ(c.getErrorReason(), k.reason) << k.name;
    }
    EXPECT_EQ(stored("AuthenticationMode"), k.storedMode) << k.name;
    if (k.storedMode != 0xFFFFFFFF) {
      EXPECT_TRUE(events.reported(krv::auth::EV_SSI_POLICY_VALUE_WRITTEN, "AuthenticationMode", c.bindingIdValue))
          << k.name;
    }
    // No fast-reconnect token is stored: the refusal writes no token value.
    EXPECT_FALSE(events.reported(krv::auth::EV_SSI_POLICY_VALUE_WRITTEN, "FRToken", c.bindingIdValue)) << k.name;
    if (std::string(k.name) == "credential 0 for 16") {
      EXPECT_EQ(c.serverCredentialType, 1u);
    }
  }
  // No refusal attribute: recorded, and the machine waits on.
  auth_engine_fixture::machineLog().clear();
  BndCtx& c = bindingWith(1, 1);
  c.startChild(c.current, authMakeNegotiateAuthTreeCtx(&c));
  drain();
  postMessage(AuthEventCode::HELLO_NAK, {{1, Bytes{4, 0, 0, 0, 0, 0}}});
  EXPECT_EQ(c.getErrorOrigin(), 426u);
  EXPECT_FALSE(logged("CHILD_DISCONNECTED"));
}

TEST_F(NegotiateTest, ModeTable) {
  struct Case {
    uint32_t s, c, b;
    bool d;
    uint32_t users;
    bool unsolicited;
    uint32_t reason;  // 0: AUTH_MODE_OBTAINED
    uint32_t stored;  // 0xFFFFFFFF: nothing stored
    uint16_t minor = 19;
  };
  const uint32_t none = 0xFFFFFFFF;
  const Case cases[] = {
      {4, 4, 4, false, 0, true, 0, none},       // equal, even unsolicited
      {1, 4, 4, true, 0, false, 125, 1},        {1, 4, 8, true, 0, false, 121, 1},
      {1, 2, 2, false, 0, false, 125, 1},       {1, 16, 16, false, 0, false, 121, 1},
      {1, 16, 16, false, 2, false, 125, 1},     {2, 1, 1, false, 0, false, 122, 2},
      {2, 4, 4, false, 0, false, 0, 2},         {2, 4, 4, false, 0, true, 122, 2},
      {2, 8, 8, true, 0, false, 121, 2},        {2, 8, 4, true, 0, false, 0, 2},
      {2, 8, 8, false, 0, false, 121, none},    {2, 8, 4, false, 0, false, 122, 2},
      {2, 16, 16, false, 0, false, 121, 2},     {2, 16, 16, false, 1, false, 0, 2},
      {4, 1, 1, false, 0, false, 122, 4},       {4, 2, 2, true, 0, false, 0, 4},
      {4, 2, 2, false, 0, false, 122, 4},       {4, 8, 8, false, 0, false, 121, 4},
      {4, 8, 4, false, 0, false, 0, 4},         {4, 16, 16, false, 0, false, 121, 4},
      {4, 16, 16, false, 3, false, 0, 4},       {8, 1, 1, false, 0, false, 0, 8},
      {8, 4, 4, false, 0, false, 0, 8},         {8, 16, 16, false, 0, false, 0, 8},
      {8, 2, 2, true, 0, false, 0, 8},          {8, 2, 2, false, 0, false, 122, 8},
      {16, 1, 1, false, 0, false, 124, none, 14}, {16, 1, 1, false, 0, false, 0, 16, 15},
      {32, 1, 1, false, 0, true, 124, none},    {32, 1, 1, false, 0, false, 61, none},
  };
  for (const auto& k : cases) {
    krv::configDeleteValue("AuthenticationMode", nullptr, krv::ConfigScope::ProfileCurrentSubkey);
    krv::configDeleteValue("AuthenticationBehavior", nullptr, krv::ConfigScope::ProfileCurrentSubkey);
    auth_engine_fixture::machineLog().clear();
    entities_.setRegularCount(k.users);
    BndCtx& c = bindingWith(k.c, k.b);
    c.setServerSmrVersion(5, k.minor);
    c.deviceAuthenticated = k.d ? 1 : 0;
    c.startChild(c.current, authMakeNegotiateModeTreeCtx(&c, k.unsolicited ? 1 : 0));
    drain();
    post(AuthEventCode::AUTH_MODE,
         krv::gateway::gwWholeMessage(krv::gateway::gwAuthEncodeBody(krv::gateway::gwAuthModeMessage(k.s))));
    const std::string name = std::to_string(k.s) + "x" + std::to_string(k.c) + " b" + std::to_string(k.b) +
                             (k.d ? " d" : "") + " u" + std::to_string(k.users) + (k.unsolicited ? " unsolicited" : "");
    if (k.reason) {
      EXPECT_EQ(c.getErrorReason(), k.reason) << name;
    } else {
      EXPECT_TRUE(logged("AUTH_MODE_OBTAINED")) << name;
    }
    EXPECT_EQ(stored("AuthenticationMode"), k.stored) << name;
    if (k.stored != none) {
      EXPECT_EQ(c.authenticationMode, k.stored) << name;
    }
  }
  // Configured 8 in behaviour 8, server 2, no device: behaviour 64 written.
  EXPECT_EQ(stored("AuthenticationBehavior"), 0xFFFFFFFFu);
  entities_.setRegularCount(0);
  BndCtx& c = bindingWith(8, 8);
  c.startChild(c.current, authMakeNegotiateModeTreeCtx(&c, 0));
  drain();
  EXPECT_EQ(lastSentTypes(), (std::vector<uint16_t>{16, 33}));  // the offer, with the version still due
  postMessage(AuthEventCode::AUTH_MODE, {{33, u32s({2})}});
  EXPECT_EQ(stored("AuthenticationBehavior"), 64u);
  EXPECT_EQ(c.getErrorReason(), 121u);
}

}  // namespace negotiate_machines_test
