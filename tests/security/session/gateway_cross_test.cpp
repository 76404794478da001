// The client's session security against the test gateway's (written apart,
// directly on OpenSSL): key derivation, message sessions and real-time
// record protection, both directions, for every suite the client can use.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "crypto/key_derivation.h"
#include "security/session/cipher_suites.h"
#include "security/session/encrypt_session.h"
#include "security/session/rt_record_protection.h"
#include "crypto/session_labels.h"
#include "core/heap.h"
#include "tests/crypto/crypto_test_util.h"
#include "tests/security/session/key_exchange_pair.h"
#include "tests/security/session/session_frames.h"
#include "tests/fixtures/engine_test.h"

namespace {

using krv::crypto_test::FrameChain;
using krv::crypto_test::KeyExchangePair;
using krv::crypto_test::runKeyExchange;
using krv::crypto_test::SessionRelease;
using krv::crypto_test::toHex;
using namespace krv::gateway;

class GatewayCrossTest : public krv::testing::EngineTest {};

std::mt19937 crossRandom(7);

Bytes randomBytes(size_t n) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(crossRandom());
  return out;
}

void crossAppendBe32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// cryptoKdfDerive is OpenSSL's single-step KDF over the length-prefixed
// fields (digest 1 to 4) and the X9.63 KDF over the bare fields (digest 0).
TEST_F(GatewayCrossTest, KeyDerivationEqualsOpenSslKdfs) {
  static const char* const kDigests[5] = {"SHA1", "SHA1", "SHA256", "SHA384", "SHA512"};
  for (int round = 0; round < 40; ++round) {
    const uint32_t digest = round % 5;
    const Bytes secret = randomBytes(1 + crossRandom() % 80), label = randomBytes(crossRandom() % 100);
    const Bytes clientNonce = randomBytes(crossRandom() % 20), serverNonce = randomBytes(crossRandom() % 20);
    const Bytes extra1 = randomBytes(crossRandom() % 50), extra2 = randomBytes(crossRandom() % 50);
    const uint32_t padding = crossRandom() % 65;
    const uint32_t length = 1 + crossRandom() % 300;
    Bytes out(length);
    ASSERT_EQ(cryptoKdfDerive(digest, secret.data(), static_cast<uint32_t>(secret.size()), label.data(),
                              static_cast<uint32_t>(label.size()), clientNonce.data(),
                              static_cast<uint32_t>(clientNonce.size()), serverNonce.data(),
                              static_cast<uint32_t>(serverNonce.size()), extra1.data(),
                              static_cast<uint32_t>(extra1.size()), extra2.data(),
                              static_cast<uint32_t>(extra2.size()), padding, out.data(), length),
              kStatusSuccess);
    Bytes info;
    for (const Bytes* field : {&label, &clientNonce, &serverNonce, &extra1, &extra2}) {
      if (digest != 0) crossAppendBe32(info, static_cast<uint32_t>(field->size()));
      info.insert(info.end(), field->begin(), field->end());
    }
    info.resize(info.size() + padding, 0);
    const Bytes expected = digest == 0 ? gwX963Kdf("SHA1", secret, info, length)
                                       : gwSskdf(kDigests[digest], secret, info, length);
    EXPECT_EQ(toHex(out), toHex(expected)) << "digest " << digest << " round " << round;
  }
}

// The gateway's mode for a class-1 suite, 0 for the null session.
uint32_t gatewayMessageMode(uint32_t encryptionId, uint32_t suite) {
  return encryptionId == 10 ? 0 : authSuiteCipherModeId(suite);
}

TEST_F(GatewayCrossTest, MessageSessionsBothWays) {
  const uint32_t kSuites[] = {7, 10, 17, 18};
  const uint32_t kIds[] = {5, 6, 7, 10};
  for (uint32_t form : {kDerivationLabelled, kDerivationLegacy}) {
    for (uint32_t suite : kSuites) {
      for (uint32_t id : kIds) {
        for (uint32_t realTime = 0; realTime <= 3; ++realTime) {
          SCOPED_TRACE(testing::Message() << "form " << form << " suite " << suite << " id " << id << " rt "
                                          << realTime);
          KeyExchangePair pair;
          ASSERT_TRUE(runKeyExchange(pair, 1, id, realTime, form));
          const uint32_t tagLength = 8 + realTime * 3;
          std::unique_ptr<Encrypt_Session, SessionRelease> client(
              Encrypt_Session::create(id, suite, tagLength, pair.client.get()));
          ASSERT_TRUE(client);
          ASSERT_EQ(client->state(), Encrypt_Session::kStateReady);
          const uint32_t keyLength = id == 6 ? 24 : id == 7 ? 32 : 16;
          GatewayMessageSession server(gatewayMessageMode(id, suite), keyLength, tagLength, pair.serverKeys);
          ASSERT_EQ(server.tagLength(), client->tagLength());
          const Bytes aad = randomBytes(9);
          const uint8_t checksum[4] = {0xC1, 0xC2, 0xC3, 0xC4};

          // Several frames each way: CBC chains run across them.
          for (uint32_t counter = 1; counter <= 3; ++counter) {
            const Bytes payload = randomBytes(20 + 37 * counter);
            uint32_t trailer = 0, padBlock = 0, checksumLength = 0, tag = 0;
            client->getFrameParameters(&trailer, nullptr, &padBlock, &checksumLength, &tag);
            const uint32_t pad = (padBlock - (payload.size() + trailer) % padBlock) % padBlock;
            Bytes frame = payload;
            frame.resize(payload.size() + pad + trailer + tag, 0);
            // Odd block splits send the CBC walk through its bounce buffer.
            const uint32_t total = static_cast<uint32_t>(frame.size());
            FrameChain chain(frame, {7, total - 7 - (trailer + tag), trailer + tag}, counter % 2);
            ASSERT_EQ(client->protectFrame(chain.chain(), static_cast<uint32_t>(payload.size()), counter, aad.data(),
                                           static_cast<uint32_t>(aad.size()), checksum, 0x01),
                      total);
            Bytes wire = chain.bytes();
            auto seen = server.unprotectFrame(wire, counter, aad);
            ASSERT_TRUE(seen);
            EXPECT_EQ(seen->payload, payload);
            EXPECT_EQ(seen->type, 0x01);
            EXPECT_EQ(seen->checksum, Bytes(checksum, checksum + checksumLength));

            const Bytes back = randomBytes(5 + 11 * counter);
            Bytes answer = server.protectFrame(back, counter, aad, Bytes(checksum, checksum + 4), 0x04);
            FrameChain received(answer, {static_cast<uint32_t>(answer.size())});
            uint8_t type = 0;
            uint8_t* receivedChecksum = nullptr;
            ASSERT_EQ(client->unprotectFrame(received.chain(), counter, aad.data(), static_cast<uint32_t>(aad.size()),
                                             &receivedChecksum, &type),
                      back.size());
            EXPECT_EQ(Bytes(received.blocks[0].data, received.blocks[0].data + back.size()), back);
            EXPECT_EQ(type, 0x04);
            if (checksumLength > 0) {
              EXPECT_EQ(Bytes(receivedChecksum, receivedChecksum + 4), Bytes(checksum, checksum + 4));
            }
          }
          for (uint32_t counter = 1; counter <= 2; ++counter) {
            Bytes body = randomBytes(32 * counter);
            const Bytes original = body;
            body.resize(body.size() + client->tagLength());
            ASSERT_EQ(client->protectMessage(body.data(), static_cast<uint32_t>(body.size()), counter), body.size());
            auto opened = server.unprotectMessage(body, counter);
            ASSERT_TRUE(opened);
            EXPECT_EQ(*opened, original);
            Bytes reply = server.protectMessage(original, counter);
            ASSERT_EQ(client->unprotectMessage(reply.data(), static_cast<uint32_t>(reply.size()), counter),
                      original.size());
            EXPECT_EQ(Bytes(reply.begin(), reply.begin() + original.size()), original);
          }
        }
      }
    }
  }
}

// In GCM any flipped byte of a frame or message is refused on both sides.
// CBC frames carry no tag: a flipped byte changes what comes out, which the
// frame handlers' checksum catches, so the test asks only that it never
// passes unchanged.
TEST_F(GatewayCrossTest, FlippedBytesAreRefused) {
  for (uint32_t suite : {7u, 17u}) {
    SCOPED_TRACE(suite);
    const bool gcm = suite == 17;
    KeyExchangePair pair;
    ASSERT_TRUE(runKeyExchange(pair, 2, 5, 1));
    std::unique_ptr<Encrypt_Session, SessionRelease> client(Encrypt_Session::create(5, suite, 16, pair.client.get()));
    GatewayMessageSession server(gcm ? 3 : 1, 16, 16, pair.serverKeys);
    const Bytes payload = randomBytes(45);
    const uint8_t checksum[4] = {1, 2, 3, 4};
    uint32_t counter = 0;
    for (size_t flip = 0;; ++flip) {
      ++counter;
      // Client to gateway.
      uint32_t trailer = 0, padBlock = 0, tag = 0;
      client->getFrameParameters(&trailer, nullptr, &padBlock, nullptr, &tag);
      const uint32_t pad = (padBlock - (payload.size() + trailer) % padBlock) % padBlock;
      Bytes frame = payload;
      frame.resize(payload.size() + pad + trailer + tag, 0);
      if (flip >= frame.size()) break;
      FrameChain chain(frame, {static_cast<uint32_t>(frame.size())});
      ASSERT_EQ(client->protectFrame(chain.chain(), 45, counter, nullptr, 0, checksum, 0x01), frame.size());
      Bytes wire = chain.bytes();
      wire[flip] ^= 0x20;
      auto seen = server.unprotectFrame(wire, counter, {});
      if (gcm) {
        EXPECT_FALSE(seen) << "byte " << flip;
      } else {
        EXPECT_FALSE(seen && seen->payload == payload && seen->checksum == Bytes(checksum, checksum + 4))
            << "byte " << flip;
      }
      // Gateway to client.
      Bytes answer = server.protectFrame(payload, counter, {}, Bytes(checksum, checksum + 4), 0x01);
      answer[flip % answer.size()] ^= 0x20;
      FrameChain received(answer, {static_cast<uint32_t>(answer.size())});
      uint8_t* receivedChecksum = nullptr;
      const uint32_t got = client->unprotectFrame(received.chain(), counter, nullptr, 0, &receivedChecksum, nullptr);
      if (gcm) {
        EXPECT_EQ(got, 0u) << "byte " << flip;
      } else {
        const bool unchanged = got == payload.size() &&
                               Bytes(received.blocks[0].data, received.blocks[0].data + got) == payload &&
                               Bytes(receivedChecksum, receivedChecksum + 4) == Bytes(checksum, checksum + 4);
        EXPECT_FALSE(unchanged) << "byte " << flip;
      }
      if (!gcm) break;  // a CBC chain is spoiled for good by the first flip
    }
  }
}

struct RtRelease {
  void operator()(cRtSec* r) const { r->release(); }
};

TEST_F(GatewayCrossTest, RealTimeRecordsBothWaysAndFlippedBytesRefused) {
  const uint32_t kSuites[] = {8, 11, 9, 12};
  const uint32_t kIds[] = {5, 6, 7, 10};
  for (uint32_t form : {kDerivationLabelled, kDerivationLegacy}) {
    for (uint32_t suite : kSuites) {
      for (uint32_t id : kIds) {
        for (uint32_t realTime = 0; realTime <= 4; ++realTime) {
          SCOPED_TRACE(testing::Message() << "form " << form << " suite " << suite << " id " << id << " rt "
                                          << realTime);
          KeyExchangePair pair;
          ASSERT_TRUE(runKeyExchange(pair, 1, id, realTime, form));
          const uint32_t mode = authSuiteCipherModeId(suite);
          ASSERT_EQ(authSuiteCipherId(suite), 4u);
          std::unique_ptr<cRtSec, RtRelease> client(mode == 2 ? static_cast<cRtSec*>(new cRtSecCtr(4))
                                                              : new cRtSecGcm(4));
          const uint32_t tagLength = 12 + realTime % 4;
          const uint32_t keyLength = pair.client->keyLength(SessionKey::RTQOR_ENC);
          ASSERT_EQ(client->init(realTime, tagLength, pair.client->clientToServer(SessionKey::RTQOR_ENC),
                                 pair.client->serverToClient(SessionKey::RTQOR_ENC), keyLength,
                                 pair.client->clientToServer(SessionKey::RTQOR_MAC),
                                 pair.client->serverToClient(SessionKey::RTQOR_MAC), 32, 1),
                    kStatusSuccess);
          GatewayRecordProtection server(mode, realTime, tagLength, pair.serverKeys);
          ASSERT_EQ(server.tagLength(), client->tagLength());
          const uint32_t connection = 0x11223344;
          for (uint64_t sequence = 1; sequence <= 3; ++sequence) {
            Bytes header = randomBytes(6), payload = randomBytes(30 * sequence);
            const Bytes sentPayload = payload;
            RequestBlock blocks[2] = {};
            blocks[0].data = header.data();
            blocks[0].length = static_cast<uint32_t>(header.size());
            blocks[0].nextSegment = &blocks[1];
            blocks[1].data = payload.data();
            blocks[1].length = static_cast<uint32_t>(payload.size());
            ASSERT_EQ(client->prepareOutgoing(blocks, connection, &sequence), kStatusSuccess);
            ASSERT_EQ(client->sealOutgoing(blocks), kStatusSuccess);
            RequestBlock* tag = blocks[1].nextSegment;
            ASSERT_NE(tag, nullptr);
            Bytes record = header;
            record.insert(record.end(), payload.begin(), payload.end());
            record.insert(record.end(), tag->data, tag->data + tag->length);
            heapFree(tag);
            auto opened = server.open(record, 6, connection, sequence);
            ASSERT_TRUE(opened);
            EXPECT_EQ(*opened, sentPayload);
            for (size_t flip : {size_t{0}, size_t{7}, record.size() - 1}) {
              Bytes tampered = record;
              tampered[flip] ^= 0x04;
              EXPECT_FALSE(server.open(tampered, 6, connection, sequence)) << "byte " << flip;
            }

            Bytes answer = server.seal(header, sentPayload, connection, sequence);
            Bytes tampered = answer;
            tampered[answer.size() / 2] ^= 0x04;
            uint32_t stripped = 0;
            EXPECT_EQ(client->openIncoming(tampered.data(), static_cast<uint32_t>(tampered.size()), 6, &stripped,
                                           connection, &sequence),
                      kStatusTagMismatch);
            ASSERT_EQ(client->openIncoming(answer.data(), static_cast<uint32_t>(answer.size()), 6, &stripped,
                                           connection, &sequence),
                      kStatusSuccess);
            EXPECT_EQ(stripped, tagLength);
            EXPECT_EQ(Bytes(answer.begin() + 6, answer.end() - stripped), sentPayload);
          }
        }
      }
    }
  }
}

}  // namespace
