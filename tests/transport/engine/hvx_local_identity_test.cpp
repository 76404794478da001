// The engine's own identity: asked of the session core once, the fallback
// formed when the session core cannot answer, and copied into connections.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_engine.h"
#include "transport/frame/hvx_identity.h"
#include "tests/fixtures/hvx_engine_fixture.h"

namespace hvx_local_identity_test {

using namespace krv::hvx;

class HvxLocalIdentityTest : public krv::testing::HvxEngineTest {
 protected:
  void SetUp() override {
    krv::testing::HvxEngineTest::SetUp();
    hvxForgetEngineIdentity();
  }
  void TearDown() override {
    hvxForgetEngineIdentity();
    krv::testing::HvxEngineTest::TearDown();
  }
  static std::string identityOf(const HvxConnection* c) {
    return std::string(c->sPermanentIdentifier, strnlen(c->sPermanentIdentifier, 32));
  }
  static bool isFallback(const std::string& id) {
    if (id.size() != 23 || id.substr(16) != "Pitcher") return false;
    for (int i = 0; i < 16; ++i)
      if (!std::isxdigit(static_cast<unsigned char>(id[i])) || std::islower(static_cast<unsigned char>(id[i])))
        return false;
    return true;
  }
};

TEST_F(HvxLocalIdentityTest, TheSessionCoresAnswerReachesTheConnectionAndIsAskedOnce) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  onEngine([&] { EXPECT_EQ(hvxGetLocalIdentity(c, 0), kStatusSuccess); });
  onEngine([&] { EXPECT_TRUE(c->ulConfigureFlags & kHvxConfigureAwaitingIdentity); });
  auto indications = session_->hvxIndications();
  ASSERT_EQ(indications.size(), 1u);
  EXPECT_EQ(indications[0].code, HVX_IND_IDENTITY_REQUEST);
  EXPECT_EQ(indications[0].handle, handle);
  session_->answer = [](RequestBlock* b) {
    auto* d = reinterpret_cast<HvxIdentityRequestData*>(b->data);
    std::memcpy(d->identity, "00112233445566778899AABBCCDDEEFF", 31);
    b->status = kStatusSuccess;
  };
  session_->pump();
  settleEngine();
  onEngine([&] {
    EXPECT_EQ(identityOf(c), "00112233445566778899AABBCCDDEEF");
    EXPECT_FALSE(c->ulConfigureFlags & kHvxConfigureAwaitingIdentity);
    EXPECT_EQ(c->sHvxMib.ulGetPids, 1u);
    EXPECT_EQ(c->sHvxMib.ulGetPidsCB, 1u);
  });
  // Known now: a second connection takes it without asking.
  HvxConnection* second = nullptr;
  const uint32_t other = newConnection(&second);
  onEngine([&] { EXPECT_EQ(hvxGetLocalIdentity(second, 0), kStatusSuccess); });
  EXPECT_TRUE(session_->hvxIndications().empty());
  onEngine([&] { EXPECT_EQ(identityOf(second), "00112233445566778899AABBCCDDEEF"); });
  releaseConnection(handle);
  releaseConnection(other);
}

TEST_F(HvxLocalIdentityTest, AnUnusableAnswerGivesTheFallback) {
  struct Case {
    const char* name;
    const char* identity;
  } cases[] = {{"not an identity", "hello world"}, {"all zero", ""}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    hvxForgetEngineIdentity();
    HvxConnection* c = nullptr;
    const uint32_t handle = newConnection(&c);
    onEngine([&] { hvxGetLocalIdentity(c, 0); });
    session_->answer = [&](RequestBlock* b) {
      auto* d = reinterpret_cast<HvxIdentityRequestData*>(b->data);
      std::memcpy(d->identity, k.identity, std::strlen(k.identity));
      b->status = kStatusSuccess;
    };
    session_->pump();
    settleEngine();
    onEngine([&] {
      EXPECT_TRUE(isFallback(identityOf(c))) << identityOf(c);
      EXPECT_FALSE(c->ulConfigureFlags & kHvxConfigureAwaitingIdentity);
      EXPECT_EQ(c->usNCState & (kHvxStateTerminated | kHvxStateReleased), 0) << "the connection goes on";
    });
    releaseConnection(handle);
  }
}

// The session core could not get the identity (its identifier exchange
// ended with a reason): the connection ends (with the answer's status and
// reason), and the engine still has no identity, so the next connection asks
// again.
TEST_F(HvxLocalIdentityTest, AFailedAnswerEndsTheConnection) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  onEngine([&] { hvxGetLocalIdentity(c, 0); });
  session_->answer = [](RequestBlock* b) {
    auto* d = reinterpret_cast<HvxIdentityRequestData*>(b->data);
    d->status = kStatusFail;
    d->reason = 51;
    b->status = kStatusFail;
  };
  session_->pump();
  settleEngine();
  EXPECT_TRUE(settleRelease(handle)) << "the connection ends";
  EXPECT_FALSE(hvxEngineIdentityKnown());
}

TEST_F(HvxLocalIdentityTest, ARefusingSessionCoreGivesTheFallbackAtOnce) {
  session_.reset();
  session_ = std::make_unique<krv::testing::FakeSessionCore>(krv::testing::FakeSessionCore::Rpc::Refuse);
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  onEngine([&] {
    EXPECT_EQ(hvxGetLocalIdentity(c, 0), kStatusSuccess);
    EXPECT_TRUE(isFallback(identityOf(c))) << identityOf(c);
    EXPECT_TRUE(hvxIdentityValid(reinterpret_cast<const uint8_t*>(c->sPermanentIdentifier)));
  });
  EXPECT_EQ(session_->refused.load(), 1);
  releaseConnection(handle);
}

TEST_F(HvxLocalIdentityTest, FlagOneFormsTheFallbackWithoutAsking) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  onEngine([&] { EXPECT_EQ(hvxGetLocalIdentity(c, kHvxIdentityFallbackNow), kStatusSuccess); });
  EXPECT_TRUE(session_->hvxIndications().empty());
  onEngine([&] { EXPECT_TRUE(isFallback(identityOf(c))) << identityOf(c); });
  EXPECT_TRUE(hvxEngineIdentityKnown());
  releaseConnection(handle);
}

TEST_F(HvxLocalIdentityTest, AnAnswerForAReleasedConnectionOnlyKeepsTheIdentity) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  onEngine([&] { hvxGetLocalIdentity(c, 0); });
  releaseConnection(handle);
  EXPECT_TRUE(settleRelease(handle));
  session_->answer = [](RequestBlock* b) {
    std::memcpy(reinterpret_cast<HvxIdentityRequestData*>(b->data)->identity, "ABCDEF", 6);
    b->status = kStatusSuccess;
  };
  session_->pump();
  settleEngine();
  EXPECT_TRUE(hvxEngineIdentityKnown());
  uint8_t id[32];
  hvxEngineIdentity(id);
  EXPECT_EQ(std::memcmp(id, "ABCDEF", 7), 0);
}

}  // namespace hvx_local_identity_test
