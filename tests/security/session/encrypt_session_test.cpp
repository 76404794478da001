#include "security/session/encrypt_session.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "security/session/crypto_events.h"
#include "tests/crypto/crypto_test_util.h"
#include "tests/security/session/key_exchange_pair.h"
#include "tests/security/session/session_frames.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/event_capture.h"

namespace {

using krv::crypto_test::FrameChain;
using krv::crypto_test::KeyExchangePair;
using krv::crypto_test::runKeyExchange;
using krv::crypto_test::textBytes;
using krv::crypto_test::toHex;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kCbcSuite = 7;
constexpr uint32_t kGcmSuite = 17;

using krv::crypto_test::SessionRelease;
using SessionRef = std::unique_ptr<Encrypt_Session, SessionRelease>;

class EncryptSessionTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_TRUE(runKeyExchange(pair_, 1, 7, 3));
  }
  void TearDown() override {
    pair_ = KeyExchangePair{};  // before the heaps go
    EngineTest::TearDown();
  }
  SessionRef session(uint32_t encryptionId, uint32_t suite, uint32_t tagLength = 16) {
    return SessionRef(Encrypt_Session::create(encryptionId, suite, tagLength, pair_.client.get()));
  }

  KeyExchangePair pair_;
};

TEST_F(EncryptSessionTest, CreatedForTheEncryptionIdAndSuite) {
  struct {
    uint32_t id, suite;
    bool made;
    uint32_t state;
    bool aes;
  } const cases[] = {
      {5, kCbcSuite, true, 2, true},  {6, kCbcSuite, true, 2, true}, {7, kGcmSuite, true, 2, true},
      {8, kCbcSuite, false, 0, false}, {9, kGcmSuite, false, 0, false}, {10, kCbcSuite, true, 2, false},
      {5, 9, true, 4, true},  // suite 9 is counter mode: no message session
      {5, 0, true, 4, true},
  };
  for (const auto& c : cases) {
    auto s = session(c.id, c.suite);
    ASSERT_EQ(static_cast<bool>(s), c.made) << c.id << "/" << c.suite;
    if (!s) continue;
    EXPECT_EQ(s->state(), c.state) << c.id << "/" << c.suite;
    EXPECT_EQ(dynamic_cast<AESSession*>(s.get()) != nullptr, c.aes);
  }
  // Keys that were never derived make no session.
  std::unique_ptr<c_Cipher_Material> fresh(c_Cipher_Material_ECDH::create(1));
  SessionRef underived(Encrypt_Session::create(5, kCbcSuite, 0, fresh.get()));
  EXPECT_EQ(underived->state(), Encrypt_Session::kStateFailed);
  SessionRef none(Encrypt_Session::create(5, kCbcSuite, 0, nullptr));
  EXPECT_EQ(none->state(), Encrypt_Session::kStateFailed);
}

TEST_F(EncryptSessionTest, FrameParametersAndTagLengths) {
  struct {
    uint32_t suite, requestedTag;
    uint32_t trailer, padBlock, checksum, tag;
  } const cases[] = {{kCbcSuite, 16, 6, 16, 4, 0}, {kGcmSuite, 2, 2, 1, 0, 4}, {kGcmSuite, 20, 2, 1, 0, 16},
                     {kGcmSuite, 12, 2, 1, 0, 12}};
  for (const auto& c : cases) {
    auto s = session(5, c.suite, c.requestedTag);
    uint32_t trailer = 0, sixteen = 0, pad = 0, checksum = 0, tag = 0;
    s->getFrameParameters(&trailer, &sixteen, &pad, &checksum, &tag);
    EXPECT_EQ(trailer, c.trailer);
    EXPECT_EQ(sixteen, 16u);
    EXPECT_EQ(pad, c.padBlock);
    EXPECT_EQ(checksum, c.checksum);
    EXPECT_EQ(tag, c.tag) << c.requestedTag;
  }
}

TEST_F(EncryptSessionTest, NullSessionLaysOutTheFrameInClear) {
  auto s = session(10, kCbcSuite);
  // A 20-byte payload: pad 6, overhead 12, 32 bytes in all.
  Bytes frame = textBytes("twenty bytes payload");
  frame.resize(32, 0xEE);
  FrameChain chain(frame, {32});
  const uint8_t checksum[4] = {1, 2, 3, 4};
  EXPECT_EQ(s->protectFrame(chain.chain(), 20, 0, nullptr, 0, checksum, 0x01), 32u);
  const Bytes out = chain.bytes();
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 20), textBytes("twenty bytes payload"));
  EXPECT_EQ(toHex(Bytes(out.begin() + 26, out.end())), "010c01020304");
  uint8_t* received = nullptr;
  uint8_t type = 0;
  EXPECT_EQ(s->unprotectFrame(chain.chain(), 0, nullptr, 0, &received, &type), 20u);
  EXPECT_EQ(type, 0x01);
  EXPECT_EQ(received, chain.blocks[0].data + 28);
  Bytes message = textBytes("unchanged");
  EXPECT_EQ(s->protectMessage(message.data(), 9, 1), 9u);
  EXPECT_EQ(message, textBytes("unchanged"));
}

TEST_F(EncryptSessionTest, ProtectFrameRefusesChainsThatDoNotHoldTheFrame) {
  auto s = session(5, kCbcSuite);
  Bytes frame(48, 0x11);
  FrameChain tooLong(frame, {48});  // a 20-byte payload needs 32 bytes
  EXPECT_EQ(s->protectFrame(tooLong.chain(), 20, 0, nullptr, 0, nullptr, 0), 0u);
  FrameChain trailerSplit(frame, {28, 4});  // the trailer must lie in the last block
  EXPECT_EQ(s->protectFrame(trailerSplit.chain(), 20, 0, nullptr, 0, nullptr, 0), 0u);
  EXPECT_EQ(tooLong.bytes(), frame);
}

TEST_F(EncryptSessionTest, ReceivedFramesWithForbiddenTypeBitsAreRefused) {
  auto s = session(5, kGcmSuite, 16);
  krv::gateway::GatewayMessageSession server(3, 16, 16, pair_.serverKeys);
  struct {
    uint8_t type;
    uint32_t payload;
  } const cases[] = {{0x01, 11}, {0x10, 0}, {0x80, 0}, {0x02, 0}, {0x41, 11}};
  for (const auto& c : cases) {
    Bytes wire = server.protectFrame(textBytes("eleven byte"), 3, {}, {}, c.type);
    FrameChain chain(wire, {static_cast<uint32_t>(wire.size())});
    uint8_t type = 0;
    EXPECT_EQ(s->unprotectFrame(chain.chain(), 3, nullptr, 0, nullptr, &type), c.payload) << int(c.type);
  }
}

TEST_F(EncryptSessionTest, GcmChainsAboveTheWorkingBufferFailQuietly) {
  krv::testing::EventCapture events;
  auto s = session(5, kGcmSuite, 16);
  const uint32_t payload = 5000 - 2 - 16;
  Bytes frame(5000, 0x5A);
  FrameChain split(frame, {2500, 2500});
  EXPECT_EQ(s->protectFrame(split.chain(), payload, 1, nullptr, 0, nullptr, 0x01), 0u);
  EXPECT_EQ(events.count(krv::ssi::EV_SSI_CRYPTO_FAIL), 0u);
  // One block is processed in place, whatever its length.
  FrameChain whole(frame, {5000});
  EXPECT_EQ(s->protectFrame(whole.chain(), payload, 1, nullptr, 0, nullptr, 0x01), 5000u);
}

TEST_F(EncryptSessionTest, MessagesShorterThanTheTagAreLeftAlone) {
  auto s = session(5, kGcmSuite, 12);
  Bytes shortMessage(11, 0x77);
  EXPECT_EQ(s->protectMessage(shortMessage.data(), 11, 1), 0u);
  EXPECT_EQ(shortMessage, Bytes(11, 0x77));
  EXPECT_EQ(s->unprotectMessage(shortMessage.data(), 11, 1), 0u);
}

// The nonce of each data frame the send path protects is the first 8 bytes
// of the client-to-server IV key and BE32 of the frame's counter: the first
// two frames open with OpenSSL's AES-128-GCM under exactly that nonce (and
// not under the other counter's).
TEST_F(EncryptSessionTest, GcmNonceIsTheIvKeyPrefixAndTheCounter) {
  auto s = session(5, kGcmSuite, 16);
  const uint8_t* key = pair_.client->clientToServer(SessionKey::QOR_ENC);
  const uint8_t* iv = pair_.client->clientToServer(SessionKey::QOR_IV);
  const Bytes aad = textBytes("HDR1");
  auto opens = [&](const Bytes& frame, uint32_t counter) {
    uint8_t nonce[12];
    std::memcpy(nonce, iv, 8);
    for (int i = 0; i < 4; ++i) nonce[8 + i] = static_cast<uint8_t>(counter >> (24 - 8 * i));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes plain(frame.size() - 16);
    int n = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, nonce) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
              EVP_DecryptUpdate(ctx, plain.data(), &n, frame.data(), static_cast<int>(plain.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(frame.data() + plain.size())) ==
                  1 &&
              EVP_DecryptFinal_ex(ctx, plain.data() + n, &n) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? std::optional<Bytes>(plain) : std::nullopt;
  };
  for (uint32_t counter : {1u, 2u}) {
    SCOPED_TRACE(counter);
    const Bytes payload = textBytes(counter == 1 ? "first frame" : "second frame!");
    Bytes frame = payload;
    frame.resize(payload.size() + 2 + 16, 0);
    FrameChain chain(frame, {static_cast<uint32_t>(frame.size())});
    ASSERT_EQ(s->protectFrame(chain.chain(), static_cast<uint32_t>(payload.size()), counter, aad.data(),
                              static_cast<uint32_t>(aad.size()), nullptr, 0x01),
              frame.size());
    const Bytes wire = chain.bytes();
    const auto plain = opens(wire, counter);
    ASSERT_TRUE(plain);
    Bytes expected = payload;
    expected.insert(expected.end(), {0x01, 2});  // type byte, overhead
    EXPECT_EQ(*plain, expected);
    EXPECT_FALSE(opens(wire, 3 - counter));
  }
}

TEST_F(EncryptSessionTest, CipherFailuresAreReported) {
  krv::testing::EventCapture events;
  auto s = session(5, kCbcSuite);
  Bytes odd(20, 0);  // not whole CBC blocks
  FrameChain chain(odd, {20});
  EXPECT_EQ(s->unprotectFrame(chain.chain(), 0, nullptr, 0, nullptr, nullptr), 0u);
  EXPECT_TRUE(events.reported(krv::ssi::EV_SSI_CRYPTO_FAIL, "AES Decrypt", kStatusFail)) << events.dump();
  EXPECT_EQ(s->unprotectMessage(odd.data(), 20, 0), 0u);
  EXPECT_TRUE(events.reported(krv::ssi::EV_SSI_CRYPTO_FAIL, "Decrypt SMR: ", kStatusFail)) << events.dump();

  auto gcm = session(5, kGcmSuite, 16);
  Bytes garbage(40, 0x42);
  FrameChain forged(garbage, {40});
  EXPECT_EQ(gcm->unprotectFrame(forged.chain(), 0, nullptr, 0, nullptr, nullptr), 0u);
  EXPECT_TRUE(events.reported(krv::ssi::EV_SSI_CRYPTO_FAIL, "AES Decrypt", kStatusTagMismatch)) << events.dump();
  EXPECT_EQ(forged.bytes(), garbage);
}

TEST_F(EncryptSessionTest, UseIsCounted) {
  auto s = session(5, kCbcSuite);
  Bytes message(32, 0);
  s->protectMessage(message.data(), 32, 0);
  EXPECT_EQ(s->packetCount(), 1u);
  EXPECT_EQ(s->blockCount(), 3u);  // 32 / 16 + 1
  EXPECT_FALSE(s->rekeyNeeded());
}

}  // namespace
