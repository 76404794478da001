#include "auth/engine/ima_server_pin.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "auth/engine/ima_events.h"
#include "security/client_identity/ima_client_identity.h"
#include "testing/gateway/auth/gateway_implicit.h"
#include "testing/gateway/auth/gateway_keyx.h"
#include "tests/auth/engine/auth_engine_fixture.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/virtual_clock.h"
#include "config/config_store.h"
#include "config/server_setting_table.h"
#include "config/settings_encryption.h"

namespace ima_server_pin_test {

using Bytes = std::vector<uint8_t>;
using krv::ConfigScope;
using krv::gateway::GwAuthMessage;

constexpr int64_t kDay = 86400;

class ImaServerPinTest : public auth_engine_fixture::AuthEngineTest {
 protected:
  void SetUp() override {
    AuthEngineTest::SetUp();
    env_.profile->set("corp");
    krv::configSetCurrentSubkey("current");
    ASSERT_EQ(krv::configEnsureEncryptionKey(1, 0), kStatusSuccess);
    id_ = newBinding();
  }
  BndCtx& b() { return *binding(id_); }
  static std::string pool(const std::string& name) { return imaPoolPathForName(name); }
  static void setName(const std::string& name) {
    const std::u16string wide(name.begin(), name.end());
    krv::configSetWideString(wide.data(), static_cast<uint32_t>(wide.size()), kImaServerCertCnValue, nullptr,
                             ConfigScope::ProfileCurrentSubkey);
  }
  static std::string pinnedName() {
    char16_t buffer[300] = {};
    uint32_t count = 300;
    if (krv::configGetWideString(buffer, &count, kImaServerCertCnValue, nullptr, ConfigScope::ProfileCurrentSubkey) !=
        kStatusSuccess)
      return {};
    std::u16string w(buffer);
    return std::string(w.begin(), w.end());
  }
  static void setSetting(uint32_t id, const std::u16string& text) {
    krv::configSetWideString(u"14.56", 5, "LastVersion", "Settings", ConfigScope::ProfileCurrentSubkey);
    char name[9];
    ASSERT_EQ(krv::settingValueName(id, name, sizeof name), kStatusSuccess);
    krv::configSetWideString(text.data(), static_cast<uint32_t>(text.size()), name, "Settings",
                             ConfigScope::ProfileCurrentSubkey);
  }
  int64_t now() const { return clock_.wallNs() / 1'000'000'000; }
  void stamp(const std::string& name, const char* value, int64_t daysAgo) {
    const int64_t t = now() - daysAgo * kDay;
    krv::configSetBinary(&t, 8, value, pool(name).c_str(), ConfigScope::Global);
  }
  static std::optional<int64_t> readStamp(const std::string& name, const char* value) {
    int64_t t = 0;
    uint32_t size = 8;
    if (krv::configGetBinary(&t, &size, value, pool(name).c_str(), ConfigScope::Global) != kStatusSuccess)
      return std::nullopt;
    return t;
  }
  static Bytes stored(const std::string& name, const char* value) {
    auto v = krv::configCopyBinary(value, pool(name).c_str(), ConfigScope::Global);
    return v ? *v : Bytes{};
  }
  // A pin on `name` for `cert`, renewed `days` ago.
  void pin(const std::string& name, const Bytes& cert, int64_t days) {
    setName(name);
    const Bytes h = krv::gateway::gwSha512(cert);
    krv::configSetBinary(h.data(), 64, kImaServerCertHashValue, pool(name).c_str(), ConfigScope::Global);
    stamp(name, kImaServerCertPinstampValue, days);
  }
  // The kept challenge carrying `cert` as attribute 57, and the check.
  bool check(const Bytes& cert, const std::string& name) {
    GwAuthMessage m;
    Bytes v57 = {static_cast<uint8_t>(cert.size()), static_cast<uint8_t>(cert.size() >> 8)};
    v57.insert(v57.end(), cert.begin(), cert.end());
    m.attributes.push_back({0x3003, {}});
    m.attributes.push_back({57, v57});
    const Bytes whole = krv::gateway::gwWholeMessage(krv::gateway::gwAuthEncodeBody(m));
    b().saveChallenge(whole.data());
    b().clearError();
    return imaCheckServerCertificate(b(), std::u16string(name.begin(), name.end()));
  }

  krv::testing::ConfigTestEnv env_;
  krv::testing::VirtualClock clock_;
  krv::testing::VirtualClock::Scope scope_{clock_};
  uint32_t id_ = 0;
  const Bytes certA_ = Bytes(700, 0xA1);
  const Bytes certB_ = Bytes(700, 0xB2);
};

TEST_F(ImaServerPinTest, PinTable) {
  const std::string gw = "ima.gateway.test";
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool presentB;  // else certificate A
    std::string presentedName;
    bool accepted;
    std::function<void()> after;
  };
  auto pinnedTo = [&](const Bytes& cert) {
    EXPECT_EQ(stored(pinnedName(), kImaServerCertHashValue), krv::gateway::gwSha512(cert));
    EXPECT_EQ(readStamp(pinnedName(), kImaServerCertPinstampValue), now());
    EXPECT_FALSE(readStamp(pinnedName(), kImaServerCertFlagstampValue));
    uint32_t validate = 0;
    EXPECT_EQ(krv::configGetDword(&validate, kImaValidateValue, nullptr, ConfigScope::ProfileSettings), kStatusSuccess);
    EXPECT_EQ(validate, 1u);
  };
  const Case cases[] = {
      {"first contact", [] {}, false, gw, true,
       [&] {
         EXPECT_EQ(pinnedName(), gw);
         pinnedTo(certA_);
       }},
      {"same certificate renews", [&] {
         pin(gw, certA_, 10);
         stamp(gw, kImaServerCertFlagstampValue, 1);
       },
       false, gw, true, [&] { pinnedTo(certA_); }},
      {"changed within 90 days", [&] { pin(gw, certA_, 10); }, true, gw, false,
       [&] {
         EXPECT_EQ(b().getErrorReason(), 157u);
         EXPECT_EQ(b().getErrorOrigin(), 646u);
         EXPECT_EQ(static_cast<uint32_t>(b().getErrorStatus()), 0x80070005u);
         EXPECT_EQ(b().errorFlag, 1);
         EXPECT_FALSE(readStamp(gw, kImaServerCertFlagstampValue)) << "a refusal starts no clock";
         EXPECT_EQ(stored(gw, kImaServerCertHashValue), krv::gateway::gwSha512(certA_)) << "pin kept";
       }},
      {"changed after 91 days", [&] { pin(gw, certA_, 91); }, true, gw, true, [&] { pinnedTo(certB_); }},
      {"announced next certificate", [&] {
         pin(gw, certA_, 10);
         const Bytes h = krv::gateway::gwSha512(certB_);
         krv::configSetBinary(h.data(), 64, kImaPendingServerCertHashValue, pool(gw).c_str(), ConfigScope::Global);
       },
       true, gw, true,
       [&] {
         pinnedTo(certB_);
         EXPECT_TRUE(stored(gw, kImaPendingServerCertHashValue).empty()) << "announcement used up";
       }},
      {"a flagstamp an older client left lapses nothing", [&] {
         pin(gw, certA_, 10);
         stamp(gw, kImaServerCertFlagstampValue, 4);
       },
       true, gw, false,
       [&] {
         EXPECT_EQ(b().getErrorReason(), 157u);
         EXPECT_EQ(stored(gw, kImaServerCertHashValue), krv::gateway::gwSha512(certA_)) << "pin kept";
       }},
      {"flag day without limit", [&] {
         pin(gw, certA_, 10);
         stamp(gw, kImaServerCertFlagstampValue, 60);
         setSetting(1218, u"0");
       },
       true, gw, false, [&] { EXPECT_EQ(b().getErrorReason(), 157u); }},
      {"validation off", [&] {
         pin(gw, certA_, 10);
         krv::configSetDword(0, kImaValidateValue, nullptr, ConfigScope::ProfileSettings);
       },
       true, gw, true, [&] { pinnedTo(certB_); }},
      {"override enforces", [&] {
         pin(gw, certA_, 10);
         krv::configSetDword(0, kImaValidateValue, nullptr, ConfigScope::ProfileSettings);
         krv::configSetDword(1, kImaValidateOverrideValue, nullptr, ConfigScope::ProfileSettings);
       },
       true, gw, false, [&] { EXPECT_EQ(b().getErrorReason(), 157u); }},
      {"another name while pinned", [&] { pin(gw, certA_, 10); }, true, "other.gateway.test", false,
       [&] { EXPECT_EQ(pinnedName(), gw); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    env_.defaults->removeObjectsIf([](std::string_view) { return true; });
    env_.profile->set("corp");
    krv::configSetCurrentSubkey("current");
    ASSERT_EQ(krv::configEnsureEncryptionKey(1, 0), kStatusSuccess);
    k.setup();
    EXPECT_EQ(check(k.presentB ? certB_ : certA_, k.presentedName), k.accepted);
    if (k.accepted) {
      EXPECT_EQ(b().getErrorReason(), 0u);
    }
    k.after();
  }
}

TEST_F(ImaServerPinTest, ValidationOffIsWarnedOncePerBinding) {
  krv::testing::EventCapture events;
  pin("gw", certA_, 10);
  for (int i = 0; i < 2; ++i) {
    krv::configSetDword(0, kImaValidateValue, nullptr, ConfigScope::ProfileSettings);
    EXPECT_TRUE(check(i ? certA_ : certB_, "gw"));
  }
  EXPECT_EQ(events.count(krv::auth::EV_SSI_IMA_VALIDATION_OFF), 1u);
}

TEST_F(ImaServerPinTest, AnAnnouncedCertificateUnderANewNameTakesTheClientCertificateAlong) {
  pin("old.gateway", certA_, 10);
  const Bytes h = krv::gateway::gwSha512(certB_);
  krv::configSetBinary(h.data(), 64, kImaPendingServerCertHashValue, pool("old.gateway").c_str(), ConfigScope::Global);
  const std::u16string pem = u"-----BEGIN CERTIFICATE-----";
  ASSERT_EQ(krv::configSetSecret(pem.data(), static_cast<uint32_t>(pem.size()), kImaClientCertValue,
                                 pool("old.gateway").c_str(), ConfigScope::Global, 2),
            kStatusSuccess);
  stamp("old.gateway", kImaClientCertTimestampValue, 3);
  EXPECT_TRUE(check(certB_, "new.gateway"));
  EXPECT_EQ(pinnedName(), "new.gateway");
  EXPECT_EQ(stored("new.gateway", kImaServerCertHashValue), krv::gateway::gwSha512(certB_));
  EXPECT_EQ(readStamp("new.gateway", kImaClientCertTimestampValue), now() - 3 * kDay);
  SecureWideString moved;
  EXPECT_EQ(krv::configGetSecretAlloc(moved, kImaClientCertValue, pool("new.gateway").c_str(), ConfigScope::Global, 2),
            kStatusSuccess);
  EXPECT_FALSE(readStamp("old.gateway", kImaClientCertTimestampValue));
  // The next check reads the new name's pool: the old certificate is refused.
  EXPECT_FALSE(check(certA_, "new.gateway"));
  EXPECT_EQ(b().getErrorReason(), 157u);
}

TEST_F(ImaServerPinTest, AChallengeWithoutItsCertificate) {
  GwAuthMessage m;
  m.attributes.push_back({0x3003, {}});
  const Bytes whole = krv::gateway::gwWholeMessage(krv::gateway::gwAuthEncodeBody(m));
  b().saveChallenge(whole.data());
  EXPECT_FALSE(imaCheckServerCertificate(b(), u"gw"));
  EXPECT_EQ(b().getErrorReason(), 15u);
  EXPECT_EQ(b().getErrorOrigin(), 545u);
  b().clearError();
  b().releaseChallenge();
  EXPECT_FALSE(imaCheckServerCertificate(b(), u"gw"));
  EXPECT_EQ(b().getErrorOrigin(), 538u);
  EXPECT_TRUE(pinnedName().empty()) << "nothing pinned";
}

TEST_F(ImaServerPinTest, PinInForceNeedsAName) {
  EXPECT_FALSE(b().checkImaServerCertPin());
  EXPECT_TRUE(krv::configListKeysUnder(krv::configBuildKeyPath(kImaStateKey, ConfigScope::Global)).empty());
  pin("gw", certA_, 1);
  EXPECT_TRUE(b().checkImaServerCertPin());
  EXPECT_FALSE(readStamp("gw", kImaServerCertFlagstampValue)) << "the query writes nothing";
  // Not in force (validation off): still nothing written, the
  // administrator's value stays.
  krv::configSetDword(0, kImaValidateValue, nullptr, ConfigScope::ProfileSettings);
  EXPECT_FALSE(b().checkImaServerCertPin());
  uint32_t validate = 1;
  EXPECT_EQ(krv::configGetDword(&validate, kImaValidateValue, nullptr, ConfigScope::ProfileSettings), kStatusSuccess);
  EXPECT_EQ(validate, 0u);
}

// Someone presents another certificate again and again for longer than
// the flag day (setting 1218, three days by default): every attempt stays
// refused and none starts a clock; the pinned certificate still renews.
TEST_F(ImaServerPinTest, RefusedAttemptsNeverWearThePinDown) {
  const std::string gw = "ima.gateway.test";
  pin(gw, certA_, 0);
  for (int attempt = 0; attempt < 8; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_FALSE(check(certB_, gw));
    EXPECT_EQ(b().getErrorReason(), 157u);
    EXPECT_FALSE(readStamp(gw, kImaServerCertFlagstampValue));
    clock_.stepWallNs(int64_t{12} * 3600 * 1'000'000'000);  // 4 days over the 8 attempts
  }
  EXPECT_EQ(stored(gw, kImaServerCertHashValue), krv::gateway::gwSha512(certA_)) << "pin kept";
  EXPECT_TRUE(check(certA_, gw));
  EXPECT_EQ(readStamp(gw, kImaServerCertPinstampValue), now());
  EXPECT_FALSE(check(certB_, gw)) << "still refused after the renewal";
}

}  // namespace ima_server_pin_test
