// The certificate work of implicit authentication as the service thread
// does it (run here on the test thread): each request kind and the result
// the binding receives, read back with the machine's readers.
#include "auth/engine/ima_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/engine/eap_r3_service.h"
#include "security/client_identity/ima_client_identity.h"
#include "testing/gateway/auth/gateway_implicit.h"
#include "tests/auth/engine/auth_engine_fixture.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/ima_test_keys.h"
#include "config/config_store.h"
#include "config/settings_encryption.h"

namespace ima_service_test {

using Bytes = std::vector<uint8_t>;
using krv::ConfigScope;

// A child machine that keeps the last record it is given.
class ResultCatcher final : public BaseBindTreeCtx {
 public:
  class State final : public BindFSM {
   public:
    const char* name() const override { return "Catch"; }
  };
  explicit ResultCatcher(BndCtx* c) : BaseBindTreeCtx(c, c->current) {
    static State s;
    currentState = &s;
  }
  void dispatch(AuthEventRecord* r, BndCtx*) override {
    if (r->code == static_cast<uint32_t>(AuthEventCode::INIT_ACTION)) return;
    code = r->code;
    payload.assign(r->payload(), r->payload() + r->payloadLength);
  }
  uint32_t code = 0;
  Bytes payload;
};

class ImaServiceTest : public auth_engine_fixture::AuthEngineTest {
 protected:
  void SetUp() override {
    AuthEngineTest::SetUp();
    env_.profile->set("corp");
    krv::configSetCurrentSubkey("current");
    ASSERT_EQ(krv::configEnsureEncryptionKey(1, 0), kStatusSuccess);
    const std::u16string name = u"ima.gateway.test";
    krv::configSetWideString(name.data(), static_cast<uint32_t>(name.size()), kImaServerCertCnValue, nullptr,
                             ConfigScope::ProfileCurrentSubkey);
    imaSetTestKeySource(krv::testing::imaTestKey);
    id_ = newBinding();
    BndCtx& c = *binding(id_);
    catcher_ = new ResultCatcher(&c);
    c.startChild(c.current->parent, catcher_);
    drain();
  }
  void TearDown() override {
    imaSetTestKeySource(nullptr);
    AuthEngineTest::TearDown();
  }
  // The queued request handled; the kind it had.
  uint32_t serve() {
    RequestBlock* m = nullptr;
    if (eapR3TakeMessage(&m) != kStatusSuccess) return 0;
    const uint32_t kind = eapR3Head(m)->kind;
    eapR3ServiceDispatch(m);
    eapR3FreeMessage(m);
    drain();
    return kind;
  }
  krv::testing::ConfigTestEnv env_;
  uint32_t id_ = 0;
  ResultCatcher* catcher_ = nullptr;
};

TEST_F(ImaServiceTest, VerificationOfTheServerSignature) {
  const krv::gateway::GwImaIdentity server("ima.gateway.test", 2048);
  const Bytes digest(48, 0x3C);
  const Bytes signature = server.signDigest(digest);
  const Bytes& cert = server.certificateDer();
  ASSERT_EQ(imaPostVerifyRequest(id_, cert.data(), static_cast<uint32_t>(cert.size()), signature.data(),
                                 static_cast<uint32_t>(signature.size()), digest.data(), 48, 3),
            kStatusSuccess);
  EXPECT_EQ(serve(), 56u);
  EXPECT_EQ(catcher_->code, static_cast<uint32_t>(AuthEventCode::RETURN_VERIFY_CERT_SIGNATURE));
  ImaVerifyResult r;
  ASSERT_TRUE(imaReadVerifyResult(catcher_->payload.data(), static_cast<uint32_t>(catcher_->payload.size()), r));
  EXPECT_EQ(r.status, kStatusSuccess);
  EXPECT_EQ(r.commonName, u"ima.gateway.test");
  EXPECT_EQ(r.selfSigned, 1);
  // Another digest: refused, and no name.
  const Bytes other(48, 0x3D);
  ASSERT_EQ(imaPostVerifyRequest(id_, cert.data(), static_cast<uint32_t>(cert.size()), signature.data(),
                                 static_cast<uint32_t>(signature.size()), other.data(), 48, 3),
            kStatusSuccess);
  serve();
  ASSERT_TRUE(imaReadVerifyResult(catcher_->payload.data(), static_cast<uint32_t>(catcher_->payload.size()), r));
  EXPECT_NE(r.status, kStatusSuccess);
  EXPECT_TRUE(r.commonName.empty());
  // Digests that are not SHA-384 are refused before anything is queued.
  EXPECT_EQ(imaPostVerifyRequest(id_, cert.data(), 10, signature.data(), 10, digest.data(), 32, 3), kStatusInvalidArg);
  EXPECT_EQ(imaPostSignRequest(id_, digest.data(), 48, 4), kStatusInvalidArg);
  EXPECT_EQ(serve(), 0u);
}

TEST_F(ImaServiceTest, TheClientCertificatesTheirSignatureAndRotation) {
  ASSERT_EQ(imaPostGetCertificatesRequest(id_, 0), kStatusSuccess);
  EXPECT_EQ(serve(), 62u);
  ImaGetResult got;
  ASSERT_TRUE(imaReadGetResult(catcher_->payload.data(), static_cast<uint32_t>(catcher_->payload.size()), got));
  EXPECT_EQ(got.status, kStatusSuccess);
  EXPECT_FALSE(got.certificate.empty());
  EXPECT_TRUE(got.replacement.empty()) << "no rotation due";

  const Bytes digest(48, 0x77);
  ASSERT_EQ(imaPostSignRequest(id_, digest.data(), 48, 3), kStatusSuccess);
  EXPECT_EQ(serve(), 58u);
  ImaSignResult signed_;
  ASSERT_TRUE(imaReadSignResult(catcher_->payload.data(), static_cast<uint32_t>(catcher_->payload.size()), signed_));
  ASSERT_EQ(signed_.status, kStatusSuccess);
  EXPECT_TRUE(krv::gateway::gwVerifyPss(got.certificate, digest, signed_.signature)) << "signed with the identity in use";

  // A forced request makes the replacement; its status is the replacement step's.
  ASSERT_EQ(imaPostGetCertificatesRequest(id_, 1), kStatusSuccess);
  serve();
  ImaGetResult forced;
  ASSERT_TRUE(imaReadGetResult(catcher_->payload.data(), static_cast<uint32_t>(catcher_->payload.size()), forced));
  EXPECT_EQ(forced.status, kStatusSuccess);
  EXPECT_EQ(forced.certificate, got.certificate);
  ASSERT_FALSE(forced.replacement.empty());
  EXPECT_NE(forced.replacement, got.certificate);

  ASSERT_EQ(imaPostReplaceRequest(id_), kStatusSuccess);
  EXPECT_EQ(serve(), 64u);
  Status replaced = 1;
  ASSERT_TRUE(imaReadStatusResult(catcher_->payload.data(), static_cast<uint32_t>(catcher_->payload.size()), replaced));
  EXPECT_EQ(replaced, kStatusSuccess);
  EXPECT_EQ(catcher_->payload.size(), 64u);
  ASSERT_EQ(imaPostGetCertificatesRequest(id_, 0), kStatusSuccess);
  serve();
  ASSERT_TRUE(imaReadGetResult(catcher_->payload.data(), static_cast<uint32_t>(catcher_->payload.size()), got));
  EXPECT_EQ(got.certificate, forced.replacement) << "the replacement is in use";
}

TEST_F(ImaServiceTest, PrepareMakesThePendingIdentityAndItsResultIsDropped) {
  catcher_->code = 0;
  ASSERT_EQ(imaPostPrepareRequest(id_), kStatusSuccess);
  EXPECT_EQ(serve(), 60u);
  EXPECT_EQ(catcher_->code, 0u) << "the engine drops the prepare result";
  ImaClientIdentity pending;
  EXPECT_EQ(imaLoadStoredIdentity(kImaPendingKey, kImaClientCertValue, pending), kStatusSuccess);
}

TEST_F(ImaServiceTest, WithoutAServerNameTheCertificatesAreRefused) {
  krv::configDeleteValue(kImaServerCertCnValue, nullptr, ConfigScope::ProfileCurrentSubkey);
  ASSERT_EQ(imaPostGetCertificatesRequest(id_, 0), kStatusSuccess);
  serve();
  ImaGetResult got;
  ASSERT_TRUE(imaReadGetResult(catcher_->payload.data(), static_cast<uint32_t>(catcher_->payload.size()), got));
  EXPECT_EQ(static_cast<uint32_t>(got.status), 0x80000008u);
  EXPECT_TRUE(got.certificate.empty());
}

}  // namespace ima_service_test
