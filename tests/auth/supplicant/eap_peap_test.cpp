// EAP-PEAP: its PRF+ and Crypto-Binding TLV against an HMAC-SHA1 chain
// written here on OpenSSL, and the method's entries driven directly against
// the scripted server, whose tunnelled requests each case scripts: version
// choice, the header rules, TLVs, crypto binding and the keys.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "auth/supplicant/eap_tls_common.h"
#include "auth/supplicant/wpa_shim.h"
#include "tests/auth/supplicant/eap_tls_pki.h"

namespace eap_peap_test {

using eap_tls_pki::Bytes;
using eap_tls_pki::rsaPki;
using eap_tls_pki::serverConfig;
using krv::testing::EapTlsServer;

Bytes hmacSha1(const Bytes& key, const Bytes& data) {
  unsigned char out[20];
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &length);
  return Bytes(out, out + length);
}

// PRF+ as the two PEAP versions chain it, written out block by block.
Bytes referencePrf(int version, const Bytes& key, const std::string& label, const Bytes& seed, size_t length) {
  Bytes out, previous;
  for (uint8_t i = 1; out.size() < length; ++i) {
    Bytes input = previous;
    input.insert(input.end(), label.begin(), label.end());
    input.insert(input.end(), seed.begin(), seed.end());
    if (version == 0) {
      input.insert(input.end(), {i, 0, 0});
    } else {
      input.insert(input.end(), {static_cast<uint8_t>(length & 0xFF), i});
    }
    previous = hmacSha1(key, input);
    out.insert(out.end(), previous.begin(), previous.end());
  }
  out.resize(length);
  return out;
}

TEST(PeapKeys, PrfPlusMatchesAnIndependentChain) {
  const Bytes key(40, 0x0B);
  const Bytes seed = {1, 2, 3, 4, 5};
  for (int version : {0, 1}) {
    for (size_t length : {size_t{20}, size_t{60}, size_t{128}}) {
      SCOPED_TRACE(std::to_string(version) + "/" + std::to_string(length));
      Bytes out(length);
      ASSERT_EQ(peap_prfplus(version, key.data(), key.size(), "Inner Methods Compound Keys", seed.data(), seed.size(),
                             out.data(), length),
                0);
      EXPECT_EQ(out, referencePrf(version, key, "Inner Methods Compound Keys", seed, length));
    }
  }
  // The versions differ.
  Bytes v0(60), v1(60);
  peap_prfplus(0, key.data(), key.size(), "x", seed.data(), seed.size(), v0.data(), 60);
  peap_prfplus(1, key.data(), key.size(), "x", seed.data(), seed.size(), v1.data(), 60);
  EXPECT_NE(v0, v1);
}

TEST(PeapKeys, CryptoBindingTlvGolden) {
  uint8_t cmk[20], nonce[32];
  for (int i = 0; i < 20; ++i) cmk[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 32; ++i) nonce[i] = static_cast<uint8_t>(0xA0 + i);
  uint8_t tlv[60];
  ASSERT_EQ(peap_crypto_binding_tlv(0, cmk, nonce, tlv), 0);
  Bytes expected = {0x00, 0x0C, 0x00, 0x38, 0x00, 0x00, 0x00, 0x01};
  expected.insert(expected.end(), nonce, nonce + 32);
  Bytes macInput = expected;
  macInput.insert(macInput.end(), 20, 0);
  macInput.push_back(25);
  const Bytes mac = hmacSha1(Bytes(cmk, cmk + 20), macInput);
  expected.insert(expected.end(), mac.begin(), mac.end());
  EXPECT_EQ(Bytes(tlv, tlv + 60), expected);
}

// A TLV request: full EAP header, type 33.
Bytes tlvRequest(uint8_t id, const Bytes& tlvs) {
  const size_t n = 5 + tlvs.size();
  Bytes p = {1, id, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 33};
  p.insert(p.end(), tlvs.begin(), tlvs.end());
  return p;
}
const Bytes kResultSuccess = {0x80, 0x03, 0x00, 0x02, 0x00, 0x01};
// An inner GTC request (no key of its own): version 0 drops the inner
// header, version 1 keeps it. The client answers with the password, which
// completes the inner authentication.
Bytes gtcRequest(uint8_t version, uint8_t id) {
  if (version == 0) return {6, 'P', 'I', 'N', '?'};
  return {1, id, 0, 9, 6, 'P', 'I', 'N', '?'};
}

class PeapDirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shimResetForTests();
    ASSERT_EQ(eap_peer_tls_register(), 0);
    ASSERT_EQ(eap_peer_mschapv2_register(), 0);
    ASSERT_EQ(eap_peer_peap_register(), 0);
    ASSERT_EQ(gtc_method_register(), 0);
    method = eap_method_get(0, 25);
    context.tls = tls_init(nullptr);
    context.config.identity = "alice";
    context.config.password = "S3cret!";
  }
  void TearDown() override {
    if (state) method->deinit(&context, state);
    state = nullptr;
    tls_deinit(context.tls);
    context = ShimContext{};
    stopped = false;
    last.clear();
    shimResetForTests();
    EXPECT_EQ(tls_engine_users(), 0);
    EXPECT_EQ(shimKeyCount(), 0u);
  }
  // Runs to the server's end or until the client stops answering.
  void converse(EapTlsServer& server) {
    state = method->init(&context);
    ASSERT_NE(state, nullptr);
    Bytes request = server.start();
    for (int turn = 0; turn < 40 && !request.empty() && request[0] == 1; ++turn) {
      wpabuf* in = wpabuf_create_copy(request.data(), request.size());
      wpabuf* out = method->process(&context, state, &context.outcome, in);
      wpabuf_release(in);
      if (!out) {
        stopped = true;
        return;
      }
      last = Bytes(wpabuf_head(out), wpabuf_head(out) + wpabuf_len(out));
      wpabuf_release(out);
      request = server.respond(last);
    }
  }
  Bytes key() {
    size_t length = 0;
    uint8_t* p = method->getKey(&context, state, &length);
    Bytes out = p ? Bytes(p, p + length) : Bytes{};
    std::free(p);
    return out;
  }
  static krv::testing::EapTlsServerConfig peapServer(uint8_t version) {
    auto c = serverConfig();
    c.eapType = 25;
    c.peapVersion = version;
    c.clientCas.clear();
    c.commitmentMessage = false;
    return c;
  }

  krv::testing::ConfigTestEnv config;
  eap_tls_pki::TlsKeychainEnv keychain{config};
  ShimContext context;
  const eap_method_entry* method = nullptr;
  void* state = nullptr;
  bool stopped = false;
  Bytes last;
};

TEST_F(PeapDirectTest, ForcedVersionMismatchSendsNothing) {
  context.config.phase1 = "peapver=1";
  EapTlsServer server(peapServer(0));
  converse(server);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(server.clientMessages().empty());
  EXPECT_EQ(context.outcome.methodState, kMethodStateDone);
  EXPECT_EQ(context.outcome.decision, kDecisionFail);
}

TEST_F(PeapDirectTest, DefaultsOfferVersionOneAndIgnoreTheServersBinding) {
  auto c = peapServer(1);
  Bytes binding = {0x00, 0x0C, 0x00, 0x38, 0, 1, 1, 0};
  binding.resize(60, 0x5A);
  Bytes tlvs = kResultSuccess;
  tlvs.insert(tlvs.end(), binding.begin(), binding.end());
  c.innerRequests = {{1, 40, 0, 5, 1}, gtcRequest(1, 41), tlvRequest(42, tlvs)};
  EapTlsServer server(c);
  converse(server);
  ASSERT_TRUE(server.succeeded()) << server.error();
  ASSERT_EQ(server.innerResponses().size(), 3u);
  // Version 1 keeps the inner headers: the Identity, the GTC answer, then a
  // 6-byte Result.
  EXPECT_EQ(server.innerResponses()[0], (Bytes{2, 40, 0, 10, 1, 'a', 'l', 'i', 'c', 'e'}));
  EXPECT_EQ(server.innerResponses()[1], (Bytes{2, 41, 0, 12, 6, 'S', '3', 'c', 'r', 'e', 't', '!'}));
  EXPECT_EQ(server.innerResponses()[2], (Bytes{2, 42, 0, 11, 33, 0x80, 0x03, 0x00, 0x02, 0x00, 0x01}));
  EXPECT_EQ(context.outcome.decision, kDecisionUncondSucc);
  const Bytes tls = server.exportKey("client EAP encryption", {}, false, 64);
  EXPECT_EQ(key(), tls);
}

TEST_F(PeapDirectTest, CryptoBindingModes) {
  struct Case {
    const char* name;
    const char* phase1;
    int tamper;  // 0 valid, 1 MAC, 2 version, 3 subtype, 4 no TLV
    bool answered;
    uint8_t resultStatus;
    bool bindingInAnswer;
  };
  for (const Case& k : {Case{"optional, valid", "crypto_binding=1", 0, true, 1, true},
                        Case{"required, valid", "crypto_binding=2", 0, true, 1, true},
                        Case{"bad MAC", "crypto_binding=1", 1, true, 2, false},
                        Case{"wrong version", "crypto_binding=1", 2, true, 2, false},
                        Case{"wrong subtype", "crypto_binding=2", 3, true, 2, false},
                        Case{"required, missing", "crypto_binding=2", 4, false, 0, false}}) {
    SCOPED_TRACE(k.name);
    context.config.phase1 = k.phase1;
    auto c = peapServer(0);
    EapTlsServer* serverPtr = nullptr;
    Bytes cmk;
    c.innerRequestMaker = [&](size_t i) -> Bytes {
      if (i == 0) return gtcRequest(0, 8);
      if (i > 1) return {};
      // The server's side of the keys: TK from the exporter, an inner
      // method without a key (ISK 0).
      const Bytes tk = serverPtr->exportKey("client EAP encryption", {}, false, 128);
      const Bytes imck = referencePrf(0, Bytes(tk.begin(), tk.begin() + 40), "Inner Methods Compound Keys",
                                      Bytes(32, 0), 60);
      cmk.assign(imck.begin() + 40, imck.end());
      Bytes tlv = {0x00, 0x0C, 0x00, 0x38, 0, static_cast<uint8_t>(k.tamper == 2 ? 1 : 0), 0,
                   static_cast<uint8_t>(k.tamper == 3 ? 1 : 0)};
      for (int b = 0; b < 32; ++b) tlv.push_back(static_cast<uint8_t>(b * 3));
      Bytes macInput = tlv;
      macInput.insert(macInput.end(), 20, 0);
      macInput.push_back(25);
      Bytes mac = hmacSha1(cmk, macInput);
      if (k.tamper == 1) mac[0] ^= 1;
      tlv.insert(tlv.end(), mac.begin(), mac.end());
      Bytes tlvs = kResultSuccess;
      if (k.tamper != 4) tlvs.insert(tlvs.end(), tlv.begin(), tlv.end());
      return tlvRequest(9, tlvs);
    };
    EapTlsServer server(c);
    serverPtr = &server;
    krv::testing::EventCapture captured;
    converse(server);
    // No CMK byte in any event.
    for (const auto& e : captured.events())
      EXPECT_TRUE(cmk.empty() || std::search(e.record.begin(), e.record.end(), cmk.begin(), cmk.begin() + 8) ==
                                     e.record.end())
          << e.describe();
    if (!k.answered) {
      EXPECT_TRUE(stopped);
      EXPECT_EQ(server.innerResponses().size(), 1u);  // the GTC answer only
      EXPECT_EQ(context.outcome.decision, kDecisionFail);
    } else {
      ASSERT_EQ(server.innerResponses().size(), 2u);
      const Bytes& r = server.innerResponses()[1];
      ASSERT_EQ(r.size(), 5u + (k.bindingInAnswer ? 66 : 6));
      EXPECT_EQ(r[10], k.resultStatus);
      if (k.bindingInAnswer) {
        // Our TLV: subtype response, the server's nonce, a MAC made with the same CMK.
        Bytes ours(r.begin() + 11, r.end());
        EXPECT_EQ(ours[7], 1);
        Bytes macInput(ours.begin(), ours.begin() + 40);
        macInput.insert(macInput.end(), 20, 0);
        macInput.push_back(25);
        EXPECT_EQ(Bytes(ours.begin() + 40, ours.end()), hmacSha1(cmk, macInput));
        // With crypto binding the MSK is the CSK.
        const Bytes tk = server.exportKey("client EAP encryption", {}, false, 128);
        const Bytes imck = referencePrf(0, Bytes(tk.begin(), tk.begin() + 40), "Inner Methods Compound Keys",
                                        Bytes(32, 0), 60);
        const Bytes csk = referencePrf(0, Bytes(imck.begin(), imck.begin() + 40), "Session Key Generating Function",
                                       Bytes{0}, 128);
        EXPECT_EQ(key(), Bytes(csk.begin(), csk.begin() + 64));
        size_t length = 0;
        EXPECT_EQ(method->getEmsk(&context, state, &length), nullptr);  // no EMSK with binding
      }
    }
    TearDown();
    SetUp();
  }
}

TEST_F(PeapDirectTest, TunnelledRequestsTable) {
  struct Case {
    const char* name;
    uint8_t version;
    const char* phase1;
    Bytes inner;
    bool answered;
    Bytes expected;  // the decrypted answer when answered
    uint32_t methodState;
    uint32_t decision;
    bool gtcFirst = false;  // an inner GTC authentication comes first
  };
  const Bytes nak = {2, 7, 0, 15, 33, 0x80, 0x04, 0x00, 0x06, 0, 0, 0, 0, 0x00, 0x07};
  for (const Case& k :
       {Case{"inner Failure", 1, "", {4, 7, 0, 4}, true, {4, 7, 0, 4}, kMethodStateDone, kDecisionFail},
        // The NAK keeps the conversation going.
        Case{"unsupported mandatory TLV", 0, "", tlvRequest(7, {0x80, 0x07, 0x00, 0x00}), true, nak,
             kMethodStateMayCont, kDecisionFail},
        Case{"expanded type of length 11", 1, "", {1, 7, 0, 11, 254, 0, 0, 0, 0, 0, 0}, false, {}, kMethodStateDone,
             kDecisionFail},
        Case{"TLV underrun", 0, "", tlvRequest(7, {0x80, 0x03, 0x00, 0x08, 0, 1}), false, {}, kMethodStateDone,
             kDecisionFail},
        // A TLV declaring 1 to 4 bytes more than it holds.
        Case{"TLV one byte short", 0, "", tlvRequest(7, {0x80, 0x03, 0x00, 0x03, 0, 1}), false, {}, kMethodStateDone,
             kDecisionFail, true},
        Case{"TLV four bytes short", 0, "", tlvRequest(7, {0x80, 0x03, 0x00, 0x06, 0, 1}), false, {},
             kMethodStateDone, kDecisionFail, true},
        Case{"two trailing bytes", 0, "", tlvRequest(7, {0x80, 0x03, 0x00, 0x02, 0, 1, 0, 0}), false, {},
             kMethodStateDone, kDecisionFail},
        Case{"outer success 1: tunnelled Success", 1, "peap_outer_success=1", {3, 7, 0, 4}, true, {3, 7, 0, 4},
             kMethodStateDone, kDecisionUncondSucc, true},
        Case{"outer success 0: nothing sent", 1, "peap_outer_success=0", {3, 7, 0, 4}, false, {}, kMethodStateDone,
             kDecisionUncondSucc, true}}) {
    SCOPED_TRACE(k.name);
    context.config.phase1 = k.phase1;
    auto c = peapServer(k.version);
    c.innerRequests = {k.inner};
    if (k.gtcFirst) c.innerRequests.insert(c.innerRequests.begin(), gtcRequest(k.version, 6));
    EapTlsServer server(c);
    converse(server);
    const size_t before = k.gtcFirst ? 1 : 0;
    if (k.answered) {
      ASSERT_EQ(server.innerResponses().size(), before + 1);
      EXPECT_EQ(server.innerResponses().back(), k.expected);
    } else {
      EXPECT_TRUE(stopped);
      EXPECT_EQ(server.innerResponses().size(), before);
    }
    EXPECT_EQ(context.outcome.methodState, k.methodState);
    EXPECT_EQ(context.outcome.decision, k.decision);
    TearDown();
    SetUp();
  }
}

// The server declares success before any inner authentication: with the
// Result TLV (after no inner request, or after the Identity only) or, in
// version 1, with a tunnelled EAP-Success. Even to a client that checks no
// chain (validation off: any server's certificate passes) that is a failure
// and no key is exported; an inner GTC first makes the same Success count.
TEST_F(PeapDirectTest, SuccessBeforeTheInnerAuthenticationFailsWithoutAKey) {
  struct Case {
    const char* name;
    uint8_t version;
    std::vector<Bytes> inner;
    bool answered;
    bool succeeded;
  };
  const Bytes resultFailure = {2, 9, 0, 11, 33, 0x80, 0x03, 0x00, 0x02, 0x00, 0x02};
  for (const Case& k : {Case{"Result TLV alone", 0, {tlvRequest(9, kResultSuccess)}, true, false},
                        Case{"Identity, then the Result TLV", 1, {{1, 8, 0, 5, 1}, tlvRequest(9, kResultSuccess)},
                             true, false},
                        Case{"tunnelled Success alone", 1, {{3, 9, 0, 4}}, false, false},
                        Case{"GTC, then the Result TLV", 0, {gtcRequest(0, 8), tlvRequest(9, kResultSuccess)}, true,
                             true}}) {
    SCOPED_TRACE(k.name);
    eap_tls_pki::TlsKeychainEnv::setValidate(false);
    context.config.phase1 = "peap_outer_success=1";
    auto c = peapServer(k.version);
    c.innerRequests = k.inner;
    EapTlsServer server(c);
    converse(server);
    EXPECT_EQ(context.outcome.methodState, kMethodStateDone);
    const size_t answers = k.inner.size() - 1 + (k.answered ? 1 : 0);
    ASSERT_EQ(server.innerResponses().size(), answers);
    if (k.succeeded) {
      EXPECT_EQ(context.outcome.decision, kDecisionUncondSucc);
      EXPECT_TRUE(method->isKeyAvailable(&context, state));
      EXPECT_EQ(key(), server.exportKey("client EAP encryption", {}, false, 64));
    } else {
      EXPECT_EQ(context.outcome.decision, kDecisionFail);
      if (k.answered && k.version == 0) {
        EXPECT_EQ(server.innerResponses().back(), resultFailure);
      }
      EXPECT_FALSE(method->isKeyAvailable(&context, state));
      EXPECT_TRUE(key().empty()) << "no MSK";
      size_t length = 0;
      EXPECT_EQ(method->getEmsk(&context, state, &length), nullptr);
      EXPECT_EQ(method->getSessionId(&context, state, &length), nullptr);
    }
    TearDown();
    SetUp();
  }
}

// The server asks to renegotiate inside the tunnel (TLS 1.2 HelloRequest):
// the client refuses with a no_renegotiation alert and never sends a second
// ClientHello, so no second chain can be taken on the first one's verdict.
// (The alert, written while the request is decrypted, does not reach the
// server; its next record then fails there and the conversation ends.)
TEST_F(PeapDirectTest, ARenegotiationRequestIsRefused) {
  eap_tls_pki::DebugLines log;
  auto c = peapServer(0);
  c.innerRequests = {gtcRequest(0, 2), tlvRequest(3, kResultSuccess)};
  c.renegotiateBefore = 1;
  EapTlsServer server(c);
  converse(server);
  EXPECT_EQ(log.count("(handshake/hello request)"), 1u) << "the server asked";
  EXPECT_EQ(log.count("TX ver=0x303 content_type=22 (handshake/client hello)") +
                log.count("TX ver=0x301 content_type=22 (handshake/client hello)"),
            1u)
      << "one handshake";
  EXPECT_TRUE(log.has("SSL3 alert: write (local SSL3 detected an error):warning:no renegotiation"));
  EXPECT_EQ(server.clientHellos(), 1u);
  EXPECT_TRUE(server.failed()) << server.error();
}

TEST_F(PeapDirectTest, OuterSuccessTwoAnswersWithAnAck) {
  auto c = peapServer(1);
  c.innerRequests = {gtcRequest(1, 6), {3, 7, 0, 4}};
  EapTlsServer server(c);
  converse(server);
  ASSERT_TRUE(server.succeeded());
  EXPECT_EQ(last.size(), 6u);
  EXPECT_EQ(last[5], 1);  // an ACK carrying the version
  EXPECT_EQ(server.innerResponses().size(), 1u);  // the GTC answer only
  EXPECT_EQ(context.outcome.decision, kDecisionUncondSucc);
}

TEST_F(PeapDirectTest, VersionZeroHeaders) {
  eap_tls_pki::DebugLines log;
  auto c = peapServer(0);
  // A 5-byte Identity carries its own header; a GTC request does not.
  c.innerRequests = {{1, 77, 0, 5, 1}, {6, 'T', 'o', 'k', 'e', 'n', '?'}};
  EapTlsServer server(c);
  context.config.phase2 = "auth=GTC";
  converse(server);
  ASSERT_EQ(server.innerResponses().size(), 2u);
  EXPECT_TRUE(log.has("received Phase 2: code=1 identifier=77 length=5"));
  // Answers lose their header under version 0.
  EXPECT_EQ(server.innerResponses()[0], (Bytes{1, 'a', 'l', 'i', 'c', 'e'}));
  Bytes gtc = {6};
  for (char ch : std::string("S3cret!")) gtc.push_back(static_cast<uint8_t>(ch));
  EXPECT_EQ(server.innerResponses()[1], gtc);
}

TEST_F(PeapDirectTest, MschapV2InsideThenResult) {
  auto c = peapServer(0);
  Bytes challenge = {26, 1, 9, 0, 27, 16};
  for (int i = 0; i < 16; ++i) challenge.push_back(static_cast<uint8_t>(i));
  for (char ch : std::string("radius")) challenge.push_back(static_cast<uint8_t>(ch));
  c.innerRequests = {{1, 1, 0, 5, 1}, challenge};
  EapTlsServer server(c);
  converse(server);
  ASSERT_EQ(server.innerResponses().size(), 2u);
  const Bytes& response = server.innerResponses()[1];
  ASSERT_EQ(response.size(), 1u + 54 + 5);
  EXPECT_EQ(response[0], 26);
  EXPECT_EQ(response[1], 2);  // op Response
}

TEST_F(PeapDirectTest, NoInnerAnswerToAnUncheckedServer) {
  eap_tls_pki::TlsKeychainEnv::setHost(u"other.example.com");
  auto c = peapServer(0);
  c.innerRequests = {{1, 1, 0, 5, 1}};
  EapTlsServer server(c);
  converse(server);
  EXPECT_TRUE(server.innerResponses().empty());
  EXPECT_EQ(context.outcome.decision, kDecisionFail);
}


// Re-authentication on a resumed session: with no inner EAP the CMK is the
// TLS keys' bytes 40-59; with an inner method (GTC, no key of its own) it
// comes from the IMCK. The server's Crypto-Binding TLV is made with the CMK
// it expects, so only the right derivation validates (status 1 and our TLV).
TEST_F(PeapDirectTest, ReauthenticationOnAResumedSession) {
  for (const bool innerEap : {false, true}) {
    SCOPED_TRACE(innerEap ? "with inner EAP" : "no inner EAP");
    context.config.phase1 = "crypto_binding=1";
    context.config.phase2 = "auth=GTC";
    auto c = peapServer(0);
    c.noTickets = false;
    c.innerRequests = {gtcRequest(0, 2), tlvRequest(3, kResultSuccess)};
    EapTlsServer server(c);
    converse(server);
    ASSERT_TRUE(server.succeeded()) << server.error();
    ASSERT_TRUE(method->hasReauthData(&context, state));
    method->deinitForReauth(&context, state);
    state = method->initForReauth(&context, state);
    ASSERT_NE(state, nullptr);
    Bytes cmk;
    server.restart([&](size_t i) -> Bytes {
      if (innerEap && i == 0) return {6, 'P', 'I', 'N', '?'};
      if (i != (innerEap ? 1u : 0u)) return {};
      const Bytes tk = server.exportKey("client EAP encryption", {}, false, 128);
      if (innerEap) {
        const Bytes imck = referencePrf(0, Bytes(tk.begin(), tk.begin() + 40), "Inner Methods Compound Keys",
                                        Bytes(32, 0), 60);
        cmk.assign(imck.begin() + 40, imck.end());
      } else {
        cmk.assign(tk.begin() + 40, tk.begin() + 60);
      }
      Bytes tlv = {0x00, 0x0C, 0x00, 0x38, 0, 0, 0, 0};
      tlv.insert(tlv.end(), 32, 0x42);
      Bytes macInput = tlv;
      macInput.insert(macInput.end(), 20, 0);
      macInput.push_back(25);
      const Bytes mac = hmacSha1(cmk, macInput);
      tlv.insert(tlv.end(), mac.begin(), mac.end());
      Bytes tlvs = kResultSuccess;
      tlvs.insert(tlvs.end(), tlv.begin(), tlv.end());
      return tlvRequest(9, tlvs);
    });
    Bytes request = server.start();
    for (int turn = 0; turn < 40 && !request.empty() && request[0] == 1; ++turn) {
      wpabuf* in = wpabuf_create_copy(request.data(), request.size());
      wpabuf* out = method->process(&context, state, &context.outcome, in);
      wpabuf_release(in);
      ASSERT_NE(out, nullptr);
      const Bytes response(wpabuf_head(out), wpabuf_head(out) + wpabuf_len(out));
      wpabuf_release(out);
      request = server.respond(response);
    }
    ASSERT_TRUE(server.succeeded()) << server.error();
    EXPECT_TRUE(server.resumed());
    const Bytes& answer = server.innerResponses().back();
    ASSERT_EQ(answer.size(), 5u + 66);
    EXPECT_EQ(answer[10], 1);  // Result: success
    TearDown();
    SetUp();
  }
}


TEST_F(PeapDirectTest, KeyLabelsByProtocolAndOption) {
  struct Case {
    const char* name;
    const char* phase1;
    int tlsVersion;
    std::string label;
    Bytes context;
    bool useContext;
  };
  for (const Case& k : {Case{"TLS 1.2", "", 0x0303, "client EAP encryption", {}, false},
                        Case{"TLS 1.2, new label", "peaplabel=1", 0x0303, "client PEAP encryption", {}, false},
                        Case{"TLS 1.3", "tls_disable_tlsv1_3=0", 0x0304, "EXPORTER_EAP_TLS_Key_Material", {25},
                             true}}) {
    SCOPED_TRACE(k.name);
    context.config.phase1 = k.phase1;
    auto c = peapServer(0);
    c.minVersion = c.maxVersion = k.tlsVersion;
    c.innerRequests = {gtcRequest(0, 2), tlvRequest(3, kResultSuccess)};
    EapTlsServer server(c);
    converse(server);
    ASSERT_TRUE(server.succeeded()) << server.error();
    // 128 bytes are exported (a TLS 1.3 export depends on its length); the MSK is the first half.
    const Bytes keys = server.exportKey(k.label, k.context, k.useContext, 128);
    EXPECT_EQ(key(), Bytes(keys.begin(), keys.begin() + 64));
    TearDown();
    SetUp();
  }
}


// EAP-TLS inside PEAPv1: a second scripted server runs the inner TLS
// conversation; the inner client's flight leaves in fragments of 920 bytes.
TEST_F(PeapDirectTest, EapTlsInsideTheTunnel) {
  keychain.useIdentity(rsaPki().client);
  context.config.cert2.privateKey = "cert://profile";
  context.config.phase2 = "auth=TLS";
  auto innerConfig = serverConfig();
  EapTlsServer inner(innerConfig);
  auto c = peapServer(1);
  EapTlsServer* outer = nullptr;
  bool resultSent = false;
  c.innerRequestMaker = [&](size_t i) -> Bytes {
    if (i == 0) return inner.start();
    if (resultSent) return {};
    const Bytes next = inner.respond(outer->innerResponses().back());
    if (next.empty() || next[0] != 1) {
      resultSent = true;
      return tlvRequest(50, {0x80, 0x03, 0x00, 0x02, 0x00, static_cast<uint8_t>(inner.succeeded() ? 1 : 2)});
    }
    return next;
  };
  EapTlsServer server(c);
  outer = &server;
  converse(server);
  ASSERT_TRUE(inner.succeeded()) << inner.error();
  EXPECT_TRUE(inner.clientCertificateSeen());
  ASSERT_TRUE(server.succeeded()) << server.error();
  bool fragment920 = false;
  for (const Bytes& r : server.innerResponses())
    fragment920 = fragment920 || (r.size() == 5 + 1 + 4 + 920 && r[4] == 13 && r[5] == 0xC0);
  EXPECT_TRUE(fragment920);
  EXPECT_EQ(context.outcome.decision, kDecisionUncondSucc);
  EXPECT_EQ(shimKeyCount(), 1u);  // the inner method's platform key, until deinit
}


// An inner MSCHAPv2 Failure (691): with R=1 the method ends at once with
// 0x80130002 and nothing leaves; with R=0 the failure is acknowledged.
TEST_F(PeapDirectTest, InnerMschapV2FailureByRetryFlag) {
  for (const bool retry : {true, false}) {
    SCOPED_TRACE(retry ? "R=1" : "R=0");
    auto c = peapServer(0);
    Bytes challenge = {26, 1, 9, 0, 27, 16};
    for (int i = 0; i < 16; ++i) challenge.push_back(static_cast<uint8_t>(i));
    for (char ch : std::string("radius")) challenge.push_back(static_cast<uint8_t>(ch));
    const std::string text = std::string("E=691 R=") + (retry ? "1" : "0") +
                             " C=00112233445566778899AABBCCDDEEFF V=3 M=Authentication failed";
    Bytes failure = {26, 4, 9, 0, static_cast<uint8_t>(4 + text.size())};
    failure.insert(failure.end(), text.begin(), text.end());
    c.innerRequests = {{1, 1, 0, 5, 1}, challenge, failure};
    EapTlsServer server(c);
    converse(server);
    if (retry) {
      EXPECT_EQ(server.innerResponses().size(), 2u);  // Identity and the challenge's response only
      EXPECT_TRUE(context.fatal);
      EXPECT_EQ(context.lastStatus, kStatusEapMethodFailed);
    } else {
      ASSERT_EQ(server.innerResponses().size(), 3u);
      EXPECT_EQ(server.innerResponses()[2], (Bytes{26, 4}));
    }
    TearDown();
    SetUp();
  }
}


// EAP-TLS inside the tunnel needs the inner platform key: without it the
// session ends with 0x8013000B and no inner answer leaves.
TEST_F(PeapDirectTest, InnerEapTlsWithoutAnInnerKeyIsFatal) {
  context.config.phase2 = "auth=TLS";
  auto c = peapServer(1);
  c.innerRequests = {{1, 1, 0, 5, 1}, {1, 2, 0, 6, 13, 0x20}};
  EapTlsServer server(c);
  converse(server);
  EXPECT_EQ(server.innerResponses().size(), 1u);  // the Identity only
  EXPECT_TRUE(context.fatal);
  EXPECT_EQ(context.lastStatus, kStatusEapNoCertificate);
  EXPECT_EQ(context.outcome.decision, kDecisionFail);
}

}  // namespace eap_peap_test
