#include "orchestration/engine_host/profile_conversion.h"

#include <gtest/gtest.h>

#include "session/extension_state/vpn_extension_info.h"
#include "orchestration/engine_host/protocol_configuration.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/test_pki.h"
#include "config/config_store.h"
#include "config/named_settings.h"
#include "config/settings_encryption.h"
#include "util/diag/diag_events.h"
#include "util/keychain/keychain_certificates.h"

namespace profile_conversion_test {

using krv::ConfigScope;
using krv::platform::PlistValue;

class ProfileConversionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VpnExtensionInfo::resetForTesting();
    env_.profile->set("Work");
    ASSERT_EQ(krv::configEnsureEncryptionKey(1, 0), kStatusSuccess);
  }
  void TearDown() override { VpnExtensionInfo::resetForTesting(); }

  static TunnelProtocolConfiguration profile(PlistValue::Dictionary vendor = {}) {
    TunnelProtocolConfiguration p;
    p.serverAddress = "vpn.example.com";
    vendor.emplace("profileid", PlistValue("Work"));
    p.providerConfiguration = std::move(vendor);
    return p;
  }
  static std::optional<uint32_t> dword(const char* name, ConfigScope scope) {
    uint32_t v = 0;
    if (failed(krv::configGetDword(&v, name, nullptr, scope))) return std::nullopt;
    return v;
  }
  static std::optional<std::string> text(const char* name, ConfigScope scope) {
    SecureString s;
    if (failed(krv::configGetUtf8String(s, name, nullptr, scope))) return std::nullopt;
    return std::string(s.c_str());
  }

  krv::testing::ConfigTestEnv env_;
  krv::testing::EventCapture events_;
};

TEST_F(ProfileConversionTest, ProfileNamePerAppModeAndServer) {
  TunnelProtocolConfiguration p = profile({{"port", PlistValue("4433")}});
  EXPECT_EQ(convertProfileToSettings(kRoutingBySourceApplication, &p), kStatusSuccess);
  EXPECT_EQ(VpnExtensionInfo::getProfileName(), "Work");
  EXPECT_EQ(VpnExtensionInfo::isPerAppVpn(), 1u);
  SecureString server;
  ASSERT_EQ(krv::configGetGwsAddress(server), kStatusSuccess);
  EXPECT_STREQ(server.c_str(), "vpn.example.com:4433");
  EXPECT_EQ(dword("AppliedProfileSettings", ConfigScope::ProfileSettings), 1u);
  EXPECT_EQ(convertProfileToSettings(0, &p), kStatusSuccess);
  EXPECT_EQ(VpnExtensionInfo::isPerAppVpn(), 0u);
}

TEST_F(ProfileConversionTest, MissingServerAddressFailsAndRecordsTheReason) {
  TunnelProtocolConfiguration p = profile({{"domain", PlistValue("CORP")}});
  p.serverAddress.reset();
  EXPECT_EQ(convertProfileToSettings(0, &p), kStatusInvalidArg);
  EXPECT_EQ(dword("LastDisconnectReason", ConfigScope::ProfileSettings), 138u);
  EXPECT_EQ(text("ProfileDomain", ConfigScope::ProfileSettings), std::nullopt) << "nothing after the failing step";
}

TEST_F(ProfileConversionTest, ServerChangeWipesThePerServerValues) {
  struct Case {
    const char* name;
    const char* port;
    bool wiped;
  } cases[] = {{"the same server", "4433", false}, {"only the port changed", "4434", true}};
  for (const Case& c : cases) {
    TunnelProtocolConfiguration first = profile({{"port", PlistValue("4433")}});
    ASSERT_EQ(convertProfileToSettings(0, &first), kStatusSuccess);
    krv::configSetDword(3, "HvxInterfaceName", nullptr, ConfigScope::ProfileSettings);
    krv::configSetDword(9, "VirtualAddress", nullptr, ConfigScope::ProfileState);
    krv::configSetDword(1, "Peer-1", "QOR State", ConfigScope::ProfileState);
    TunnelProtocolConfiguration second = profile({{"port", PlistValue(c.port)}});
    ASSERT_EQ(convertProfileToSettings(0, &second), kStatusSuccess);
    EXPECT_EQ(dword("HvxInterfaceName", ConfigScope::ProfileSettings).has_value(), !c.wiped) << c.name;
    EXPECT_EQ(dword("VirtualAddress", ConfigScope::ProfileState).has_value(), !c.wiped) << c.name;
    uint32_t peer = 0;
    EXPECT_EQ(succeeded(krv::configGetDword(&peer, "Peer-1", "QOR State", ConfigScope::ProfileState)), !c.wiped)
        << c.name;
  }
}

TEST_F(ProfileConversionTest, CredentialValues) {
  struct Case {
    const char* name;
    std::optional<std::string> protocolUser;
    std::optional<std::vector<uint8_t>> passwordRef;
    PlistValue::Dictionary vendor;
    std::optional<std::string> profileUser, userKey;
    bool passwordRefStored, passwordStored;
  };
  const Case cases[] = {
      {"the protocol's user wins, the stored user key stays", "alice", std::nullopt,
       {{"username", PlistValue("bob")}}, "alice", "old", false, false},
      {"the dictionary's user without a protocol user", std::nullopt, std::nullopt,
       {{"username", PlistValue("bob")}, {"password", PlistValue("s3cret")}}, std::nullopt, "bob", false, true},
      {"a password reference replaces the password", std::nullopt, std::vector<uint8_t>{1, 2, 3},
       {{"password", PlistValue("s3cret")}}, std::nullopt, std::nullopt, true, true},
      {"neither reference nor password deletes both", std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt,
       false, false},
  };
  for (const Case& c : cases) {
    krv::configSetUtf8String("old", 3, "UserKey", nullptr, ConfigScope::ProfileSettings);
    krv::configSetBinary("x", 1, "ProfilePasswordRef", nullptr, ConfigScope::ProfileSettings);
    krv::configSetEncryptedUtf8("older", 5, "PasswordKey", nullptr, ConfigScope::ProfileSettings,
                                krv::kProtectSetting);
    TunnelProtocolConfiguration p = profile(c.vendor);
    p.username = c.protocolUser;
    p.passwordReference = c.passwordRef;
    ASSERT_EQ(convertProfileToSettings(0, &p), kStatusSuccess) << c.name;
    EXPECT_EQ(text("ProfileUser", ConfigScope::ProfileSettings), c.profileUser) << c.name;
    EXPECT_EQ(text("UserKey", ConfigScope::ProfileSettings), c.userKey) << c.name;
    const auto ref = krv::configCopyBinary("ProfilePasswordRef", nullptr, ConfigScope::ProfileSettings);
    EXPECT_EQ(ref.has_value(), c.passwordRefStored) << c.name;
    if (c.passwordRefStored) {
      EXPECT_EQ(*ref, *c.passwordRef) << c.name;
    }
    SecureString password;
    const Status s =
        krv::configGetEncryptedUtf8(password, "PasswordKey", nullptr, ConfigScope::ProfileSettings, krv::kProtectSetting);
    const bool passwordPresent = succeeded(s);
    // A password reference leaves the stored password untouched.
    EXPECT_EQ(passwordPresent, c.passwordStored) << c.name;
    if (c.passwordStored && !c.passwordRefStored) {
      EXPECT_STREQ(password.c_str(), "s3cret") << c.name;
    }
  }
}

TEST_F(ProfileConversionTest, CertificateSelection) {
  using krv::testing::CertSpec;
  const krv::testing::TestCert a = krv::testing::makeCertificate(CertSpec().cn("Device Cert"), nullptr);
  const krv::testing::TestCert b = krv::testing::makeCertificate(CertSpec().cn("Device Cert"), nullptr);
  const krv::testing::TestCert other = krv::testing::makeCertificate(CertSpec().cn("Someone Else"), nullptr);
  for (const auto* cert : {&a, &other, &b}) {
    const krv::platform::KeychainIdentity identity = cert->identity();
    ASSERT_EQ(krv::keychainAddIdentity(&identity, nullptr), kStatusSuccess);
  }
  const auto refs = krv::keychainCopyIdentityRefs(nullptr);
  ASSERT_TRUE(refs && refs->size() == 3);
  std::vector<uint8_t> lastMatch;
  for (const auto& r : *refs) {
    if (krv::certCopyCertificateFromIdentity(&r, nullptr) != other.der) lastMatch = r;
  }

  // By summary: the later identity in the listing wins; certificate defaults
  // are written once per server.
  TunnelProtocolConfiguration p = profile({{"certificatesubjectsummary", PlistValue("Device Cert")}});
  ASSERT_EQ(convertProfileToSettings(0, &p), kStatusSuccess);
  EXPECT_EQ(krv::configCopyBinary("ProfileCertificateRef", nullptr, ConfigScope::ProfileSettings), lastMatch);
  EXPECT_EQ(dword("UserCredentialType", ConfigScope::ProfileCurrentSubkey), 8u);
  EXPECT_EQ(dword("UserAuthenticationType", ConfigScope::ProfileCurrentSubkey), 64u);
  krv::configDeleteValue("UserCredentialType", nullptr, ConfigScope::ProfileCurrentSubkey);
  ASSERT_EQ(convertProfileToSettings(0, &p), kStatusSuccess);
  EXPECT_EQ(dword("UserCredentialType", ConfigScope::ProfileCurrentSubkey), std::nullopt)
      << "the same profile applied again does not write the defaults";

  // The protocol's reference beats the content filter's; no search runs.
  events_.clear();
  const std::vector<uint8_t> filterRef{7, 7};
  krv::configSetBinary(filterRef.data(), 2, "ContentFilterProfileCertificateRef", nullptr, ConfigScope::Global);
  p.identityReference = std::vector<uint8_t>{9, 9, 9};
  ASSERT_EQ(convertProfileToSettings(0, &p), kStatusSuccess);
  EXPECT_EQ(krv::configCopyBinary("ProfileCertificateRef", nullptr, ConfigScope::ProfileSettings), p.identityReference);
  EXPECT_FALSE(events_.reportedIn(173, krv::diag::kDebugText, "Searching for certificate with summary of Device Cert"));
  p.identityReference.reset();
  ASSERT_EQ(convertProfileToSettings(0, &p), kStatusSuccess);
  EXPECT_EQ(krv::configCopyBinary("ProfileCertificateRef", nullptr, ConfigScope::ProfileSettings), filterRef);

  // No match: the reference is deleted.
  krv::configDeleteValue("ContentFilterProfileCertificateRef", nullptr, ConfigScope::Global);
  TunnelProtocolConfiguration none = profile({{"certificatesubjectsummary", PlistValue("Nobody")}});
  ASSERT_EQ(convertProfileToSettings(0, &none), kStatusSuccess);
  EXPECT_EQ(krv::configCopyBinary("ProfileCertificateRef", nullptr, ConfigScope::ProfileSettings), std::nullopt);
}

TEST_F(ProfileConversionTest, Switches) {
  TunnelProtocolConfiguration p = profile({{"blockpreconnectedtraffic", PlistValue("true")},
                                           {"debugloggingenabled", PlistValue("true")},
                                           {"neverprompt", PlistValue("true")},
                                           {"serialnumber", PlistValue("SN-1")},
                                           {"devicename", PlistValue("mac-7")}});
  ASSERT_EQ(convertProfileToSettings(0, &p), kStatusSuccess);
  EXPECT_EQ(dword("BlockPreConnectedTraffic", ConfigScope::ProfileSettings), 1u);
  EXPECT_EQ(text("SerialNumber", ConfigScope::Global), "SN-1");
  EXPECT_EQ(text("ComputerName", ConfigScope::Global), "mac-7");
  EXPECT_EQ(dword("ValidateCerts", ConfigScope::ProfileSettings), 1u);
  TunnelProtocolConfiguration bare = profile();
  ASSERT_EQ(convertProfileToSettings(0, &bare), kStatusSuccess);
  EXPECT_EQ(dword("BlockPreConnectedTraffic", ConfigScope::ProfileSettings), 0u);
  EXPECT_EQ(text("SerialNumber", ConfigScope::Global), std::nullopt);
  EXPECT_EQ(text("ComputerName", ConfigScope::Global), "mac-7") << "an absent device name writes nothing";
}

TEST_F(ProfileConversionTest, SameServerAddressNeverReadsPastTheStoredText) {
  struct Case {
    const char* stored;
    size_t storedBytes;
    const char* text;
    size_t length;
    bool same;
  } cases[] = {{"vpn.example.com", 15, "vpn.example.com", 15, true},
               {"vpn.example.com", 15, "vpn.example.com:1", 17, false},
               {"vpn.example.com:1", 17, "vpn.example.com", 15, false},
               {"vpn\0example", 11, "vpn", 3, true},
               {"", 0, "", 0, true}};
  for (const Case& c : cases) {
    SecureString stored;
    stored.assign(c.stored, c.storedBytes);
    EXPECT_EQ(sameServerAddress(stored, c.text, c.length), c.same) << c.text;
  }
}

}  // namespace profile_conversion_test
