// NTLMv2 logons while "toss-crypto" runs on its own threads: the test
// thread is the "auth" loop and logs three bindings on against the test
// gateway's NTLM conversation and key exchange (the CHALLENGE and the
// AUTHENTICATE travel in frames, the key exchange is signed with the user's
// NTLM session signatures), while tunnel threads post the data frames of the
// bindings already bound. The frames are sealed and opened by the pool's
// threads with the sessions the key exchanges installed; each completes
// once, and the gateway, holding the keys it derived, opens what the client
// sealed and the client opens what the gateway sealed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "auth/engine/ntlm_machine.h"
#include "security/session/cipher_suites.h"
#include "core/worker_pools.h"
#include "testing/gateway/auth/gateway_ntlm_conversation.h"
#include "testing/gateway/crypto/gateway_crypto.h"
#include "tests/auth/engine/frame_test_support.h"
#include "tests/auth/engine/gateway_frames.h"
#include "tests/auth/engine/user_method_fixture.h"

namespace ntlm_crypto_pool_concurrency_test {

using namespace user_method_fixture;
using auth_engine_fixture::FrameRecord;
using frame_test_support::Block;
using krv::gateway::GatewayNtlmConversation;
using krv::gateway::GwNtlmVerdict;

constexpr int kFramesEach = 120;
constexpr uint32_t kPayload = 96;
const uint8_t kAad[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// One data frame each way, kept alive until the tunnel saw it complete.
struct DataFrames {
  FrameRecord txRecord, rxRecord;
  int txFrame = 0;
  uint32_t checksum = 0;
  uint32_t sequence = 0;
  std::unique_ptr<Block> out;  // the client seals it
  std::unique_ptr<Block> in;   // the gateway sealed it
};

// One binding's logon and its gateway side.
struct Logon {
  uint32_t id = 0;
  std::unique_ptr<GatewayNtlmConversation> ntlm;
  std::unique_ptr<krv::gateway::GatewayKeyExchange> keyx;
  std::unique_ptr<gateway_frames::GatewayFrames> frames;
  uint32_t tagLength = 0;
  std::vector<DataFrames> data;
};

class NtlmCryptoPoolConcurrencyTest : public UserMethodTest {
 protected:
  void beforeTossStart() override {
    tossSetProcessorCountOverride(4);
    tossSetCpuScaling(true);
  }
  void SetUp() override {
    UserMethodTest::SetUp();
    AuthBindingChildMakers m = authBindingChildMakers();
    m.ntlm = authMakeNtlmV2TreeCtx;
    authSetBindingChildMakers(m);
  }

  // alice/CORP from the hello to BOUND; the gateway's peer then holds the
  // keys its key exchange derived.
  void logOn(Logon& l) {
    GatewayNtlmServerNames names;
    l.ntlm = std::make_unique<GatewayNtlmConversation>(std::vector<GatewayNtlmAccount>{{u"alice", u"CORP", u"Pa55word"}},
                                                       names);
    toHello(kAuthMethodNtlm, 1, 15, u"Pa55word");
    l.id = id_;
    const uint32_t id = l.id;
    l.frames = std::make_unique<gateway_frames::GatewayFrames>([id] { return binding(id); }, [this] { drain(); });
    l.frames->gatewaySends(l.ntlm->challenge());
    ASSERT_EQ(methodState(), "WaitOnAcceptReject") << b().getErrorReason() << "/" << b().getErrorOrigin();
    const auto messages = l.frames->clientMessages();
    const GwAuthMessage* authenticate = nullptr;
    for (const auto& m : messages)
      if (m.find(4)) authenticate = &m;
    ASSERT_NE(authenticate, nullptr) << "no AUTHENTICATE reached the gateway";
    GwAuthMessage answer;
    ASSERT_EQ(l.ntlm->onAuthenticate(*authenticate, &answer), GwNtlmVerdict::kAccepted);

    krv::gateway::GwKeyxConfig cfg;
    cfg.ntlmUser = u"alice";
    cfg.ntlmDomain = u"CORP";
    cfg.selected = {18, 12};
    l.keyx = std::make_unique<krv::gateway::GatewayKeyExchange>(cfg);
    const Bytes body = l.keyx->serverMessageBody(offer_);
    uint8_t record[16];
    ASSERT_TRUE(l.ntlm->signer() && l.ntlm->signer()->sign(body.data(), body.size(), record));
    Bytes verify;
    for (uint32_t v : {7u, 16u, static_cast<uint32_t>(body.size())})
      for (int i = 0; i < 4; ++i) verify.push_back(static_cast<uint8_t>(v >> (8 * i)));
    verify.insert(verify.end(), record, record + 16);
    verify.insert(verify.end(), body.begin(), body.end());
    post(E::VERIFY_SIGNATURE, verify.data(), static_cast<uint32_t>(verify.size()));
    l.frames->gatewaySends(*krv::gateway::gwAuthDecodeBody(body));
    // The client's key message leaves in a frame, signed on its way out with
    // the user's NTLM session; the sending session starts with it.
    const GwAuthMessage* clientKey = nullptr;
    const auto keyMessages = l.frames->clientMessages();
    for (const auto& m : keyMessages)
      if (m.find(19)) clientKey = &m;
    ASSERT_TRUE(clientKey && l.keyx->takeClientKeyMessage(*clientKey));
    ASSERT_TRUE(bound()) << b().getErrorReason() << "/" << b().getErrorOrigin() << " " << methodState();

    const Encrypt_Session* s = b().connection->sendSession;
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(authSuiteCipherModeId(b().messageSuite), 3u) << "a GCM message suite";
    l.tagLength = s->tagLength();
    l.frames->peer().installKeys(3, krv::gateway::gwCipherKeyLength(b().encryptionId, b().realTimeCipher),
                                 l.tagLength, *l.keyx->keys());
  }

  // The binding's data frames, the gateway's already sealed (test thread).
  static void prepareFrames(Logon& l) {
    l.data.resize(kFramesEach);
    for (int i = 0; i < kFramesEach; ++i) {
      DataFrames& d = l.data[i];
      d.sequence = 100 + static_cast<uint32_t>(i);
      Bytes plain(kPayload);
      for (uint32_t k = 0; k < kPayload; ++k) plain[k] = static_cast<uint8_t>(k + i + l.id);
      Bytes out(kPayload + 2 + l.tagLength, 0);
      std::memcpy(out.data(), plain.data(), kPayload);
      d.out = std::make_unique<Block>(out);
      d.in = std::make_unique<Block>(l.frames->peer().session()->protectFrame(plain, d.sequence, kAad, {}, 1));
    }
  }
  // A tunnel thread's part: every frame of the binding out and in.
  static void postFrames(Logon& l) {
    for (DataFrames& d : l.data) {
      authPostTxFrame(77, l.id, d.txRecord.record(), nullptr, nullptr, d.sequence, &d.txFrame, &d.out->rb,
                      2 + l.tagLength, &d.checksum, nullptr, 0, 1, kAad, 8);
      authPostRxFrame(77, l.id, d.rxRecord.record(), &d.in->rb, nullptr, 0, d.sequence, kAad, 8);
    }
  }
  void expectFramesCompleted(Logon& l) {
    SCOPED_TRACE("binding " + std::to_string(l.id));
    for (int i = 0; i < kFramesEach; ++i) {
      DataFrames& d = l.data[i];
      ASSERT_EQ(tunnel_.completions(&d.txFrame), 1) << i;
      ASSERT_EQ(tunnel_.completions(&d.in->rb), 1) << i;
      EXPECT_EQ(tunnel_.completionOf(&d.txFrame).status, kStatusSuccess) << i;
      const auto opened = l.frames->peer().session()->unprotectFrame(d.out->bytes, d.sequence, kAad);
      ASSERT_TRUE(opened) << "the gateway cannot open frame " << i;
      EXPECT_EQ(opened->payload.size(), kPayload);
      EXPECT_EQ(opened->payload[0], static_cast<uint8_t>(i + l.id));
      EXPECT_EQ(tunnel_.completionOf(&d.in->rb).status, kStatusSuccess) << i;
      EXPECT_EQ(tunnel_.completionOf(&d.in->rb).length, kPayload) << i;
      EXPECT_EQ(d.in->bytes[0], static_cast<uint8_t>(i + l.id)) << i;
    }
  }
};

TEST_F(NtlmCryptoPoolConcurrencyTest, LogonsBesideDataFramesOfBoundBindings) {
  ASSERT_NE(tossPoolsWithOwnThreads() & (1u << kTossPoolCrypto), 0u);
  Logon logons[3];
  ASSERT_NO_FATAL_FAILURE(logOn(logons[0]));
  prepareFrames(logons[0]);

  // The first binding's frames arrive while the others log on.
  std::atomic<int> running{1};
  std::vector<std::thread> tunnels;
  tunnels.emplace_back([&] {
    postFrames(logons[0]);
    running.fetch_sub(1);
  });
  for (int k = 1; k < 3; ++k) {
    ASSERT_NO_FATAL_FAILURE(logOn(logons[k]));
    prepareFrames(logons[k]);
  }
  running.fetch_add(2);
  for (int k = 1; k < 3; ++k) {
    tunnels.emplace_back([&, k] {
      postFrames(logons[k]);
      running.fetch_sub(1);
    });
  }
  while (running.load() > 0) {
    drain();
    std::this_thread::yield();
  }
  for (auto& t : tunnels) t.join();
  drain();
  // The connections' crypto work has ended once their items are flushed.
  for (Logon& l : logons) tossFlushItemWorker(binding(l.id)->connection->workItemId);
  EXPECT_TRUE(tunnel_.noneTwice());
  for (Logon& l : logons) {
    expectFramesCompleted(l);
    // Each key exchange was signed with its own user's NTLM session.
    EXPECT_EQ(binding(l.id)->ntlmValues->keys.serverSequence, 1u);
    EXPECT_EQ(binding(l.id)->ntlmValues->keys.clientSequence, 1u);
  }
  for (Logon& l : logons) authBindingTeardown(binding(l.id));
  drain();
}

}  // namespace ntlm_crypto_pool_concurrency_test
