// The binding layer against the test gateway's, in process: messages and
// data frames both ways, in the clear before keys and protected in
// pre-keyed mode (the same derived keys installed on both sides without a
// key exchange), for a GCM and a CBC suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "auth/engine/auth_msg_codec.h"
#include "security/session/encrypt_session.h"
#include "core/heap.h"
#include "testing/gateway/auth/gateway_auth.h"
#include "tests/auth/engine/auth_engine_fixture.h"
#include "tests/auth/engine/frame_test_support.h"
#include "tests/security/session/key_exchange_pair.h"

namespace binding_gateway_test {

using auth_engine_fixture::FrameRecord;
using auth_engine_fixture::machineLog;
using frame_test_support::Block;
using krv::gateway::Bytes;

struct Suite {
  const char* name;
  uint32_t suite, mode, tagLength;
};

class BindingGatewayTest : public auth_engine_fixture::AuthEngineTest, public ::testing::WithParamInterface<Suite> {
 protected:
  void SetUp() override {
    AuthEngineTest::SetUp();
    id_ = newBinding();
    conn_ = binding(id_)->connection;
  }
  void TearDown() override {
    pair_ = krv::crypto_test::KeyExchangePair{};
    AuthEngineTest::TearDown();
  }
  // The pre-keyed mode's hook: one derivation, its keys on both sides.
  void preKey(const Suite& s) {
    ASSERT_TRUE(krv::crypto_test::runKeyExchange(pair_, 1, 7, 3));
    Encrypt_Session* session = Encrypt_Session::create(7, s.suite, s.tagLength, pair_.client.get());
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(session->state(), Encrypt_Session::kStateReady);
    conn_->installNewestSession(session);
    conn_->activateRxSession();
    conn_->activateTxSession();
    conn_->keyExchangeKind = 4;
    binding(id_)->sessionEncrypted = 1;
    gateway_.installKeys(s.mode, 32, s.tagLength, pair_.serverKeys);
  }
  // Sends a message of the client through a frame; the header bytes as sent.
  Bytes clientSends(std::vector<Bytes> attributes, uint32_t messageId, uint32_t sequence) {
    AuthMsgAttrTable table;
    for (Bytes& a : attributes) authMsgAddAttribute(table, a.data(), 0);
    uint8_t* message = nullptr;
    EXPECT_EQ(authMsgBuild(*binding(id_), table, &message, 0), kStatusSuccess);
    if (!message) return {};
    uint32_t body;
    std::memcpy(&body, message, 4);
    EXPECT_EQ(authMsgSend(*binding(id_), message, messageId), kStatusSuccess);
    FrameRecord record;
    Bytes header(2 + body, 0);
    int frame = 0;
    authPostTxFrame(77, id_, record.record(), conn_->inFlight.buffer, header.data(), sequence, &frame, nullptr, 0,
                    nullptr, nullptr, 0, 0, nullptr, 0);
    drain();
    EXPECT_EQ(tunnel_.completionOf(&frame).status, kStatusSuccess);
    return header;
  }
  // A frame of the gateway with its header; the client's machine log after.
  void gatewaySends(const Bytes& header, uint32_t sequence) {
    FrameRecord record;
    Block empty({});
    authPostRxFrame(77, id_, record.record(), &empty.rb, header.data(), static_cast<uint32_t>(header.size()), sequence,
                    nullptr, 0);
    drain();
    EXPECT_EQ(tunnel_.completions(&empty.rb), 1);
  }

  krv::gateway::GatewayBindingPeer gateway_;
  krv::crypto_test::KeyExchangePair pair_;
  uint32_t id_ = 0;
  c_SecHvxConnectionClnt* conn_ = nullptr;
};

// Adler-32 started at 0, written out here apart from the client's.
uint32_t adlerFromZero(const uint8_t* p, size_t n) {
  uint32_t a = 0, b = 0;
  for (size_t i = 0; i < n; ++i) {
    a = (a + p[i]) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

Bytes attribute(uint16_t type, Bytes value = {}) {
  Bytes a{static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(4 + value.size()), 0};
  a.insert(a.end(), value.begin(), value.end());
  return a;
}

TEST_F(BindingGatewayTest, MessagesInTheClearBeforeKeys) {
  const Bytes header = clientSends({attribute(43)}, 43, 5);
  auto m = gateway_.takeClientHeader(header, 5);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->attributes.at(0).type, 43);
  auto reports = gateway_.takeDeliveryReports();
  ASSERT_EQ(reports.size(), 1u);
  authPostMsgDeliveryStatus(reports[0].messageId, id_, 0, reports[0].sequence, 0);
  drain();
  EXPECT_FALSE(conn_->messageInFlight());

  krv::gateway::GwAuthMessage reply;
  reply.attributes.push_back({42, {}});
  machineLog().clear();
  gatewaySends(gateway_.makeHeader(reply, 6), 6);
  EXPECT_EQ(std::count(machineLog().begin(), machineLog().end(), "binding " + std::to_string(id_) + " IN_RANGE_TEST"),
            1);
}

TEST_P(BindingGatewayTest, PreKeyedMessagesAndFramesBothWays) {
  const Suite s = GetParam();
  preKey(s);
  // A client message, encrypted, opened by the gateway.
  const Bytes header = clientSends({attribute(43)}, 43, 9);
  auto m = gateway_.takeClientHeader(header, 9);
  ASSERT_TRUE(m) << s.name;
  EXPECT_EQ(m->attributes.at(0).type, 43);
  // A gateway message, encrypted, opened by the client.
  krv::gateway::GwAuthMessage reply;
  reply.attributes.push_back({42, {}});
  machineLog().clear();
  gatewaySends(gateway_.makeHeader(reply, 10), 10);
  EXPECT_EQ(std::count(machineLog().begin(), machineLog().end(), "binding " + std::to_string(id_) + " IN_RANGE_TEST"),
            1)
      << s.name;

  // Data frames: client to gateway.
  const uint8_t aad[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint32_t checksum = s.mode == 3 ? 0 : 4, pad = s.mode == 3 ? 1 : 16;
  const uint32_t payload = 100;
  const uint32_t padding = (pad - (payload + checksum + 2) % pad) % pad;
  const uint32_t total = payload + padding + checksum + 2 + s.tagLength;
  Bytes data(total, 0);
  for (uint32_t i = 0; i < payload; ++i) data[i] = static_cast<uint8_t>(i);
  Block out(data);
  FrameRecord txRecord;
  int txFrame = 0;
  uint32_t sum = 0;
  authPostTxFrame(77, id_, txRecord.record(), nullptr, nullptr, 21, &txFrame, &out.rb, total - payload, &sum, nullptr,
                  0, 1, aad, 8);
  drain();
  ASSERT_EQ(tunnel_.completionOf(&txFrame).status, kStatusSuccess) << s.name;
  auto opened = gateway_.session()->unprotectFrame(out.bytes, 21, aad);
  ASSERT_TRUE(opened) << s.name;
  EXPECT_EQ(opened->payload, Bytes(data.begin(), data.begin() + payload));
  EXPECT_EQ(opened->type, 1u);

  // Gateway to client, then the same frame tampered.
  // CBC frames carry the checksum of their payload, which the tunnel checks
  // (the binding block check); GCM frames their tag.
  const uint32_t expected = adlerFromZero(data.data(), payload);
  Bytes checksumBytes(checksum, 0);
  if (checksum) std::memcpy(checksumBytes.data(), &expected, 4);
  const Bytes sealed = gateway_.session()->protectFrame(Bytes(data.begin(), data.begin() + payload), 22, aad,
                                                        checksumBytes, 1);
  Block good(sealed), bad(sealed);
  bad.bytes[10] ^= 0x40;
  FrameRecord r1, r2;
  authPostRxFrame(77, id_, r1.record(), &good.rb, nullptr, 0, 22, aad, 8);
  drain();
  EXPECT_EQ(tunnel_.completionOf(&good.rb).status, kStatusSuccess) << s.name;
  EXPECT_EQ(tunnel_.completionOf(&good.rb).length, payload) << s.name;
  EXPECT_EQ(std::memcmp(good.bytes.data(), data.data(), payload), 0);
  authPostRxFrame(77, id_, r2.record(), &bad.rb, nullptr, 0, 23, aad, 8);
  drain();
  const auto badCompletion = tunnel_.completionOf(&bad.rb);
  if (s.mode == 3) {
    EXPECT_EQ(badCompletion.status, kStatusSecBadRecord) << s.name;
  } else {
    const auto goodCompletion = tunnel_.completionOf(&good.rb);
    ASSERT_NE(goodCompletion.checksum, nullptr);
    uint32_t carried;
    std::memcpy(&carried, goodCompletion.checksum, 4);
    EXPECT_EQ(authVerifyFrameChecksum(77, id_, &good.rb, payload, &carried), kStatusSuccess);
    // The tampered frame opens, but its payload no longer matches its checksum.
    bool refused = badCompletion.status == kStatusSecBadRecord;
    if (!refused && badCompletion.checksum) {
      std::memcpy(&carried, badCompletion.checksum, 4);
      RequestBlock view = bad.rb;
      view.length = badCompletion.length;
      refused = authVerifyFrameChecksum(77, id_, &view, badCompletion.length, &carried) == kStatusFail;
    }
    EXPECT_TRUE(refused) << s.name;
  }
}

// A real-time re-key that the gateway starts: the client's outgoing records
// take the new keys at once, its incoming ones switch over at the gateway's
// first record under them, and no record is lost.
TEST_F(BindingGatewayTest, RealTimeRekeyStartedByTheGatewaySwitchesOver) {
  constexpr uint32_t kGcmSuite = 17, kConnection = 0x11223344, kHeader = 6;
  conn_->realTimeCipher = 3;
  conn_->realTimeMacLength = 16;
  krv::crypto_test::KeyExchangePair first, second;
  ASSERT_TRUE(krv::crypto_test::runKeyExchange(first, 1, 7, 3));
  ASSERT_TRUE(krv::crypto_test::runKeyExchange(second, 1, 7, 3));
  conn_->setMaterial(std::move(first.client));
  ASSERT_EQ(conn_->createRtSec(kGcmSuite), kStatusSuccess);
  krv::gateway::GatewayRecordProtection oldKeys(3, 3, 16, first.serverKeys), newKeys(3, 3, 16, second.serverKeys);

  uint64_t sequence = 0;
  int frames[16] = {};  // one frame per sequence number, so each completion is counted apart
  // The client seals one record; the gateway opens it with `keys`.
  auto clientSends = [&](krv::gateway::GatewayRecordProtection& keys) {
    ++sequence;
    Bytes header(kHeader, 0x48), payload(40, static_cast<uint8_t>(sequence));
    RequestBlock blocks[2] = {};
    blocks[0].data = header.data();
    blocks[0].length = kHeader;
    blocks[0].nextSegment = &blocks[1];
    blocks[1].data = payload.data();
    blocks[1].length = static_cast<uint32_t>(payload.size());
    FrameRecord record;
    int* frame = &frames[sequence];
    authPostTxRtFrame(77, id_, record.record(), frame, blocks, kConnection, &sequence);
    drain();
    ASSERT_EQ(tunnel_.completions(frame), 1);
    ASSERT_EQ(tunnel_.completionOf(frame).status, kStatusSuccess);
    RequestBlock* tag = blocks[1].nextSegment;
    ASSERT_NE(tag, nullptr);
    Bytes wire = header;
    wire.insert(wire.end(), payload.begin(), payload.end());
    wire.insert(wire.end(), tag->data, tag->data + tag->length);
    heapFree(tag);
    EXPECT_TRUE(keys.open(wire, kHeader, kConnection, sequence)) << sequence;
  };
  // The gateway seals one record with `keys`; the client opens it.
  auto gatewaySends = [&](krv::gateway::GatewayRecordProtection& keys) {
    ++sequence;
    Bytes wire = keys.seal(Bytes(kHeader, 0x48), Bytes(40, 0x77), kConnection, sequence);
    FrameRecord record;
    int* frame = &frames[sequence];
    authPostRxRtFrame(77, id_, record.record(), frame, wire.data(), static_cast<uint32_t>(wire.size()), kHeader,
                      kConnection, &sequence);
    drain();
    EXPECT_EQ(tunnel_.completions(frame), 1) << sequence;
    EXPECT_EQ(tunnel_.completionOf(frame).status, kStatusSuccess) << sequence;
    EXPECT_EQ(tunnel_.completionOf(frame).length, 16u) << sequence;
  };

  clientSends(oldKeys);
  gatewaySends(oldKeys);
  // The key exchange's new protection waits beside the active one.
  conn_->setMaterial(std::move(second.client));
  ASSERT_EQ(conn_->createRtSec(kGcmSuite), kStatusSuccess);
  ASSERT_TRUE(conn_->hasPendingRtSec());
  clientSends(newKeys);   // outgoing: new keys at once
  gatewaySends(oldKeys);  // the gateway has not switched yet
  gatewaySends(newKeys);  // its first record under the new keys
  EXPECT_EQ(conn_->switchToPending.load(), 1u);
  gatewaySends(newKeys);  // promotes the new protection
  EXPECT_FALSE(conn_->hasPendingRtSec());
  clientSends(newKeys);
}

INSTANTIATE_TEST_SUITE_P(Suites, BindingGatewayTest,
                         ::testing::Values(Suite{"GCM", 17, 3, 16}, Suite{"CBC", 7, 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace binding_gateway_test
