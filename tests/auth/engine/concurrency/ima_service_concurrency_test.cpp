// The certificate work of implicit authentication on the real "eap r3
// service" thread while the "auth" loop runs on its own thread and the
// binding is torn down halfway: every request is answered exactly once,
// either to the binding or, once it is gone, as a stale event.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "auth/engine/auth_engine_events.h"
#include "auth/engine/auth_thread.h"
#include "auth/engine/eap_r3_service.h"
#include "auth/engine/ima_service.h"
#include "security/client_identity/ima_client_identity.h"
#include "tests/auth/engine/auth_engine_fixture.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/ima_test_keys.h"
#include "config/config_store.h"
#include "config/settings_encryption.h"

namespace ima_service_concurrency_test {

class ImaServiceConcurrencyTest : public auth_engine_fixture::AuthEngineTest {
 protected:
  void SetUp() override {
    AuthEngineTest::SetUp();
    env_.profile->set("corp");
    krv::configSetCurrentSubkey("current");
    ASSERT_EQ(krv::configEnsureEncryptionKey(1, 0), kStatusSuccess);
    const std::u16string name = u"ima.gateway.test";
    krv::configSetWideString(name.data(), static_cast<uint32_t>(name.size()), kImaServerCertCnValue, nullptr,
                             krv::ConfigScope::ProfileCurrentSubkey);
    imaSetTestKeySource(krv::testing::imaTestKey);
  }
  void TearDown() override {
    imaSetTestKeySource(nullptr);
    AuthEngineTest::TearDown();
  }
  krv::testing::ConfigTestEnv env_;
};

TEST_F(ImaServiceConcurrencyTest, EveryRequestIsAnsweredOnceAcrossATeardown) {
  const uint32_t id = newBinding();
  // The Bind machine itself takes the events (and UNBIND tears the binding down).
  TreeCtx::pop(binding(id)->current);
  ASSERT_EQ(binding(id)->current, binding(id)->root);
  ASSERT_EQ(eapR3ServiceThread(), kStatusSuccess);
  krv::testing::EventCapture events;
  std::thread authLoop([] { authThreadMain(nullptr); });
  constexpr uint32_t kRequests = 30;
  const std::vector<uint8_t> digest(48, 0x5C);
  const std::vector<uint8_t> junkCertificate = {0x30, 0x03, 0x02, 0x01, 0x01};
  std::thread requester([&] {
    for (uint32_t i = 0; i < kRequests; ++i) {
      Status s = kStatusFail;
      switch (i % 3) {
        case 0: s = imaPostGetCertificatesRequest(id, 0); break;
        case 1: s = imaPostSignRequest(id, digest.data(), 48, 3); break;
        default:
          s = imaPostVerifyRequest(id, junkCertificate.data(), 5, digest.data(), 4, digest.data(), 48, 3);
          break;
      }
      EXPECT_EQ(s, kStatusSuccess);
      if (i == kRequests / 2) authPostEvent(static_cast<uint32_t>(AuthEventCode::UNBIND), id, 0, nullptr);
    }
  });
  requester.join();
  eapR3ServiceStop();  // answers everything queued before it stops
  authQueuePostStop(authQueueCurrent());
  authLoop.join();

  auto isResult = [](const std::string& name) {
    return name == "RETURN_GET_CLIENT_CERTIFICATE" || name == "RETURN_MAKE_CERT_SIGNATURE" ||
           name == "RETURN_VERIFY_CERT_SIGNATURE";
  };
  uint32_t delivered = 0, stale = 0;
  for (const auto& e : events.withId(4175))  // taken by the binding's Bind machine (not its event)
    if (!e.arguments.empty() && isResult(e.arguments[0].text())) ++delivered;
  for (const auto& e : events.withId(4192))
    if (!e.arguments.empty() && isResult(e.arguments[0].text()) && e.arguments.size() > 1 &&
        e.arguments[1].u32() == id)
      ++stale;
  EXPECT_EQ(delivered + stale, kRequests) << delivered << " delivered, " << stale << " stale";
  EXPECT_EQ(binding(id), nullptr) << "torn down";
}

}  // namespace ima_service_concurrency_test
