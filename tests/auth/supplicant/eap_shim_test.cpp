// The supplicant module with EAP-MSCHAPv2 and EAP-GTC behind the real EAP
// layer and peer, against a server scripted in the test: the requests go in
// as the gateway would send them, the responses, prompts and the session's
// result come back as the binding's events. The server's side of MS-CHAPv2
// is computed in the test (the functions are pinned by the published
// answers in eap_crypto_test).
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "auth/supplicant/eap_crypto.h"
#include "auth/supplicant/eap_layer.h"
#include "auth/supplicant/eap_null_method.h"
#include "auth/supplicant/eap_peer.h"
#include "auth/supplicant/wpa_shim.h"
#include "services/auth/auth_services.h"
#include "auth/engine/eap_r3_service.h"
#include "testing/gateway/auth/eap/gateway_eap.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/event_capture.h"
#include "config/config_store.h"
#include "tests/auth/supplicant/eap_shim_fixture.h"

namespace eap_shim_test {

using namespace eap_shim_fixture;

// The server's Success carries its authenticator response ("S="): the right
// one is acknowledged and the key handed over; a wrong one (a server that
// does not know the password) fails the method at once, with no answer and
// no key.
TEST_F(EapShimTest, MschapV2ChallengeSuccessAndTheKey) {
  for (const bool rightServer : {false, true}) {
    SCOPED_TRACE(rightServer ? "right S=" : "wrong S=");
    if (rightServer) {
      TearDown();
      SetUp();
    }
    krv::testing::EventCapture captured;
    const Bytes r = toChallengeResponse();
    ASSERT_EQ(r.size(), 5u + 54 + 9);
    EXPECT_EQ(r[4], 26);
    const uint8_t* d = r.data() + 5;
    EXPECT_EQ(d[0], 2);
    EXPECT_EQ(d[1], 7);
    EXPECT_EQ(d[2] << 8 | d[3], 54 + 9);
    EXPECT_EQ(d[4], 49);
    EXPECT_EQ(std::string(d + 54, d + 63), "CORP\\jane");
    // The server's check: the NT-Response of "jane" (the domain dropped).
    const uint8_t* peer = d + 5;
    uint8_t nt[24], auth[20], master[16];
    const std::string password = "S3cret!";
    ASSERT_EQ(GenerateNTResponse(kAuthChallenge, peer, u8("jane"), 4, u8(password), password.size(), nt), 0);
    EXPECT_EQ(0, std::memcmp(d + 5 + 16 + 8, nt, 24));
    ASSERT_EQ(GenerateAuthenticatorResponse(u8(password), password.size(), peer, kAuthChallenge, u8("jane"), 4, nt,
                                            auth),
              0);
    if (!rightServer) auth[19] ^= 0x01;
    std::string s = "S=";
    char hex[3];
    for (uint8_t b : auth) std::snprintf(hex, sizeof hex, "%02X", b), s += hex;
    s += " M=Welcome";
    const auto successPosted = send(eapRequest(3, 26, msData(3, 7, text(s))));
    if (!rightServer) {
      EXPECT_TRUE(responseOf(successPosted).empty()) << "no answer to a server that does not know the password";
      EXPECT_EQ(find(successPosted, 75), nullptr);
      EXPECT_EQ(find(send({3, 4, 0, 4}), 75), nullptr) << "no key after the outer Success either";
      continue;
    }
    const Bytes ack = responseOf(successPosted);
    EXPECT_EQ(ack, (Bytes{2, 3, 0, 6, 26, 3}));
    const auto done = send({3, 4, 0, 4});
    const auto* accepted = find(done, 75);
    ASSERT_NE(accepted, nullptr);
    uint32_t keyLength = 0;
    std::memcpy(&keyLength, accepted->payload.data() + 4, 4);
    ASSERT_EQ(keyLength, 32u);
    // MSK = the client's send start key || its receive start key.
    uint8_t hash[16], hashHash[16], send16[16], receive16[16];
    NtPasswordHash(u8(password), password.size(), hash);
    HashNtPasswordHash(hash, hashHash);
    GetMasterKey(hashHash, nt, master);
    GetAsymmetricStartKey(master, send16, 16, true, false);
    GetAsymmetricStartKey(master, receive16, 16, false, false);
    EXPECT_EQ(0, std::memcmp(accepted->payload.data() + 8, send16, 16));
    EXPECT_EQ(0, std::memcmp(accepted->payload.data() + 24, receive16, 16));
    // No password or key byte in any event.
    for (const auto& e : captured.events()) {
      const auto& rec = e.record;
      EXPECT_EQ(std::search(rec.begin(), rec.end(), password.begin(), password.end()), rec.end()) << e.describe();
      EXPECT_EQ(std::search(rec.begin(), rec.end(), send16, send16 + 8), rec.end()) << e.describe();
    }
  }
}

TEST_F(EapShimTest, FailureMessagesByRetryAndConfiguration) {
  struct Case {
    const char* name;
    const char* phase2;
    std::string message;
    Bytes response;  // empty: none
  };
  const std::string c = " C=000102030405060708090A0B0C0D0E0F V=3 M=no";
  const Case cases[] = {
      {"691 with retry: no answer", "", "E=691 R=1" + c, {}},
      {"691 without retry: failure answered", "", "E=691 R=0" + c, {2, 3, 0, 6, 26, 4}},
      {"691 with retry disabled locally", "mschapv2_retry=0", "E=691 R=1" + c, {2, 3, 0, 6, 26, 4}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::u16string phase2(k.phase2, k.phase2 + std::strlen(k.phase2));
    ASSERT_EQ(krv::configSetWideString(phase2.data(), phase2.size(), "WPA_EAP_phase2", nullptr,
                                       krv::ConfigScope::Global),
              kStatusSuccess);
    toChallengeResponse();
    const auto posted = send(eapRequest(3, 26, msData(4, 7, text(k.message))));
    EXPECT_EQ(responseOf(posted), k.response);
    // The method is done and failed either way: the session ends with 0x80130002.
    const auto* rejected = find(posted, 74);
    ASSERT_NE(rejected, nullptr);
    uint32_t status = 0;
    std::memcpy(&status, rejected->payload.data() + 8, 4);
    EXPECT_EQ(status, 0x80130002u);
    TearDown();
    SetUp();
  }
}

int fixedPadding(uint8_t* buffer, size_t length) {
  std::memset(buffer, 0x5A, length);
  return 0;
}

TEST_F(EapShimTest, ExpiredPasswordPromptsThenSendsTheChangeResponse) {
  ms_funcs_set_random_source(fixedPadding);
  toChallengeResponse();
  const std::string failure = "E=648 R=0 C=00112233445566778899AABBCCDDEEFF V=3 M=expired";
  const auto posted = send(eapRequest(3, 26, msData(4, 9, text(failure))));
  EXPECT_TRUE(responseOf(posted).empty());
  const auto* prompt = find(posted, 84);
  ASSERT_NE(prompt, nullptr);
  Bytes record = prompt->payload;
  ASSERT_EQ(record.size(), 28u + 2056);
  uint32_t type = 0, dataLength = 0;
  std::memcpy(&type, record.data(), 4);
  std::memcpy(&dataLength, record.data() + 24, 4);
  EXPECT_EQ(type, 2u);
  EXPECT_EQ(dataLength, 2056u);
  EXPECT_EQ(record[36], 'j');   // the user name from the session
  EXPECT_EQ(record[548], 'C');  // the domain
  // The user answers with the old and the new password.
  const std::u16string oldPw = u"S3cret!", newPw = u"N3w!pass";
  std::memcpy(record.data() + 1060, oldPw.c_str(), 2 * oldPw.size());
  std::memcpy(record.data() + 1572, newPw.c_str(), 2 * newPw.size());
  const Bytes change = responseOf(answer(record));
  ASSERT_EQ(change.size(), 5u + 586);
  const uint8_t* d = change.data() + 5;
  EXPECT_EQ(d[0], 7);
  EXPECT_EQ(d[1], 10);  // the failure's identifier plus 1
  EXPECT_EQ(d[2] << 8 | d[3], 586);
  // The password block decrypts with the old password's hash to the new one.
  uint8_t oldHash[16];
  NtPasswordHash(u8("S3cret!"), 7, oldHash);
  Bytes block(d + 4, d + 4 + 516);
  rc4_skip(oldHash, 16, 0, block.data(), block.size());
  EXPECT_EQ(block[512] | block[513] << 8, 16);
  EXPECT_EQ(0, std::memcmp(block.data() + 512 - 16, newPw.data(), 16));
  EXPECT_EQ(block[0], 0x5A);
  // The NT-Response is over the failure's challenge with the new password.
  const uint8_t changeChallenge[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                       0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  uint8_t nt[24];
  GenerateNTResponse(changeChallenge, d + 4 + 516 + 16, u8("jane"), 4, u8("N3w!pass"), 8, nt);
  EXPECT_EQ(0, std::memcmp(d + 4 + 516 + 16 + 16 + 8, nt, 24));
  EXPECT_EQ(d[584], 0);
  EXPECT_EQ(d[585], 0);
  ms_funcs_set_random_source(nullptr);
}

TEST_F(EapShimTest, SuccessBeforeAnyChallengeFails) {
  responseOf(send(eapRequest(1, 1, {})));
  const std::string s = "S=407A5589115FD0D6209F510FE9C04566932CDA56";
  // The first request of type 26 opens the method; a Success op is refused.
  const auto posted = send(eapRequest(2, 26, msData(3, 1, text(s))));
  EXPECT_TRUE(responseOf(posted).empty());
  const auto done = send({3, 3, 0, 4});
  EXPECT_EQ(find(done, 75), nullptr);
}

TEST_F(EapShimTest, GtcPromptsWithTheChallengeAndAnswersWithTheToken) {
  setTypes(u"6");
  responseOf(send(eapRequest(1, 1, {})));
  for (const std::string& challenge : {std::string("Passcode:"), std::string()}) {
    SCOPED_TRACE(challenge);
    const auto posted = send(eapRequest(2, 6, text(challenge)));
    EXPECT_TRUE(responseOf(posted).empty());
    const auto* prompt = find(posted, 84);
    ASSERT_NE(prompt, nullptr);
    Bytes record = prompt->payload;
    ASSERT_EQ(record.size(), 28u + 1544);
    uint32_t units = 0;
    std::memcpy(&units, record.data() + 544, 4);
    const std::string shown = challenge.empty() ? "Enter token" : challenge;
    EXPECT_EQ(units, shown.size() + 1);
    for (size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(record[548 + 2 * i], shown[i]);
    const std::u16string token = u"123456";
    std::memcpy(record.data() + 36, token.c_str(), 2 * token.size());
    const Bytes r = responseOf(answer(record));
    EXPECT_EQ(r, (Bytes{2, 2, 0, 11, 6, '1', '2', '3', '4', '5', '6'}));
    TearDown();
    SetUp();
    setTypes(u"6");
    responseOf(send(eapRequest(1, 1, {})));
  }
}

TEST_F(EapShimTest, GtcAnswerWithANegativeResultEndsTheMethod) {
  setTypes(u"6");
  responseOf(send(eapRequest(1, 1, {})));
  const auto posted = send(eapRequest(2, 6, text("Passcode:")));
  const auto* prompt = find(posted, 84);
  ASSERT_NE(prompt, nullptr);
  Bytes record = prompt->payload;
  const int32_t cancelled = static_cast<int32_t>(0x800704C7u);
  std::memcpy(record.data() + 16, &cancelled, 4);
  auto done = answer(record);
  EXPECT_TRUE(responseOf(done).empty());
  if (!find(done, 74)) done = send({4, 3, 0, 4});
  const auto* rejected = find(done, 74);
  ASSERT_NE(rejected, nullptr);
  uint32_t status = 0;
  std::memcpy(&status, rejected->payload.data() + 8, 4);
  EXPECT_EQ(status, 0x800704C7u);
}

}  // namespace eap_shim_test

namespace eap_shim_test {

// The module's entries on cases of its edge list: statuses, progress and key
// answers as the peer reads them, and the context list emptied at close.
TEST_F(EapShimTest, EntryPointEdgeCases) {
  const EapMethodDescriptor* shim = shimDescriptor();
  auto open = [&](uint32_t type, void** context) {
    return shim->open(77, EapMethodId{type, 0, 0}, "alice", 1, context);
  };
  void* context = nullptr;
  // No registered method of the type: the peer answers with a Nak.
  EXPECT_EQ(open(21, &context), kStatusEapNoMethod);
  // EAP-TLS without any private key never opens a TLS connection.
  EXPECT_EQ(open(13, &context), kStatusEapNoCertificate);
  EXPECT_EQ(open(99, &context), kStatusEapNoMethod);
  EXPECT_EQ(shimContextCount(), 0u);
  // An unknown context.
  void* unknown = reinterpret_cast<void*>(uintptr_t{0xDEAD});
  const Bytes request = msChallenge(1, 1);
  EXPECT_EQ(shim->process(unknown, request.data()), kStatusEapUnknownSession);
  EXPECT_EQ(shim->progress(unknown), kEapProgressFailed);
  uint32_t status = 0;
  shim->lastStatus(unknown, &status);
  EXPECT_EQ(status, 0x80130002u);
  ASSERT_EQ(open(6, &context), kStatusSuccess);
  EXPECT_EQ(shimContextCount(), 1u);
  EXPECT_STREQ(shim->getMethodName(context), "GTC");
  // Before a decision the method runs; a request of another type, a
  // Notification the method does not allow: refused.
  EXPECT_EQ(shim->progress(context), kEapProgressFailed);  // nothing decided: decision fail
  EXPECT_EQ(shim->process(context, request.data()), kStatusEapNoMethod);
  const Bytes notification = eapRequest(3, 2, text("hello"));
  EXPECT_EQ(shim->process(context, notification.data()), kStatusEapDropped);
  // Key material before success.
  EapKeyMaterial* keys = reinterpret_cast<EapKeyMaterial*>(uintptr_t{1});
  EXPECT_EQ(shim->getKeyMaterial(context, &keys), kStatusEapMethodFailed);
  EXPECT_EQ(keys, nullptr);
  // A short request is ignored.
  const Bytes shortRequest = {1, 4, 0, 4};
  EXPECT_EQ(shim->process(context, shortRequest.data()), 0);
  shim->close(context);
  EXPECT_EQ(shimContextCount(), 0u);
  EXPECT_EQ(shim->process(context, request.data()), kStatusEapUnknownSession);
}

// A user-name-only session record (format 32) cannot give MSCHAPv2 its
// password: the session ends with 0x8013000C, which the user machine turns
// into a credential-type switch.
TEST_F(EapShimTest, MschapV2WithAUserNameOnlySessionNeedsAnotherCredential) {
  binding.userCredentialType = 32;
  gPassword = u"";
  const Bytes identity = responseOf(send(eapRequest(1, 1, {})));
  ASSERT_FALSE(identity.empty());
  const auto posted = send(msChallenge(2, 7));
  EXPECT_TRUE(responseOf(posted).empty());
  const Posted* rejected = find(posted, 74);
  ASSERT_NE(rejected, nullptr);
  uint32_t value = 0;
  std::memcpy(&value, rejected->payload.data() + 8, 4);
  EXPECT_EQ(value, 0x8013000Cu);
}

}  // namespace eap_shim_test

namespace eap_shim_test {

// EAP-MSCHAPv2's process on its own (the registry's record, a context with
// identity and password): requests it ignores, and the identifier of a
// challenge answered after a recorded error.
class MschapMethodTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (!eap_method_get(0, 26)) eap_peer_mschapv2_register();
    method = eap_method_get(0, 26);
    ASSERT_NE(method, nullptr);
    context.method = method;
    context.config.identity = "CORP\\alice";
    context.config.password = "S3cret!";
    state = method->init(&context);
  }
  void TearDown() override {
    method->deinit(&context, state);
    shimResetForTests();  // the module registers its methods again at its next open
    EngineTest::TearDown();
  }
  // The response (empty: none) and the outcome.
  Bytes run(const Bytes& request) {
    wpabuf* in = wpabuf_create_copy(request.data(), request.size());
    outcome = MethodOutcome{};
    wpabuf* out = method->process(&context, state, &outcome, in);
    wpabuf_release(in);
    Bytes r = out ? Bytes(wpabuf_head(out), wpabuf_head(out) + wpabuf_len(out)) : Bytes{};
    wpabuf_wipe_release(out);
    return r;
  }
  const eap_method_entry* method = nullptr;
  ShimContext context;
  void* state = nullptr;
  MethodOutcome outcome{};
};

TEST_F(MschapMethodTest, IgnoredRequests) {
  struct Case {
    const char* name;
    Bytes request;
  };
  Bytes wrongMsLength = msChallenge(2, 7);
  wrongMsLength[5 + 3] = static_cast<uint8_t>(wrongMsLength[5 + 3] + 1);
  Bytes shortValue = msChallenge(2, 7);
  shortValue[5 + 4] = 8;  // value size other than 16
  const Case cases[] = {
      {"four bytes of type data", eapRequest(2, 26, {1, 7, 0, 4})},
      {"MS-Length differs", wrongMsLength},
      {"value size 8", shortValue},
      {"unknown op", eapRequest(2, 26, msData(9, 7, {1, 2, 3}))},
      {"another type", eapRequest(2, 6, msData(1, 7, {}))},
  };
  for (const Case& k : cases) {
    EXPECT_TRUE(run(k.request).empty()) << k.name;
    EXPECT_EQ(outcome.ignore, 1) << k.name;
  }
}

TEST_F(MschapMethodTest, ChallengeAfterAnErrorCarriesTheNextIdentifier) {
  const Bytes first = run(msChallenge(2, 7));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[5 + 1], 7);
  EXPECT_EQ(outcome.methodState, kMethodStateMayCont);
  // A failure without retry: answered with the failure op, the error kept.
  EXPECT_EQ(run(eapRequest(3, 26, msData(4, 7, text("E=691 R=0 C=000102030405060708090A0B0C0D0E0F V=3 M=x")))),
            (Bytes{2, 3, 0, 6, 26, 4}));
  EXPECT_EQ(outcome.methodState, kMethodStateDone);
  const Bytes again = run(msChallenge(4, 8));
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again[5 + 1], 9);
}

}  // namespace eap_shim_test

namespace eap_shim_test {

// The token prompt's challenge text: cut at 511 units and a terminator, and
// invalid UTF-8 shown as U+FFFD.
TEST_F(EapShimTest, TokenPromptTextIsBoundedAndInvalidUtf8IsReplaced) {
  setTypes(u"6");
  struct Case {
    const char* name;
    Bytes challenge;
    uint32_t units;
    std::u16string start;
  };
  const Case cases[] = {
      {"600 characters", Bytes(600, 'x'), 512, u"xxxx"},
      {"invalid bytes", {'a', 0xFF, 'b', 0xC3}, 5, u"a\uFFFDb\uFFFD"},
      {"a 4-byte character", {0xF0, 0x9F, 0x98, 0x80}, 3, u"\U0001F600"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    responseOf(send(eapRequest(1, 1, {})));
    const auto posted = send(eapRequest(2, 6, k.challenge));
    const Posted* prompt = find(posted, 84);
    ASSERT_NE(prompt, nullptr);
    const Bytes& record = prompt->payload;
    ASSERT_EQ(record.size(), 28u + 1544);
    uint32_t units = 0;
    std::memcpy(&units, record.data() + 544, 4);
    EXPECT_EQ(units, k.units);
    std::u16string shown;
    for (size_t i = 0; i + 1 < k.units; ++i)
      shown.push_back(static_cast<char16_t>(record[548 + 2 * i] | record[549 + 2 * i] << 8));
    EXPECT_EQ(shown.substr(0, k.start.size()), k.start);
    EXPECT_EQ(record[548 + 2 * (k.units - 1)], 0);  // the terminator
    TearDown();
    SetUp();
    setTypes(u"6");
  }
}

}  // namespace eap_shim_test

namespace eap_shim_test {

int gFakeTunnelState = 0;
void* fakeTunnelInit(ShimContext*) { return &gFakeTunnelState; }
void fakeTunnelDeinit(ShimContext*, void*) {}
wpabuf* fakeTunnelProcess(ShimContext*, void*, MethodOutcome*, const wpabuf*) { return nullptr; }

// Stand-ins for the TLS-based methods (their own issues register the real
// ones): enough to open a context of type 13 or 25.
void registerTunnelStandIns() {
  for (auto [type, name] : {std::pair<uint32_t, const char*>{13, "TLS"}, {25, "PEAP"}}) {
    if (eap_method_get(0, type)) continue;
    eap_method_entry* e = eap_method_alloc(1, 0, type, name);
    e->init = fakeTunnelInit;
    e->deinit = fakeTunnelDeinit;
    e->process = fakeTunnelProcess;
    eap_method_register(e);
  }
  if (!eap_method_get(0x137, 5)) {
    eap_method_entry* vendor = eap_method_alloc(1, 0x137, 5, "VENDOR");
    vendor->init = fakeTunnelInit;
    vendor->deinit = fakeTunnelDeinit;
    vendor->process = fakeTunnelProcess;
    eap_method_register(vendor);
  }
}

// The inner private key at open: the session's password stands in when
// "WPA_EAP_private_key2" is empty; plain text refuses EAP-TLS and is dropped
// for the others; a platform key reference is kept.
TEST_F(EapShimTest, InnerPrivateKeyAtOpen) {
  struct Case {
    const char* name;
    uint32_t type;
    uint32_t credentialType;
    const char16_t* key2;
    Status status;
    std::string outerKey, innerKey;
  };
  const Case cases[] = {
      {"TLS with a plain password", 13, 1, u"", kStatusEapNoCertificate, "", ""},
      {"TLS without any value", 13, 32, u"", 0, "", ""},
      {"TLS with a platform reference", 13, 1, u"cert://corp-user", 0, "cert://corp-user", "cert://corp-user"},
      {"PEAP with a plain password", 25, 1, u"", 0, "", ""},
      {"PEAP with a platform reference", 25, 1, u"hash://00ff", 0, "", "hash://00ff"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    binding.userCredentialType = k.credentialType;
    if (k.credentialType == 32) gPassword = u"";
    const std::u16string key2(k.key2);
    ASSERT_EQ(krv::configSetWideString(key2.data(), key2.size(), "WPA_EAP_private_key2", nullptr,
                                       krv::ConfigScope::Global),
              kStatusSuccess);
    responseOf(send(eapRequest(1, 1, {})));  // opens the session
    registerTunnelStandIns();
    void* context = nullptr;
    EXPECT_EQ(shimDescriptor()->open(binding.sessionHandle, EapMethodId{k.type, 0, 0}, "alice", 1, &context),
              k.status);
    if (k.status == 0) {
      ASSERT_NE(context, nullptr);
      EXPECT_EQ(shimContextCount(), 1u);
      shimDescriptor()->close(context);
    }
    EXPECT_EQ(shimContextCount(), 0u);
    TearDown();
    SetUp();
  }
}

TEST_F(EapShimTest, PhaseTwoChoices) {
  responseOf(send(eapRequest(1, 1, {})));
  void* context = nullptr;
  ASSERT_EQ(shimDescriptor()->open(binding.sessionHandle, EapMethodId{6, 0, 0}, "alice", 1, &context), 0);
  registerTunnelStandIns();
  auto types = [](const std::vector<ShimPhase2Type>& list) {
    std::vector<uint32_t> out;
    for (const auto& t : list) out.push_back(t.type);
    return out;
  };
  // Registered: TLS, MSCHAPv2, GTC (the module), PEAP and a vendor method.
  ShimContext user, device;
  user.kind = 1;
  device.kind = 2;
  EXPECT_EQ(types(shimAllowedPhase2Types(nullptr)), (std::vector<uint32_t>{13, 26, 6}));
  EXPECT_EQ(types(shimAllowedPhase2Types(&user)), (std::vector<uint32_t>{13, 26, 6}));
  EXPECT_EQ(types(shimAllowedPhase2Types(&device)), (std::vector<uint32_t>{13}));
  ASSERT_EQ(krv::configSetDword(0, "AllowCertAuth", nullptr, krv::ConfigScope::Global), kStatusSuccess);
  EXPECT_EQ(types(shimAllowedPhase2Types(&user)), (std::vector<uint32_t>{26, 6}));
  EXPECT_EQ(types(shimAllowedPhase2Types(&device)), (std::vector<uint32_t>{13}));
  EXPECT_EQ(types(shimAllowedPhase2Types(nullptr)), (std::vector<uint32_t>{13, 26, 6}));
  // EAP-TLS inside a tunnel needs the inner key.
  shimCheckPhase2Method(&user, 0, 13);
  EXPECT_TRUE(user.fatal);
  EXPECT_EQ(user.lastStatus, kStatusEapNoCertificate);
  device.config.cert2.privateKey = "cert://device";
  shimCheckPhase2Method(&device, 0, 13);
  EXPECT_FALSE(device.fatal);
  user.config.identity = "CORP\\alice";
  wpabuf* identity = shimBuildIdentityResponse(&user, 4);
  ASSERT_NE(identity, nullptr);
  EXPECT_EQ(Bytes(wpabuf_head(identity), wpabuf_head(identity) + wpabuf_len(identity)),
            (Bytes{2, 4, 0, 15, 1, 'C', 'O', 'R', 'P', '\\', 'a', 'l', 'i', 'c', 'e'}));
  wpabuf_release(identity);
  uint32_t vendor = 9;
  EXPECT_EQ(shimPhase2TypeByName("GTC", &vendor), 6u);
  EXPECT_EQ(vendor, 0u);
  EXPECT_EQ(shimPhase2TypeByName("PEAP", &vendor), 0u);
  EXPECT_EQ(shimPhase2TypeByName("VENDOR", &vendor), 0u);
  EXPECT_EQ(shimPhase2TypeByName("NONE", &vendor), 0u);
  shimDescriptor()->close(context);
}

}  // namespace eap_shim_test

namespace eap_shim_test {

// A method that closes its own context while the module runs it, as a host
// could from a callback made during the entry (a prompt, a response sent).
// Its first run may instead ask for a token, so the close happens in the
// rerun that the user's answer starts.
struct Closer {
  void* handle = nullptr;    // closed by the method's run
  bool askForToken = false;  // the next run asks for a token and does not close
  int deinits = 0;
  int deinitsRightAfterClose = -1;
};
Closer gCloser;

void* closerInit(ShimContext*) { return &gCloser; }
void closerDeinit(ShimContext*, void*) { ++gCloser.deinits; }
wpabuf* closerProcess(ShimContext* context, void*, MethodOutcome* outcome, const wpabuf* request) {
  outcome->methodState = kMethodStateMayCont;
  outcome->decision = kDecisionCondSucc;
  if (gCloser.askForToken) {
    gCloser.askForToken = false;
    shimSetTokenChallenge(context, "Passcode:", 9);
    return nullptr;
  }
  shimDescriptor()->close(gCloser.handle);
  gCloser.deinitsRightAfterClose = gCloser.deinits;
  const uint8_t answer[] = {'o', 'k'};
  return shimBuildResponse(99, wpabuf_head(request)[1], answer, sizeof answer);
}

// A close made during a running entry leaves the context to that entry: it
// goes away, once, when the entry returns, and the handle is unknown from
// then on.
TEST_F(EapShimTest, CloseDuringARunningEntry) {
  struct Case {
    const char* name;
    bool throughUserInput;  // closed in the rerun of the token answer, else in process
  };
  const Case cases[] = {
      {"process", false},
      {"set user input", true},
  };
  const EapMethodDescriptor* shim = shimDescriptor();
  const Bytes request = eapRequest(2, 99, text("go"));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (!eap_method_get(0, 99)) {
      eap_method_entry* e = eap_method_alloc(1, 0, 99, "CLOSER");
      e->init = closerInit;
      e->deinit = closerDeinit;
      e->process = closerProcess;
      ASSERT_EQ(eap_method_register(e), 0);
    }
    void* context = nullptr;
    ASSERT_EQ(shim->open(77, EapMethodId{99, 0, 0}, "alice", 1, &context), kStatusSuccess);
    gCloser = Closer{context, k.throughUserInput};
    if (k.throughUserInput) {
      // The first run waits for the token; the answer reruns the request.
      EXPECT_EQ(shim->process(context, request.data()), 0);
      ASSERT_EQ(shimContextCount(), 1u);
      Bytes record(28 + kShimTokenDataLength, 0);
      const uint32_t type = kShimPromptToken, dataLength = kShimTokenDataLength;
      std::memcpy(record.data(), &type, 4);
      std::memcpy(record.data() + 24, &dataLength, 4);
      const std::u16string token = u"123456";
      std::memcpy(record.data() + 36, token.c_str(), 2 * token.size());
      shim->setUserInput(context, record.data());
    } else {
      EXPECT_EQ(shim->process(context, request.data()), kStatusSuccess);  // the response was handed on
    }
    run();
    // Not freed under the running entry; freed once when it returned.
    EXPECT_EQ(gCloser.deinitsRightAfterClose, 0);
    EXPECT_EQ(gCloser.deinits, 1);
    EXPECT_EQ(shimContextCount(), 0u);
    // The handle is gone for every later entry.
    EXPECT_EQ(shim->process(context, request.data()), kStatusEapUnknownSession);
    EXPECT_EQ(shim->progress(context), kEapProgressFailed);
    EXPECT_EQ(shim->getMethodName(context), nullptr);
    shim->close(context);
    EXPECT_EQ(gCloser.deinits, 1);
    TearDown();
    SetUp();
  }
}

}  // namespace eap_shim_test
