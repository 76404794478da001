// The extension's prompt bridge: the dictionary of every prompt type, the
// answers written into the pending record and handed on with their events,
// cancels, the answers given from the profile and the keychain, and refused
// answers.
#include "extension/prompts/auth_prompt_bridge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <nlohmann/json.hpp>

#include "auth/engine/prompt_bridge.h"
#include "extension/ipc/ipc_dispatch.h"
#include "system_vpn/vpn_configuration_store.h"
#include "session/extension_state/vpn_extension_info.h"
#include "session/state/connection_state.h"
#include "services/session/session_services.h"
#include "shared/shared_user_defaults.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/fake_extension_services.h"
#include "tests/fixtures/test_pki.h"
#include "tests/fixtures/test_bundle.h"
#include "config/config_store.h"
#include "config/settings_encryption.h"
#include "util/keychain/keychain_certificates.h"

namespace auth_prompt_bridge_test {

using namespace krv;
using Bytes = std::vector<uint8_t>;
using Dictionary = platform::PlistValue::Dictionary;
using nlohmann::json;

// A record of `type` with `size` bytes in all (the head included).
Bytes makeRecord(uint32_t type, size_t size, uint32_t binding = 0x4031967, uint32_t entity = 5) {
  Bytes r(size, 0);
  const AuthPromptRecord head{type, 16, binding, entity, 0, 0, static_cast<uint32_t>(size - 28)};
  std::memcpy(r.data(), &head, sizeof head);
  return r;
}
void put32(Bytes& r, size_t at, uint32_t v) { std::memcpy(r.data() + at, &v, 4); }
uint32_t get32(const Bytes& r, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, r.data() + at, 4);
  return v;
}
void putText(Bytes& r, size_t at, const std::u16string& s) { std::memcpy(r.data() + at, s.data(), s.size() * 2); }
std::u16string getText(const Bytes& r, size_t at) {
  std::u16string s;
  for (size_t i = at; i + 1 < r.size() && (r[i] || r[i + 1]); i += 2) s.push_back(char16_t(r[i] | (r[i + 1] << 8)));
  return s;
}
// A web login record: flags at 32, places at 36, texts from 68.
Bytes webRecord(uint32_t type, uint8_t flush, const std::vector<std::u16string>& places) {
  size_t total = 0;
  for (const auto& p : places) total += p.size() * 2;
  Bytes r = makeRecord(type, 68 + total);
  r[33] = flush;
  size_t at = 68;
  for (size_t i = 0; i < places.size(); ++i) {
    const size_t bytes = places[i].size() * 2;
    put32(r, 36 + 8 * i, bytes ? static_cast<uint32_t>(at) : 0);
    put32(r, 40 + 8 * i, static_cast<uint32_t>(bytes));
    putText(r, at, places[i]);
    at += bytes;
  }
  return r;
}

class PromptBridgeTest : public ::testing::Test {
 public:
  void SetUp() override {
    VpnExtensionInfo::resetForTesting();
    env_.profile->set("corp");
    ASSERT_EQ(configEnsureEncryptionKey(1, 0), kStatusSuccess);
    setAuthPromptDispatcher([this](const uint8_t* r, uint32_t n) {
      dispatched_.emplace_back(r, r + n);
      return kStatusSuccess;
    });
  }
  void TearDown() override {
    setAuthPromptDispatcher(nullptr);
    VpnExtensionInfo::resetForTesting();
  }
  Dictionary dictionaryOf(const Bytes& r) { return authPromptDictionary(r.data(), r.size()).value_or(Dictionary{}); }
  Status request(const Bytes& r) { return handleAuthPromptRequest(reinterpret_cast<const AuthPromptRecord*>(r.data())); }
  Status answer(const json& a) { return handleAuthPromptResponse(VpnExtensionInfo::getPendingAuthRequest(), a); }
  void setString(const char* name, const std::string& value, ConfigScope scope) {
    ASSERT_EQ(configSetUtf8String(value.c_str(), static_cast<uint32_t>(value.size()), name, nullptr, scope), kStatusSuccess);
  }
  void storePassword(const std::string& account, const std::string& password) {
    const platform::GenericPasswordKey key{kAppGroupIdentifier, netext::kVpnPasswordService, account};
    ASSERT_EQ(env_.keychain->addGenericPassword(key, platform::KeychainAccessibility::AfterFirstUnlock,
                                                std::span<const uint8_t>(
                                                    reinterpret_cast<const uint8_t*>(password.data()), password.size())),
              platform::kKeychainSuccess);
  }

  krv::testing::ConfigTestEnv env_;
  krv::testing::FakeExtensionServices services_;
  std::vector<Bytes> dispatched_;
};

// --- dictionaries ------------------------------------------------------------------

TEST_F(PromptBridgeTest, DictionaryOfEachPromptType) {
  struct Case {
    const char* name;
    Bytes record;
    Dictionary expected;
  };
  std::vector<Case> cases;
  {
    Bytes r = makeRecord(2, 28 + 2056);
    putText(r, 36, u"alice");
    cases.push_back({"change password, empty domain", r, {{"AuthPromptType", 2}, {"AuthName", "alice"}, {"AuthDomain", ""}}});
  }
  {
    Bytes r = makeRecord(3, 36 + 10);
    put32(r, 32, 5);
    putText(r, 36, u"Hello");
    cases.push_back({"logon notice", r, {{"AuthPromptType", 3}, {"AuthLogonNotice", "Hello"}}});
  }
  cases.push_back({"passcode", makeRecord(4, 568), {{"AuthPromptType", 4}}});
  cases.push_back({"next token", makeRecord(5, 568), {{"AuthPromptType", 5}}});
  {
    Bytes r = makeRecord(6, 568);
    r[544] = 4;
    r[545] = 0xF8;  // signed: -8
    r[546] = 1;
    r[547] = 0;
    std::memcpy(r.data() + 548, "123456", 6);
    cases.push_back({"new PIN, numeric, proposed", r,
                     {{"AuthPromptType", 6}, {"AuthNewPinMin", 4}, {"AuthNewPinMax", -8},
                      {"AuthNewPinUserSelectable", 2}, {"AuthNewPin", "123456"}}});
  }
  {
    Bytes r = makeRecord(6, 568);
    r[547] = 1;
    cases.push_back({"new PIN, alphanumeric, none proposed", r,
                     {{"AuthPromptType", 6}, {"AuthNewPinMin", 0}, {"AuthNewPinMax", 0},
                      {"AuthNewPinUserSelectable", 0}, {"AuthNewPinAlphanumeric", "true"}}});
  }
  {
    Bytes r = makeRecord(7, 28 + 1544);
    put32(r, 544, 6);
    putText(r, 548, u"Token");
    cases.push_back({"generic token", r, {{"AuthPromptType", 7}, {"AuthName", ""}, {"AuthGenericPrompt", "Token"}}});
  }
  {
    Bytes r = makeRecord(12, 2604);
    putText(r, 40, u"bob");
    r[2600] = 1;
    cases.push_back({"user name and password", r,
                     {{"AuthPromptType", 12}, {"AuthName", "bob"}, {"AuthDomain", ""},
                      {"AllowSavedPasswords", "false"}, {"AuthAllowIdentityChange", "true"}}});
  }
  {
    Bytes r = makeRecord(23, 1580);
    putText(r, 42, u"carol");
    r[41] = 1;
    cases.push_back({"user name and passcode", r,
                     {{"AuthPromptType", 23}, {"AuthName", "carol"}, {"AuthDisplayTypeChangeWarning", "true"}}});
  }
  cases.push_back({"user name only", makeRecord(30, 556), {{"AuthPromptType", 30}, {"AuthName", ""}}});
  {
    Bytes r = makeRecord(32, 36);
    cases.push_back({"biometric, not required", r,
                     {{"AuthPromptType", 32}, {"SucceedIfNotEnrolled", "true"}, {"EventID", 103}}});
    r[32] = 1;
    cases.push_back({"biometric, required", r, {{"AuthPromptType", 32}, {"EventID", 103}}});
  }
  cases.push_back({"SAML without post data", webRecord(33, 1, {u"https://sp/", u"https://idp/", u"x", u""}),
                   {{"AuthPromptType", 33}, {"AuthTargetURL", "https://idp/"}, {"AuthResponseURL", "https://sp/"},
                    {"FlushBrowser", "true"}}});
  cases.push_back({"SAML with post data", webRecord(33, 0, {u"", u"https://idp/", u"", u"a=1"}),
                   {{"AuthPromptType", 33}, {"AuthTargetURL", "https://idp/"}, {"AuthPostData", "a=1"},
                    {"FlushBrowser", "false"}}});
  cases.push_back({"OIDC always has post data", webRecord(34, 0, {u"https://cb/", u"https://op/", u"", u""}),
                   {{"AuthPromptType", 34}, {"AuthTargetURL", "https://op/"}, {"AuthResponseURL", "https://cb/"},
                    {"AuthPostData", ""}, {"FlushBrowser", "false"}}});
  cases.push_back({"certificate, none configured", makeRecord(25, 1076),
                   {{"AuthPromptType", 25}, {"AuthCertFound", "false"}}});
  {
    Bytes r = makeRecord(27, 1076);
    put32(r, 32, 0x80070001);
    cases.push_back({"device certificate retry without a text", r,
                     {{"AuthPromptType", 27}, {"AuthCertFound", "false"}, {"AuthError", "Unknown error"}}});
  }
  for (const Case& c : cases) EXPECT_EQ(dictionaryOf(c.record), c.expected) << c.name;
}

TEST_F(PromptBridgeTest, TypesWithoutADictionaryAndTruncatedRecords) {
  for (uint32_t type : {0u, 8u, 16u, 17u, 22u, 24u, 28u, 35u}) EXPECT_FALSE(authPromptDictionary(makeRecord(type, 600).data(), 600)) << type;
  // A web login place that points past the record shows nothing.
  Bytes r = webRecord(33, 0, {u"https://idp/", u"", u"", u""});
  put32(r, 40, 4000);
  EXPECT_EQ(dictionaryOf(r), (Dictionary{{"AuthPromptType", 33}, {"FlushBrowser", "false"}}));
  // A record cut short of its fields: only what lies inside is read.
  const Bytes shortOne = makeRecord(12, 60);
  EXPECT_EQ(dictionaryOf(shortOne).at("AuthName"), platform::PlistValue(""));
}

TEST_F(PromptBridgeTest, RequestStoresTheDictionaryAndNotifies) {
  Bytes r = makeRecord(30, 556);
  putText(r, 40, u"dave");
  ASSERT_EQ(request(r), kStatusSuccess);
  EXPECT_NE(VpnExtensionInfo::getPendingAuthRequest(), nullptr);
  EXPECT_EQ(VpnExtensionInfo::copyAuthPromptInfo(), (Dictionary{{"AuthPromptType", 30}, {"AuthName", "dave"}}));
  EXPECT_EQ(services_.notifications(), std::vector<std::string>{kNotificationAuthRequest});
  EXPECT_TRUE(dispatched_.empty());
}

TEST_F(PromptBridgeTest, UnknownTypesFailAndLeaveNothingPending) {
  for (uint32_t type : {0u, 8u, 35u}) {
    EXPECT_EQ(request(makeRecord(type, 40)), kPromptStatusBadType) << type;
    EXPECT_EQ(VpnExtensionInfo::getPendingAuthRequest(), nullptr);
  }
  EXPECT_TRUE(services_.notifications().empty());
}

// What a control client is told of the prompt that waits: nothing when none
// does or it was answered; its type; a refusal only for a failure status,
// with the text that explains it.
TEST_F(PromptBridgeTest, ThePendingPromptSummaryTellsTheWaitAndARefusal) {
  krv::testing::TestBundle bundle;
  bundle.writeStrings("AuthenticationErrorResource.plist", {{"11326", "Wrong password"}});
  bundle.writeStrings("PromptStrings.plist", {{"4338", "A notice text"}});
  EXPECT_FALSE(pendingPromptSummary());

  ASSERT_EQ(request(makeRecord(30, 556)), kStatusSuccess);
  std::optional<PendingPromptSummary> waiting = pendingPromptSummary();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->type, 30u);
  EXPECT_FALSE(waiting->refused);
  EXPECT_EQ(waiting->reason, "");

  Bytes refused = makeRecord(12, 2604);
  putText(refused, 40, u"alice");
  put32(refused, 32, 0x80070001);
  put32(refused, 36, 0xC000006D);
  ASSERT_EQ(request(refused), kStatusSuccess);
  waiting = pendingPromptSummary();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->type, 12u);
  EXPECT_TRUE(waiting->refused);
  EXPECT_EQ(waiting->reason, "Wrong password");

  // A notice with a text is no refusal.
  Bytes notice = makeRecord(12, 2604);
  put32(notice, 32, 0x00070030);
  ASSERT_EQ(request(notice), kStatusSuccess);
  waiting = pendingPromptSummary();
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(waiting->refused);
  EXPECT_EQ(waiting->reason, "A notice text");

  ASSERT_EQ(answer(json{{"AuthName", "alice"}, {"AuthDomain", ""}, {"AuthPassword", "x"}}), kStatusSuccess);
  EXPECT_FALSE(pendingPromptSummary());
}

// --- answers -----------------------------------------------------------------------

TEST_F(PromptBridgeTest, AnswersBecomeRecordsWithTheirEvents) {
  struct Case {
    const char* name;
    Bytes prompt;
    json answer;
    uint32_t event;
    std::vector<std::pair<size_t, std::u16string>> texts;  // expected fields of the dispatched record
  };
  const std::vector<Case> cases = {
      {"change password (NTLM)", makeRecord(1, 28 + 2056), {{"AuthPassword", "old"}, {"AuthNewPassword", "new"}}, 68,
       {{1060, u"old"}, {1572, u"new"}}},
      {"change password (EAP)", makeRecord(2, 28 + 2056), {{"AuthNewPassword", "new"}}, 85, {{1060, u""}, {1572, u"new"}}},
      {"logon notice", makeRecord(3, 40), json::object(), 31, {}},
      {"passcode", makeRecord(4, 568), {{"AuthPasscode", "123456"}}, 85, {{32, u"123456"}}},
      {"new PIN", makeRecord(6, 568), {{"AuthNewPin", "9876"}}, 85, {{32, u"9876"}}},
      {"user name and password", makeRecord(12, 2604),
       {{"AuthName", "bob"}, {"AuthDomain", "CORP"}, {"AuthPassword", "pw"}}, 46,
       {{40, u"bob"}, {552, u"CORP"}, {1064, u"pw"}}},
      {"user name and passcode", makeRecord(23, 1580), {{"AuthName", "carol"}, {"AuthPasscode", "111"}}, 45,
       {{42, u"carol"}, {554, u"111"}, {1066, u"Key fob, standard card, PINPad"}}},
      {"user name only", makeRecord(30, 556), {{"AuthName", "erin"}}, 46, {{40, u"erin"}}},
      {"biometric", makeRecord(32, 36), {{"EventID", 103}}, 103, {}},
      {"biometric failed", makeRecord(32, 36), {{"EventID", 80}}, 80, {}},
      // Any other event from the application is a failed check, never passed on.
      {"biometric, another event", makeRecord(32, 36), {{"EventID", 46}}, 80, {}},
      {"biometric, no event", makeRecord(32, 36), json::object(), 80, {}},
  };
  for (const Case& c : cases) {
    dispatched_.clear();
    ASSERT_EQ(request(c.prompt), kStatusSuccess) << c.name;
    ASSERT_EQ(answer(c.answer), kStatusSuccess) << c.name;
    ASSERT_EQ(dispatched_.size(), 1u) << c.name;
    const Bytes& d = dispatched_[0];
    EXPECT_EQ(d.size(), c.prompt.size()) << c.name;
    EXPECT_EQ(0, std::memcmp(d.data(), c.prompt.data(), 28)) << c.name << ": the head goes back unchanged";
    EXPECT_EQ(get32(d, 28), c.event) << c.name;
    for (const auto& [at, text] : c.texts) EXPECT_EQ(getText(d, at), text) << c.name << " at " << at;
    EXPECT_EQ(VpnExtensionInfo::getPendingAuthRequest(), nullptr) << c.name;
  }
}

TEST_F(PromptBridgeTest, DomainIsClearedWhenTheAnswerHasNone) {
  Bytes r = makeRecord(12, 2604);
  putText(r, 552, u"OLD");
  ASSERT_EQ(request(r), kStatusSuccess);
  ASSERT_EQ(answer({{"AuthName", "bob"}, {"AuthPassword", "pw"}, {"SavePassword", "x"}}), kStatusSuccess);
  ASSERT_EQ(dispatched_.size(), 1u);
  EXPECT_EQ(getText(dispatched_[0], 552), u"");
  EXPECT_EQ(dispatched_[0][2602], 1) << "SavePassword present means save";
}

TEST_F(PromptBridgeTest, LongAnswersAreCutAt255UnitsWithoutSplittingAPair) {
  std::string text(254, 'a');
  text += "\xF0\x9F\x98\x80";  // one code point, two units: does not fit
  ASSERT_EQ(request(makeRecord(30, 556)), kStatusSuccess);
  ASSERT_EQ(answer({{"AuthName", text}}), kStatusSuccess);
  ASSERT_EQ(dispatched_.size(), 1u);
  EXPECT_EQ(getText(dispatched_[0], 40), std::u16string(254, u'a'));
}

TEST_F(PromptBridgeTest, TextAnswersTravelInANewRecord) {
  struct Case {
    const char* name;
    Bytes prompt;
    json answer;
    size_t lengthAt, textAt;
    uint32_t event, length;
    std::u16string text;
  };
  const std::vector<Case> cases = {
      {"generic token", makeRecord(7, 28 + 1544), {{"AuthGenericToken", "42"}}, 32, 36, 85, 3, u"42"},
      {"SAML assertion", webRecord(33, 0, {u"u", u"", u"", u""}), {{"AuthSAMLAssertion", "PHNhbWw+"}}, 36, 40, 46, 18,
       u"PHNhbWw+"},
      {"SAML without an assertion", webRecord(33, 0, {u"u", u"", u"", u""}), json::object(), 36, 40, 46, 2, u""},
      {"OIDC code", webRecord(34, 0, {u"u", u"", u"", u""}), {{"AuthOIDCResponseCode", "c0de"}}, 36, 40, 46, 10, u"c0de"},
  };
  for (const Case& c : cases) {
    dispatched_.clear();
    ASSERT_EQ(request(c.prompt), kStatusSuccess) << c.name;
    ASSERT_EQ(answer(c.answer), kStatusSuccess) << c.name;
    ASSERT_EQ(dispatched_.size(), 1u) << c.name;
    const Bytes& d = dispatched_[0];
    EXPECT_EQ(0, std::memcmp(d.data(), c.prompt.data(), 24)) << c.name;
    EXPECT_EQ(get32(d, 24), d.size() - 28) << c.name;
    EXPECT_EQ(get32(d, 28), c.event) << c.name;
    EXPECT_EQ(get32(d, c.lengthAt), c.length) << c.name;
    EXPECT_EQ(d.size(), c.textAt + (c.text.size() + 1) * 2) << c.name;
    EXPECT_EQ(getText(d, c.textAt), c.text) << c.name;
  }
  // OIDC without a code hands nothing on.
  dispatched_.clear();
  ASSERT_EQ(request(webRecord(34, 0, {u"u", u"", u"", u""})), kStatusSuccess);
  EXPECT_EQ(answer(json::object()), kStatusSuccess);
  EXPECT_TRUE(dispatched_.empty());
}

TEST_F(PromptBridgeTest, CancelBecomesADisconnect) {
  const Bytes r = makeRecord(12, 2604);
  ASSERT_EQ(request(r), kStatusSuccess);
  handleAuthPromptCancel(VpnExtensionInfo::getPendingAuthRequest());
  ASSERT_EQ(dispatched_.size(), 1u);
  EXPECT_EQ(get32(dispatched_[0], 0), 24u);
  EXPECT_EQ(get32(dispatched_[0], 28), 80u);
  EXPECT_EQ(get32(dispatched_[0], 8), 0x4031967u);
  EXPECT_EQ(VpnExtensionInfo::getPendingAuthRequest(), nullptr);
}

TEST_F(PromptBridgeTest, NothingPendingOrAStaleRequestDoesNothing) {
  handleAuthPromptCancel(nullptr);
  EXPECT_EQ(handleAuthPromptResponse(nullptr, {{"AuthName", "x"}}), kStatusSuccess);
  EXPECT_TRUE(dispatched_.empty());
  // An answer meant for a request that another one replaced reaches nobody.
  ASSERT_EQ(request(makeRecord(30, 556)), kStatusSuccess);
  void* first = VpnExtensionInfo::getPendingAuthRequest();
  ASSERT_EQ(request(makeRecord(12, 2604)), kStatusSuccess);
  void* second = VpnExtensionInfo::getPendingAuthRequest();
  if (first != second) {
    EXPECT_EQ(handleAuthPromptResponse(first, {{"AuthName", "x"}}), kStatusSuccess);
    handleAuthPromptCancel(first);
    EXPECT_TRUE(dispatched_.empty());
  }
  ASSERT_EQ(answer({{"AuthName", "x"}, {"AuthPassword", "y"}}), kStatusSuccess);
  ASSERT_EQ(dispatched_.size(), 1u);
  EXPECT_EQ(get32(dispatched_[0], 0), 12u) << "the engine hears only of the second request";
}

TEST_F(PromptBridgeTest, MalformedAnswersAreRefusedAndTheRequestStays) {
  const std::vector<json> bad = {
      {{"AuthName", 7}},
      {{"AuthPassword", json::array({"a"})}},
      {{"EventID", "103"}},
      {{"EventID", -1}},
      {{"EventID", 1.5}},
      json::array({1, 2}),
      "text",
  };
  ASSERT_EQ(request(makeRecord(32, 36)), kStatusSuccess);
  for (const json& a : bad) EXPECT_EQ(answer(a), kStatusInvalidArg) << a.dump();
  EXPECT_TRUE(dispatched_.empty());
  EXPECT_NE(VpnExtensionInfo::getPendingAuthRequest(), nullptr);
  EXPECT_EQ(answer({{"EventID", 80}}), kStatusSuccess);
  ASSERT_EQ(dispatched_.size(), 1u);
  EXPECT_EQ(get32(dispatched_[0], 28), 80u);
}

TEST_F(PromptBridgeTest, TheDispatcherHooksReachTheBridge) {
  IpcDispatchHooks hooks;
  installAuthPromptHooks(hooks);
  ipcSetDispatchHooks(hooks);
  ASSERT_EQ(request(makeRecord(30, 556)), kStatusSuccess);
  ipcRunCommand({{"MessageType", 2}, {"AuthAction", "AuthActionAnswer"}, {"AuthName", "frank"}}, nullptr);
  ASSERT_EQ(dispatched_.size(), 1u);
  EXPECT_EQ(getText(dispatched_[0], 40), u"frank");
  ASSERT_EQ(request(makeRecord(30, 556)), kStatusSuccess);
  ipcRunCommand({{"MessageType", 2}, {"AuthAction", "AuthActionCancel"}}, nullptr);
  ASSERT_EQ(dispatched_.size(), 2u);
  EXPECT_EQ(get32(dispatched_[1], 0), 24u);
  ipcSetDispatchHooks({});
}

// --- answers from the configuration ---------------------------------------------------

TEST_F(PromptBridgeTest, StoredCredentialsFromTheProfileAndTheKeychain) {
  struct Case {
    const char* name;
    std::function<void(PromptBridgeTest&)> setUp;
    uint32_t event;
    std::u16string user, domain, password;
  };
  const std::vector<Case> cases = {
      {"profile user, keychain password",
       [](PromptBridgeTest& t) {
         t.setString("ProfileUser", "alice", ConfigScope::ProfileSettings);
         t.setString("ProfileDomain", "CORP", ConfigScope::ProfileSettings);
         const std::string ref = "corp";
         ASSERT_EQ(configSetBinary(ref.data(), 4, "ProfilePasswordRef", nullptr, ConfigScope::ProfileSettings),
                   kStatusSuccess);
         t.storePassword("corp", "s3cret");
       },
       46, u"alice", u"CORP", u"s3cret"},
      {"the profile's user wins over the app config's",
       [](PromptBridgeTest& t) {
         t.setString("ProfileUser", "alice", ConfigScope::ProfileSettings);
         t.setString("UserKey", "mallory", ConfigScope::Global);
         ASSERT_EQ(configSetEncryptedUtf8("pw", 2, "PasswordKey", nullptr, ConfigScope::Global, kProtectSetting),
                   kStatusSuccess);
       },
       46, u"alice", u"", u"pw"},
      {"default-user sentinel: no user and no look-up of the others",
       [](PromptBridgeTest& t) {
         t.setString("ProfileUser", "__DEFAULT_TESSARU_USER__", ConfigScope::ProfileSettings);
         t.setString("UserKey", "mallory", ConfigScope::Global);
         ASSERT_EQ(configSetEncryptedUtf8("pw", 2, "PasswordKey", nullptr, ConfigScope::Global, kProtectSetting),
                   kStatusSuccess);
       },
       47, u"", u"", u"pw"},
      {"keychain failure falls back to the stored setting",
       [](PromptBridgeTest& t) {
         t.setString("UserKey", "bob", ConfigScope::ProfileSettings);
         ASSERT_EQ(configSetBinary("gone", 4, "ProfilePasswordRef", nullptr, ConfigScope::ProfileSettings),
                   kStatusSuccess);
         ASSERT_EQ(configSetEncryptedUtf8("vendor", 6, "PasswordKey", nullptr, ConfigScope::ProfileSettings,
                                          kProtectSetting),
                   kStatusSuccess);
       },
       46, u"bob", u"", u"vendor"},
      {"keychain failure and nothing else: no credentials",
       [](PromptBridgeTest& t) {
         t.setString("UserKey", "bob", ConfigScope::Global);
         ASSERT_EQ(configSetBinary("gone", 4, "ProfilePasswordRef", nullptr, ConfigScope::ProfileSettings),
                   kStatusSuccess);
       },
       47, u"bob", u"", u""},
      {"nothing configured", [](PromptBridgeTest&) {}, 47, u"", u"", u""},
  };
  for (const Case& c : cases) {
    dispatched_.clear();
    for (const char* name : {"ProfileUser", "UserKey", "ProfileDomain", "ProfilePasswordRef", "PasswordKey"})
      for (ConfigScope s : {ConfigScope::Global, ConfigScope::ProfileSettings}) configDeleteValue(name, nullptr, s);
    c.setUp(*this);
    ASSERT_EQ(request(makeRecord(16, 2604)), kStatusSuccess) << c.name;
    ASSERT_EQ(dispatched_.size(), 1u) << c.name;
    const Bytes& d = dispatched_[0];
    EXPECT_EQ(get32(d, 28), c.event) << c.name;
    EXPECT_EQ(getText(d, 40), c.user) << c.name;
    EXPECT_EQ(getText(d, 552), c.domain) << c.name;
    EXPECT_EQ(getText(d, 1064), c.password) << c.name;
    EXPECT_EQ(VpnExtensionInfo::getPendingAuthRequest(), nullptr) << c.name;
  }
  EXPECT_TRUE(services_.notifications().empty()) << "the application is never asked";
}

TEST_F(PromptBridgeTest, CertificateAnswers) {
  // Without a configured certificate.
  const std::vector<std::pair<uint32_t, uint32_t>> none = {{22, 47}, {28, 47}, {25, 90}, {27, 90}};
  for (const auto& [type, event] : none) {
    dispatched_.clear();
    ASSERT_EQ(request(makeRecord(type, 1076)), kStatusSuccess) << type;
    if (type == 25 || type == 27) {
      ASSERT_EQ(answer({{"AuthAction", "AuthActionAnswer"}}), kStatusSuccess);
    }
    ASSERT_EQ(dispatched_.size(), 1u) << type;
    EXPECT_EQ(get32(dispatched_[0], 28), event) << type;
  }
  // A reference whose identity is gone: the engine's event word stays.
  ASSERT_EQ(configSetBinary("KRVR", 4, "ProfileCertificateRef", nullptr, ConfigScope::ProfileSettings), kStatusSuccess);
  dispatched_.clear();
  Bytes r = makeRecord(22, 1076);
  put32(r, 28, 47);
  ASSERT_EQ(request(r), kStatusSuccess);
  ASSERT_EQ(dispatched_.size(), 1u);
  EXPECT_EQ(get32(dispatched_[0], 28), 47u);
  // A readable identity: its host name and the placeholder reference.
  const krv::testing::TestCert& client = krv::testing::testPki().client;
  const KeychainIdentity identity = client.identity();
  if (keychainAddIdentity(&identity, nullptr) != kStatusSuccess) GTEST_SKIP() << "no shared access group here";
  auto refs = keychainCopyIdentityRefs(nullptr);
  ASSERT_TRUE(refs && !refs->empty());
  ASSERT_EQ(configSetBinary(refs->front().data(), static_cast<uint32_t>(refs->front().size()), "ProfileCertificateRef",
                            nullptr, ConfigScope::ProfileSettings),
            kStatusSuccess);
  const auto host = certCopyHostName(&client.der);
  ASSERT_TRUE(host);
  for (uint32_t type : {22u, 25u}) {
    dispatched_.clear();
    ASSERT_EQ(request(makeRecord(type, 1076)), kStatusSuccess);
    if (type == 25) {
      const Dictionary d = VpnExtensionInfo::copyAuthPromptInfo();
      EXPECT_EQ(d.at("AuthCertFound"), platform::PlistValue("true"));
      EXPECT_EQ(d.at("AuthName"), platform::PlistValue(*host));
      EXPECT_TRUE(d.count("AuthCertSummary"));
      ASSERT_EQ(answer(json::object()), kStatusSuccess);
    }
    ASSERT_EQ(dispatched_.size(), 1u) << type;
    EXPECT_EQ(get32(dispatched_[0], 28), 46u) << type;
    EXPECT_EQ(getText(dispatched_[0], 40), std::u16string(host->begin(), host->end())) << type;
    const std::string url = certPlaceholderUrl();
    EXPECT_EQ(getText(dispatched_[0], 552), std::u16string(url.begin(), url.end())) << type;
  }
}

}  // namespace auth_prompt_bridge_test

namespace auth_prompt_bridge_test {

TEST_F(PromptBridgeTest, SessionCoreDeliversPromptsToTheBridge) {
  clientSetAuthPromptHandler(authPromptReceived);
  Bytes r = makeRecord(30, 556);
  putText(r, 40, u"gina");
  EXPECT_EQ(clientNotifyFor(nullptr, kNotifyAuthPrompt, static_cast<uint32_t>(r.size()), r.data()), kStatusSuccess);
  EXPECT_EQ(VpnExtensionInfo::copyAuthPromptInfo(), (Dictionary{{"AuthPromptType", 30}, {"AuthName", "gina"}}));
  // A record whose data length runs past what was delivered is refused whole.
  VpnExtensionInfo::resetForTesting();
  EXPECT_EQ(clientNotifyFor(nullptr, kNotifyAuthPrompt, 300, r.data()), kStatusInvalidArg);
  EXPECT_EQ(clientNotifyFor(nullptr, kNotifyAuthPrompt, 20, r.data()), kStatusInvalidArg);
  EXPECT_EQ(VpnExtensionInfo::getPendingAuthRequest(), nullptr);
  clientSetAuthPromptHandler(nullptr);
  EXPECT_EQ(clientNotifyFor(nullptr, kNotifyAuthPrompt, static_cast<uint32_t>(r.size()), r.data()), kStatusSuccess);
  EXPECT_EQ(VpnExtensionInfo::getPendingAuthRequest(), nullptr) << "no bridge installed: nothing happens";
}

}  // namespace auth_prompt_bridge_test
