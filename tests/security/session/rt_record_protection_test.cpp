#include "security/session/rt_record_protection.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <memory>
#include <vector>

#include "security/session/crypto_events.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "tests/crypto/crypto_test_util.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/event_capture.h"

namespace {

using krv::crypto_test::textBytes;
using krv::crypto_test::toHex;
using Bytes = std::vector<uint8_t>;
using namespace krv::ssi;

class RtRecordProtectionTest : public krv::testing::EngineTest {};

// A real-time frame as the tunnel hands it over: header block, payload block.
struct RtFrame {
  Bytes header, payload;
  RequestBlock blocks[3] = {};

  RtFrame(Bytes h, Bytes p) : header(std::move(h)), payload(std::move(p)) {
    blocks[0].data = header.data();
    blocks[0].length = static_cast<uint32_t>(header.size());
    blocks[0].nextSegment = &blocks[1];
    blocks[1].data = payload.data();
    blocks[1].length = static_cast<uint32_t>(payload.size());
  }
  ~RtFrame() {
    if (blocks[1].nextSegment && blocks[1].nextSegment != &blocks[2]) heapFree(blocks[1].nextSegment);
  }
  RequestBlock* chain() { return &blocks[0]; }
  // header || payload || tag, as it goes on the wire.
  Bytes wire() const {
    Bytes out = header;
    out.insert(out.end(), payload.begin(), payload.end());
    if (const RequestBlock* tag = blocks[1].nextSegment) out.insert(out.end(), tag->data, tag->data + tag->length);
    return out;
  }
};

const Bytes kKeyA(32, 0xA1), kKeyB(32, 0xB2), kMacA(32, 0x3A), kMacB(32, 0x4B);

enum class RtKind { kCtr, kGcm };

// One side of a real-time channel; the peer has the keys swapped.
std::unique_ptr<cRtSec, void (*)(cRtSec*)> makeRtSec(RtKind kind, uint32_t keySizeCode, uint32_t tagLength,
                                                     bool peer, Status* status = nullptr) {
  cRtSec* p = kind == RtKind::kCtr ? static_cast<cRtSec*>(new cRtSecCtr(4)) : new cRtSecGcm(4);
  const Status s = p->init(keySizeCode, tagLength, peer ? kKeyB.data() : kKeyA.data(),
                           peer ? kKeyA.data() : kKeyB.data(), 32, peer ? kMacB.data() : kMacA.data(),
                           peer ? kMacA.data() : kMacB.data(), 32, 1);
  if (status) *status = s;
  return {p, [](cRtSec* r) { r->release(); }};
}

Status rtSend(cRtSec& sender, RtFrame& frame, uint64_t sequence, uint32_t connectionValue = 0x0A0B0C0D) {
  const Status s = sender.prepareOutgoing(frame.chain(), connectionValue, &sequence);
  return failed(s) ? s : sender.sealOutgoing(frame.chain());
}

Status rtReceive(cRtSec& receiver, Bytes& record, uint32_t header, uint64_t sequence,
                 uint32_t connectionValue = 0x0A0B0C0D) {
  uint32_t tag = 0;
  return receiver.openIncoming(record.data(), static_cast<uint32_t>(record.size()), header, &tag, connectionValue,
                               &sequence);
}

TEST_F(RtRecordProtectionTest, TagLengthRules) {
  struct {
    RtKind kind;
    uint32_t requested, used;
  } const cases[] = {{RtKind::kCtr, 2, 12}, {RtKind::kCtr, 32, 20}, {RtKind::kCtr, 4, 4},   {RtKind::kCtr, 16, 16},
                     {RtKind::kGcm, 8, 12}, {RtKind::kGcm, 20, 16}, {RtKind::kGcm, 14, 14}};
  for (const auto& c : cases) {
    auto rt = makeRtSec(c.kind, 1, c.requested, false);
    EXPECT_EQ(rt->tagLength(), c.used) << c.requested;
    EXPECT_EQ(rt->blockSize(), 16u);
  }
  struct {
    uint32_t code, keyLength;
    bool null;
  } const codes[] = {{0, 16, true}, {1, 16, false}, {2, 24, false}, {3, 32, false}, {4, 32, false}};
  for (const auto& c : codes) {
    auto rt = makeRtSec(RtKind::kCtr, c.code, 12, false);
    EXPECT_EQ(rt->keyLength(), c.keyLength) << c.code;
    EXPECT_EQ(rt->nullCipher(), c.null) << c.code;
    EXPECT_EQ(rt->macKeyLength(), 20u);
  }
}

// Choice 4 ("same as QOR") takes the message cipher's key length, the
// length RTQOR_ENC has: AES-128, -192 or -256 with those bytes, checked
// against OpenSSL's cipher of that size. Any other length is refused.
TEST_F(RtRecordProtectionTest, SameAsQorTakesTheMessageKeyLength) {
  const Bytes header = textBytes("HEAD"), payload = textBytes("same as the message cipher");
  for (RtKind kind : {RtKind::kCtr, RtKind::kGcm}) {
    for (uint32_t length : {16u, 24u, 32u}) {
      SCOPED_TRACE(testing::Message() << (kind == RtKind::kCtr ? "CTR" : "GCM") << " " << length);
      cRtSec* p = kind == RtKind::kCtr ? static_cast<cRtSec*>(new cRtSecCtr(4)) : new cRtSecGcm(4);
      std::unique_ptr<cRtSec, void (*)(cRtSec*)> rt(p, [](cRtSec* r) { r->release(); });
      ASSERT_EQ(rt->init(4, 12, kKeyA.data(), kKeyB.data(), length, kMacA.data(), kMacB.data(), 20, 1), kStatusSuccess);
      EXPECT_EQ(rt->keyLength(), length);
      RtFrame frame(header, payload);
      ASSERT_EQ(rtSend(*rt, frame, 1, 0x01020304), kStatusSuccess);
      const Bytes wire = frame.wire();
      // The payload as OpenSSL's AES of that size encrypts it under the
      // first `length` bytes of the send key (counter block, or GCM nonce
      // with the first block counter 2 for the data).
      uint8_t counter[16];
      rtSecCounterBlock(counter, 0x01020304, 1);
      if (kind == RtKind::kGcm) counter[15] = 2;
      const EVP_CIPHER* cipher = length == 16 ? EVP_aes_128_ctr() : length == 24 ? EVP_aes_192_ctr() : EVP_aes_256_ctr();
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      Bytes expected(payload.size());
      int n = 0;
      ASSERT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, kKeyA.data(), counter), 1);
      ASSERT_EQ(EVP_EncryptUpdate(ctx, expected.data(), &n, payload.data(), static_cast<int>(payload.size())), 1);
      EVP_CIPHER_CTX_free(ctx);
      EXPECT_EQ(toHex(Bytes(wire.begin() + 4, wire.end() - 12)), toHex(expected));
    }
    for (uint32_t length : {0u, 20u, 31u}) {
      cRtSec* p = kind == RtKind::kCtr ? static_cast<cRtSec*>(new cRtSecCtr(4)) : new cRtSecGcm(4);
      std::unique_ptr<cRtSec, void (*)(cRtSec*)> rt(p, [](cRtSec* r) { r->release(); });
      EXPECT_EQ(rt->init(4, 12, kKeyA.data(), kKeyB.data(), length, kMacA.data(), kMacB.data(), 20, 1),
                kStatusInvalidArg)
          << length;
      EXPECT_FALSE(rt->ready());
    }
  }
}

TEST_F(RtRecordProtectionTest, InitRefusesMissingOrShortKeys) {
  krv::testing::EventCapture events;
  cRtSecCtr ctr(4);
  EXPECT_EQ(ctr.init(1, 12, kKeyA.data(), nullptr, 32, kMacA.data(), kMacB.data(), 32, 1), kStatusInvalidArg);
  EXPECT_EQ(ctr.init(3, 12, kKeyA.data(), kKeyB.data(), 24, kMacA.data(), kMacB.data(), 32, 1), kStatusInvalidArg);
  EXPECT_EQ(ctr.init(1, 12, kKeyA.data(), kKeyB.data(), 32, kMacA.data(), kMacB.data(), 19, 1), kStatusInvalidArg);
  EXPECT_EQ(events.count(EV_SSI_CTR_RTQORINIT_STATUS), 0u);
  EXPECT_EQ(ctr.init(1, 12, kKeyA.data(), kKeyB.data(), 16, kMacA.data(), kMacB.data(), 20, 9), kStatusSuccess);
  EXPECT_TRUE(ctr.ready());
  EXPECT_EQ(ctr.sequenceBase(), 9u);
  EXPECT_TRUE(events.reported(EV_SSI_CTR_RTQORINIT_STATUS, kStatusSuccess)) << events.dump();

  cRtSecGcm gcm(4);
  EXPECT_EQ(gcm.init(2, 16, kKeyA.data(), kKeyB.data(), 16, nullptr, nullptr, 0, 1), kStatusInvalidArg);
  EXPECT_EQ(gcm.init(2, 16, kKeyA.data(), kKeyB.data(), 24, nullptr, nullptr, 0, 1), kStatusSuccess);
  EXPECT_TRUE(events.reported(EV_SSI_GCM_RTQORINIT_STATUS, kStatusSuccess)) << events.dump();
  EXPECT_EQ(events.count(EV_SSI_RTQOR_NULL_CIPHER), 0u);
  cRtSecGcm nullGcm(4);
  EXPECT_EQ(nullGcm.init(0, 16, kKeyA.data(), kKeyB.data(), 16, nullptr, nullptr, 0, 1), kStatusSuccess);
  EXPECT_EQ(events.count(EV_SSI_RTQOR_NULL_CIPHER), 1u);
}

TEST_F(RtRecordProtectionTest, CounterBlockLayout) {
  uint8_t block[16];
  rtSecCounterBlock(block, 0x01020304, 5);
  EXPECT_EQ(toHex(block, 16), "01020304050000000000000000000001");
}

TEST_F(RtRecordProtectionTest, RoundTripsAndSequenceRules) {
  for (RtKind kind : {RtKind::kCtr, RtKind::kGcm}) {
    for (uint32_t code : {0u, 1u, 2u, 3u}) {
      SCOPED_TRACE(testing::Message() << (kind == RtKind::kCtr ? "CTR" : "GCM") << " code " << code);
      auto client = makeRtSec(kind, code, 12, false);
      auto server = makeRtSec(kind, code, 12, true);
      const Bytes header = textBytes("HEAD"), payload = textBytes("real-time payload bytes");
      for (uint64_t sequence : {1u, 2u, 10u}) {
        RtFrame frame(header, payload);
        ASSERT_EQ(rtSend(*client, frame, sequence), kStatusSuccess);
        Bytes record = frame.wire();
        EXPECT_EQ(record.size(), header.size() + payload.size() + 12);
        if (code != 0) {
          EXPECT_NE(Bytes(record.begin() + 4, record.end() - 12), payload);
        }
        ASSERT_EQ(rtReceive(*server, record, 4, sequence), kStatusSuccess);
        EXPECT_EQ(Bytes(record.begin() + 4, record.end() - 12), payload);
        EXPECT_EQ(server->lastReceived(), sequence);
      }
      // Sending never reuses a sequence, and a replay or an older record is refused.
      RtFrame again(header, payload);
      EXPECT_EQ(rtSend(*client, again, 10), kStatusSequenceNotAbove);
      EXPECT_EQ(rtSend(*client, again, 3), kStatusSequenceNotAbove);
      RtFrame next(header, payload);
      ASSERT_EQ(rtSend(*client, next, 11), kStatusSuccess);
      Bytes record = next.wire();
      Bytes replayed = record;
      EXPECT_EQ(rtReceive(*server, replayed, 4, 10), kStatusSequenceNotAbove);
      EXPECT_EQ(replayed, record);
      // A wrong tag leaves the record and the last sequence as they were.
      Bytes tampered = record;
      tampered[tampered.size() - 1] ^= 0x01;
      EXPECT_EQ(rtReceive(*server, tampered, 4, 11), kStatusTagMismatch);
      tampered[tampered.size() - 1] ^= 0x01;
      tampered[5] ^= 0x40;
      const Bytes tamperedCopy = tampered;
      EXPECT_EQ(rtReceive(*server, tampered, 4, 11), kStatusTagMismatch);
      EXPECT_EQ(tampered, tamperedCopy);
      EXPECT_EQ(server->lastReceived(), 10u);
      EXPECT_EQ(rtReceive(*server, record, 4, 11), kStatusSuccess);
    }
  }
}

TEST_F(RtRecordProtectionTest, RecordsTooShortForTheirTag) {
  for (RtKind kind : {RtKind::kCtr, RtKind::kGcm}) {
    auto rt = makeRtSec(kind, 1, 12, true);
    Bytes exact(4 + 12, 0);  // header + tag, no payload
    EXPECT_EQ(rtReceive(*rt, exact, 4, 1), kStatusSecBadRecord);
    Bytes headerOnly(4, 0);
    EXPECT_EQ(rtReceive(*rt, headerOnly, 4, 1), kStatusSecBadRecord);
    EXPECT_EQ(rtReceive(*rt, headerOnly, 9, 1), kStatusSecBadRecord);
  }
}

TEST_F(RtRecordProtectionTest, NullCipherRecordsCarryTheirPayloadInClear) {
  const Bytes header = textBytes("HDR"), payload = textBytes("clear payload");
  Bytes signedPart = header;
  signedPart.insert(signedPart.end(), payload.begin(), payload.end());

  auto ctr = makeRtSec(RtKind::kCtr, 0, 16, false);
  RtFrame ctrFrame(header, payload);
  ASSERT_EQ(rtSend(*ctr, ctrFrame, 1), kStatusSuccess);
  uint8_t mac[20];
  unsigned int macLength = 0;
  HMAC(EVP_sha1(), kMacA.data(), 20, signedPart.data(), signedPart.size(), mac, &macLength);
  Bytes expected = signedPart;
  expected.insert(expected.end(), mac, mac + 16);
  EXPECT_EQ(toHex(ctrFrame.wire()), toHex(expected));

  auto gcm = makeRtSec(RtKind::kGcm, 0, 13, false);
  RtFrame gcmFrame(header, payload);
  ASSERT_EQ(rtSend(*gcm, gcmFrame, 1), kStatusSuccess);
  uint8_t digest[32];
  unsigned int digestLength = 0;
  EVP_Digest(signedPart.data(), signedPart.size(), digest, &digestLength, EVP_sha256(), nullptr);
  expected = signedPart;
  expected.insert(expected.end(), digest, digest + 13);
  EXPECT_EQ(toHex(gcmFrame.wire()), toHex(expected));
}

TEST_F(RtRecordProtectionTest, GcmSealNeedsTwoBlocksAndAFreshNonce) {
  krv::testing::EventCapture events;
  auto gcm = makeRtSec(RtKind::kGcm, 1, 16, false);
  RtFrame frame(textBytes("H"), textBytes("payload"));
  Bytes extra = textBytes("third");
  frame.blocks[2].data = extra.data();
  frame.blocks[2].length = static_cast<uint32_t>(extra.size());
  frame.blocks[1].nextSegment = &frame.blocks[2];
  const uint64_t one = 1;
  ASSERT_EQ(gcm->prepareOutgoing(frame.chain(), 0, &one), kStatusSuccess);
  EXPECT_EQ(gcm->sealOutgoing(frame.chain()), kStatusBadFrameLayout);
  EXPECT_TRUE(events.reported(EV_SSI_GCM_RTQORFINISHENCRYPT_STATUS, kStatusBadFrameLayout)) << events.dump();
  frame.blocks[1].nextSegment = nullptr;

  // The nonce prepared for sequence 1 serves one record only.
  ASSERT_EQ(gcm->sealOutgoing(frame.chain()), kStatusSuccess);
  RtFrame second(textBytes("H"), textBytes("payload"));
  EXPECT_EQ(gcm->sealOutgoing(second.chain()), kStatusInvalidState);
}

TEST_F(RtRecordProtectionTest, KeyUseLimitSetsRekeyNeeded) {
  auto rt = makeRtSec(RtKind::kGcm, 1, 16, false);
  for (int i = 0; i < 15; ++i) rt->countUse(UINT32_MAX);  // 2^28 blocks each
  EXPECT_FALSE(rt->rekeyNeeded());
  rt->countUse(UINT32_MAX);
  EXPECT_TRUE(rt->rekeyNeeded());
  EXPECT_EQ(rt->packetCount(), 16u);
}

}  // namespace
