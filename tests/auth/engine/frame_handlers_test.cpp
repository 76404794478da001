// The frame protection handlers on the shared double of the tunnel, which
// counts every frame's completions: each frame must complete exactly once.
#include "auth/engine/frame_handlers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "auth/engine/auth_queue.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "auth/engine/auth_engine_events.h"
#include "tests/auth/engine/auth_engine_fixture.h"
#include "tests/auth/engine/frame_test_support.h"
#include "tests/fixtures/event_capture.h"

namespace frame_handlers_test {

using auth_engine_fixture::AuthEngineTest;
using auth_engine_fixture::FrameRecord;
using frame_test_support::Block;
using frame_test_support::MarkRtSec;
using frame_test_support::XorSession;
using auth_engine_fixture::machineLog;

constexpr uint32_t code(AuthEventCode c) { return static_cast<uint32_t>(c); }

// --- checksum and sizes -------------------------------------------------------------

TEST(AuthFrameChecksumTest, Adler32StartingAtZero) {
  uint8_t abc[] = {'a', 'b', 'c'};
  RequestBlock one{};
  one.data = abc;
  one.length = 3;
  EXPECT_EQ(authFrameChecksum(&one, 3), 0x024A0126u);
  EXPECT_EQ(authFrameChecksum(&one, 100), 0x024A0126u);  // n past the end stops at the end
  EXPECT_EQ(authFrameChecksum(&one, 0), 0u);
  EXPECT_EQ(authFrameChecksum(nullptr, 3), 0u);

  // Two runs: "ab" + "c" linked by segments, then "de" as the next frame of
  // the first run's first block.
  uint8_t ab[] = {'a', 'b'}, c[] = {'c'}, de[] = {'d', 'e'};
  RequestBlock b1{}, b2{}, b3{};
  b1.data = ab;
  b1.length = 2;
  b1.nextSegment = &b2;
  b2.data = c;
  b2.length = 1;
  b3.data = de;
  b3.length = 2;
  b1.nextFrame = &b3;
  uint8_t whole[] = {'a', 'b', 'c', 'd', 'e'};
  RequestBlock flat{};
  flat.data = whole;
  flat.length = 5;
  EXPECT_EQ(authFrameChecksum(&b1, 5), authFrameChecksum(&flat, 5));
  EXPECT_EQ(authFrameChecksum(&b1, 4), authFrameChecksum(&flat, 4));
}

// Frame-sized and longer buffers of 0xFF (the sums' worst case) and of
// varied bytes: the vector code gives the sums of the byte-by-byte rule,
// reduced modulo 65521, past its 5552-byte blocks too.
TEST(AuthFrameChecksumTest, LongBuffersEqualTheByteByByteSums) {
  auto byteByByte = [](const std::vector<uint8_t>& d) {
    uint32_t a = 0, b = 0;
    for (const uint8_t v : d) {
      a = (a + v) % 65521;
      b = (b + a) % 65521;
    }
    return b << 16 | a;
  };
  for (const size_t n : {1u, 31u, 32u, 33u, 1400u, 5552u, 5553u, 12000u}) {
    std::vector<uint8_t> ones(n, 0xFF);
    std::vector<uint8_t> varied(n);
    for (size_t i = 0; i < n; ++i) varied[i] = static_cast<uint8_t>(i * 131 + (i >> 7));
    for (std::vector<uint8_t>* d : {&ones, &varied}) {
      RequestBlock flat{};
      flat.data = d->data();
      flat.length = static_cast<uint32_t>(n);
      EXPECT_EQ(authFrameChecksum(&flat, static_cast<uint32_t>(n)), byteByByte(*d)) << n;
    }
  }
}

TEST(AuthFrameSizesTest, OverheadAndCapacity) {
  struct Case {
    uint32_t pad, header, trailer, payload, frame, maxOverhead, padded, capacity;
  };
  const Case cases[] = {
      {16, 4, 6, 10, 100, 25, 12, 76},
      {0, 4, 6, 10, 100, 10, 10, 90},
      {16, 4, 6, 12, 3, 25, 10, 0},  // a frame smaller than its overhead holds nothing
      {1, 8, 16, 5, 24, 24, 24, 0},
  };
  for (const Case& c : cases) {
    const uint32_t d[5] = {0, 0, c.pad, c.header, c.trailer};
    EXPECT_EQ(rtSecMaxOverhead(d), c.maxOverhead) << c.pad << "/" << c.frame;
    EXPECT_EQ(rtSecPaddedOverhead(d, c.payload), c.padded) << c.pad << "/" << c.frame;
    EXPECT_EQ(rtSecPayloadCapacity(d, c.frame), c.capacity) << c.pad << "/" << c.frame;
  }
}

// --- the handlers ---------------------------------------------------------------------

class FrameHandlersTest : public AuthEngineTest {
 protected:
  void SetUp() override {
    AuthEngineTest::SetUp();
    id_ = newBinding();
    conn_ = binding(id_)->connection;
    ASSERT_NE(conn_, nullptr);
  }

  // A received frame with the security header and data.
  struct Rx {
    FrameRecord record;
    std::vector<uint8_t> header;
    Block* data = nullptr;
  };
  void postRx(Rx& rx, uint32_t sequence = 1) {
    ASSERT_EQ(authPostRxFrame(77, id_, rx.record.record(), rx.data ? &rx.data->rb : nullptr, rx.header.data(),
                              static_cast<uint32_t>(rx.header.size()), sequence, nullptr, 0),
              kStatusSuccess);
  }
  // Header {K, flag, K signature bytes, head, attributes}.
  static std::vector<uint8_t> signedHeader(uint8_t k, uint8_t flag, std::vector<uint8_t> message) {
    std::vector<uint8_t> h{k, flag};
    h.insert(h.end(), k, 0x5A);
    h.insert(h.end(), message.begin(), message.end());
    return h;
  }
  // An outgoing message buffer: body = head + attributes (+ tag room when encrypted).
  static uint8_t* messageBuffer(std::vector<uint8_t> attributes, uint8_t encrypt, uint8_t flag, uint8_t k,
                                uint32_t tagRoom = 0) {
    const uint32_t body = 4 + static_cast<uint32_t>(attributes.size()) + tagRoom;
    auto* m = static_cast<uint8_t*>(heapAlloc(utilityHeap(), 12 + body - 4, 0));
    std::memcpy(m, &body, 4);
    m[4] = encrypt;
    m[5] = flag;
    m[6] = k;
    std::memcpy(m + 12, attributes.data(), attributes.size());
    return m;
  }
  std::vector<AuthEventRecord*> takeQueued(AuthEventCode c) {
    std::vector<AuthEventRecord*> keep, taken;
    AuthEventQueue* q = authQueueCurrent();
    while (AuthEventRecord* r = authQueuePopFront(q)) (r->code == code(c) ? taken : keep).push_back(r);
    for (AuthEventRecord* r : keep) authQueuePushTail(q, r);
    return taken;
  }

  uint32_t id_ = 0;
  c_SecHvxConnectionClnt* conn_ = nullptr;
};

TEST_F(FrameHandlersTest, BeforeKeysDataIsNotPassedOn) {
  conn_->keyExchangeKind = 0;
  Rx rx;
  Block data({1, 2, 3, 4});
  rx.data = &data;
  postRx(rx);
  FrameRecord tx, empty;
  Block out({9, 9, 9});
  int frameTx = 0, frameEmpty = 0;
  authPostTxFrame(77, id_, tx.record(), nullptr, nullptr, 1, &frameTx, &out.rb, 0, nullptr, nullptr, 0, 0, nullptr, 0);
  authPostTxFrame(77, id_, empty.record(), nullptr, nullptr, 2, &frameEmpty, nullptr, 0, nullptr, nullptr, 0, 0,
                  nullptr, 0);
  drain();
  EXPECT_EQ(tunnel_.completions(&data.rb), 1);
  EXPECT_EQ(tunnel_.completionOf(&data.rb).length, 0u);
  EXPECT_EQ(tunnel_.completionOf(&data.rb).status, kStatusSuccess);
  EXPECT_EQ(tunnel_.completionOf(&frameTx).status, kStatusSecUnusable);
  EXPECT_EQ(tunnel_.completionOf(&frameEmpty).status, kStatusSuccess);
}

// With keys agreed but no receive session a frame is neither passed on in
// clear nor completed empty: it fails (the tunnel ends the connection) and
// nothing of it is delivered.
TEST_F(FrameHandlersTest, WithKeysButNoReceiveSessionAFrameFails) {
  krv::testing::EventCapture events;
  conn_->keyExchangeKind = 4;
  Rx rx;
  Block data({5, 6, 7, 8});
  rx.data = &data;
  postRx(rx, 9);
  drain();
  EXPECT_EQ(tunnel_.completions(&data.rb), 1);
  EXPECT_EQ(tunnel_.completionOf(&data.rb).status, kStatusSecUnusable);
  EXPECT_EQ(tunnel_.completionOf(&data.rb).length, 0u);
  EXPECT_EQ(data.bytes, (std::vector<uint8_t>{5, 6, 7, 8}));
  EXPECT_TRUE(events.reported(krv::auth::EV_SSI_CRYPTO_NOT_READY, id_, 9u)) << events.dump();
}

TEST_F(FrameHandlersTest, ReceivedFramesWithSessionAreOpened) {
  auto* session = new XorSession(0x33);
  conn_->installNewestSession(session);
  conn_->activateRxSession();
  // payload {1,2}, trailer {type 7, overhead 2}, tag 4 x key; XORed with the key.
  std::vector<uint8_t> plain{1, 2, 5, 2};
  for (auto& b : plain) b ^= 0x33;
  plain.insert(plain.end(), 4, 0x33);
  Rx good, bad;
  Block ok(plain), tampered(plain);
  tampered.bytes.back() ^= 1;
  good.data = &ok;
  bad.data = &tampered;
  postRx(good);
  postRx(bad);
  drain();
  EXPECT_EQ(tunnel_.completionOf(&ok.rb).length, 2u);
  EXPECT_EQ(tunnel_.completionOf(&ok.rb).typeByte, 5u);
  EXPECT_EQ(tunnel_.completionOf(&tampered.rb).status, kStatusSecBadRecord);
  EXPECT_TRUE(tunnel_.noneTwice());
}

TEST_F(FrameHandlersTest, SignedFrameHoldsLaterFramesUntilTheCheck) {
  const std::vector<uint8_t> msgA{0, 0, 0, 0, 16, 0, 8, 0, 5, 0, 19, 0};
  const std::vector<uint8_t> msgC{0, 0, 0, 0, 42, 0, 4, 0};
  Rx a, b, c;
  Block dataA({1}), dataB({2}), dataC({3});
  a.header = signedHeader(2, 1, msgA);
  a.data = &dataA;
  b.data = &dataB;
  c.header = signedHeader(0, 0, msgC);
  c.data = &dataC;
  postRx(a, 10);
  postRx(b, 11);
  postRx(c, 12);
  authDrainQueue();
  EXPECT_EQ(conn_->verifyFrame, authFrameDescriptor<AuthRxFrameDescriptor>(a.record.record()));
  EXPECT_EQ(tunnel_.completions(&dataA.rb) + tunnel_.completions(&dataB.rb) + tunnel_.completions(&dataC.rb), 0);

  authRxFrameDrainAfterKeys(conn_, kStatusSuccess);
  const auto order = tunnel_.order();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0].second, &dataA.rb);
  EXPECT_EQ(order[1].second, &dataB.rb);
  EXPECT_EQ(order[2].second, &dataC.rb);
  auto messages = takeQueued(AuthEventCode::RX_MESSAGE);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]->payload()[8], 1u);  // the checked message
  EXPECT_EQ(messages[1]->payload()[8], 0u);
  uint32_t seq;
  std::memcpy(&seq, messages[0]->payload() + 4, 4);
  EXPECT_EQ(seq, 10u);
  for (auto* r : messages) authFreeEventRecord(r);
  drain();
}

TEST_F(FrameHandlersTest, FailedOrRefusedCheckPostsErrorAndStillCompletes) {
  const std::vector<uint8_t> msg{0, 0, 0, 0, 42, 0, 4, 0};
  Block blocks[4] = {Block({1}), Block({2}), Block({3}), Block({4})};
  for (const bool refused : {false, true}) {
    machineLog().clear();
    Rx a, b;
    Block& dataA = blocks[refused ? 2 : 0];
    Block& dataB = blocks[refused ? 3 : 1];
    a.header = signedHeader(2, refused ? 0 : 1, msg);  // flag 0: the check cannot start
    a.data = &dataA;
    b.data = &dataB;
    postRx(a);
    postRx(b);
    authDrainQueue();
    if (!refused) authRxFrameDrainAfterKeys(conn_, kStatusFail);
    drain();
    // The machine heard ERROR {0x80070005, 45, flag 1, origin 185} and no message.
    EXPECT_EQ(std::count(machineLog().begin(), machineLog().end(),
                         "binding " + std::to_string(id_) + " ERROR"), 1) << refused;
    EXPECT_EQ(std::count(machineLog().begin(), machineLog().end(),
                         "binding " + std::to_string(id_) + " RX_MESSAGE"), 0) << refused;
    EXPECT_EQ(binding(id_)->getErrorReason(), 45u);
    EXPECT_EQ(binding(id_)->getErrorOrigin(), 185u);
    EXPECT_EQ(binding(id_)->getErrorStatus(), kStatusAuthSignatureFailed);
    EXPECT_EQ(binding(id_)->errorFlag, 1u);
    EXPECT_EQ(tunnel_.completions(&dataA.rb), 1);
    EXPECT_EQ(tunnel_.completions(&dataB.rb), 1);
    EXPECT_EQ(conn_->verifyFrame, nullptr);
    // Back to a running machine for the next round.
    binding(id_)->clearError();
    binding(id_)->startChild(binding(id_)->current, auth_engine_fixture::makeTestBinding(binding(id_)));
    drain();
  }
}

TEST_F(FrameHandlersTest, SignedOutgoingFrameLeavesFirstAndDataWaitsBehindIt) {
  conn_->sendInFlight(messageBuffer({42, 0, 4, 0}, 0, 1, 4), 12);
  uint8_t* signedMessage = conn_->inFlight.buffer;
  FrameRecord signedRecord, dataRecord, plainRecord;
  uint8_t headerSigned[64] = {}, headerPlain[64] = {};
  Block data({7, 7, 7});
  int frameSigned = 0, frameData = 0, framePlain = 0;
  authPostTxFrame(77, id_, signedRecord.record(), signedMessage, headerSigned, 5, &frameSigned, nullptr, 0, nullptr,
                  nullptr, 0, 0, nullptr, 0);
  authPostTxFrame(77, id_, dataRecord.record(), nullptr, nullptr, 6, &frameData, &data.rb, 0, nullptr, nullptr, 0, 0,
                  nullptr, 0);
  authPostTxFrame(77, id_, plainRecord.record(), messageBuffer({42, 0, 4, 0}, 0, 0, 0), headerPlain, 7, &framePlain,
                  nullptr, 0, nullptr, nullptr, 0, 0, nullptr, 0);
  authDrainQueue();
  EXPECT_EQ(conn_->signRequest, authFrameDescriptor<AuthTxFrameDescriptor>(signedRecord.record()));
  EXPECT_EQ(tunnel_.completions(&frameSigned), 0);
  EXPECT_EQ(tunnel_.completions(&frameData), 0);
  EXPECT_EQ(tunnel_.completions(&framePlain), 1);  // a message frame is not held behind the signed one
  EXPECT_EQ(headerSigned[0], 4u);
  EXPECT_EQ(headerSigned[1], 1u);
  EXPECT_EQ(std::count(machineLog().begin(), machineLog().end(),
                       "binding " + std::to_string(id_) + " MAKE_SIGNATURE"), 1);
  const uint8_t signature[4] = {0xA1, 0xA2, 0xA3, 0xA4};
  authDrainConnectionRequests(conn_, kStatusSuccess, signature, 4);
  EXPECT_EQ(std::memcmp(headerSigned + 2, signature, 4), 0);
  const auto order = tunnel_.order();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[1].second, &frameSigned);
  EXPECT_EQ(order[2].second, &frameData);
  EXPECT_TRUE(tunnel_.noneTwice());
  drain();
}

TEST_F(FrameHandlersTest, SignatureOfAnotherLengthIsNotCopied) {
  FrameRecord record;
  uint8_t header[64] = {};
  int frame = 0;
  authPostTxFrame(77, id_, record.record(), messageBuffer({42, 0, 4, 0}, 0, 1, 4), header, 5, &frame, nullptr, 0,
                  nullptr, nullptr, 0, 0, nullptr, 0);
  authDrainQueue();
  const uint8_t shortSignature[3] = {1, 2, 3};
  authDrainConnectionRequests(conn_, kStatusSuccess, shortSignature, 3);
  const uint8_t zero[4] = {};
  EXPECT_EQ(std::memcmp(header + 2, zero, 4), 0);
  EXPECT_EQ(tunnel_.completions(&frame), 1);
}

TEST_F(FrameHandlersTest, KeyExchangeMessageUsesOldSessionAndItsFrameTheNew) {
  auto* oldSession = new XorSession(0x11);
  conn_->installNewestSession(oldSession);
  conn_->activateTxSession();
  conn_->installNewestSession(new XorSession(0x22));  // the key exchange's new session
  const std::vector<uint8_t> attributes{42, 0, 4, 0};
  conn_->sendInFlight(messageBuffer(attributes, 1, 0, 0, 4), 12);
  EXPECT_EQ(conn_->keyMessageFlag, 1u);
  FrameRecord record;
  uint8_t header[64] = {};
  // Frame data: payload {5, 6}, trailer room 2, tag room 4.
  Block chain({5, 6, 0, 0, 0, 0, 0, 0});
  int frame = 0;
  authPostTxFrame(77, id_, record.record(), conn_->inFlight.buffer, header, 3, &frame, &chain.rb, 6, nullptr,
                  nullptr, 0, 9, nullptr, 0);
  authDrainQueue();
  EXPECT_EQ(conn_->keyMessageFlag, 0u);
  EXPECT_EQ(conn_->sendSession, conn_->newestSession);
  EXPECT_EQ(conn_->bufferHeld, 0u);
  // The message's attribute area went out XORed with the old key.
  EXPECT_EQ(header[2 + 4], 42 ^ 0x11);
  EXPECT_EQ(header[2 + 4 + 4], 0x11);  // its tag
  // The frame was protected with the new key.
  EXPECT_EQ(tunnel_.completionOf(&frame).status, kStatusSuccess);
  EXPECT_EQ(chain.bytes[0], 5 ^ 0x22);
  EXPECT_EQ(chain.bytes.back(), 0x22);
}

TEST_F(FrameHandlersTest, SendKeyUsedUpFailsTheBindingInsteadOfRepeatingANonce) {
  auto* session = new XorSession(0x44);
  session->setRecordCount(0xFFFFFFFFull);
  conn_->installNewestSession(session);
  conn_->activateTxSession();
  machineLog().clear();
  FrameRecord a, b;
  Block first({5, 6, 0, 0, 0, 0, 0, 0}), second({5, 6, 0, 0, 0, 0, 0, 0});
  authPostTxFrame(77, id_, a.record(), nullptr, nullptr, 1, &first, &first.rb, 6, nullptr, nullptr, 0, 0, nullptr, 0);
  authPostTxFrame(77, id_, b.record(), nullptr, nullptr, 2, &second, &second.rb, 6, nullptr, nullptr, 0, 0, nullptr,
                  0);
  drain();
  EXPECT_EQ(tunnel_.completionOf(&first).status, kStatusSecUnusable);
  EXPECT_EQ(tunnel_.completionOf(&second).status, kStatusSecUnusable);
  EXPECT_EQ(first.bytes[0], 5u);  // nothing was encrypted
  EXPECT_EQ(std::count(machineLog().begin(), machineLog().end(), "binding " + std::to_string(id_) + " ERROR"), 1);
  EXPECT_EQ(binding(id_)->getErrorReason(), 15u);
}

TEST_F(FrameHandlersTest, EncryptionWithoutSendSessionIsRefused) {
  conn_->sendInFlight(messageBuffer({42, 0, 4, 0}, 1, 0, 0, 4), 43);
  FrameRecord record;
  uint8_t header[64] = {};
  int frame = 0;
  authPostTxFrame(77, id_, record.record(), conn_->inFlight.buffer, header, 3, &frame, nullptr, 0, nullptr, nullptr,
                  0, 0, nullptr, 0);
  drain();
  EXPECT_EQ(tunnel_.completions(&frame), 1);
  EXPECT_EQ(tunnel_.completionOf(&frame).status, kStatusSecUnusable);
  EXPECT_EQ(header[2 + 4], 0u);  // nothing went out in clear
  EXPECT_EQ(binding(id_)->getErrorReason(), 15u);  // the binding fails instead of waiting for a delivery
  EXPECT_EQ(binding(id_)->getErrorOrigin(), 1502u);
}

TEST_F(FrameHandlersTest, RealTimeFramesWithoutProtection) {
  FrameRecord rx, tx;
  uint8_t bytes[16] = {};
  uint64_t sequence = 1;
  int frameRx = 0, frameTx = 0;
  Block header({0, 0, 0, 0});
  authPostRxRtFrame(77, id_, rx.record(), &frameRx, bytes, 16, 4, 1, &sequence);
  authPostTxRtFrame(77, id_, tx.record(), &frameTx, &header.rb, 1, &sequence);
  drain();
  EXPECT_EQ(tunnel_.completionOf(&frameRx).status, kStatusSecUnusable);
  EXPECT_EQ(tunnel_.completionOf(&frameTx).status, kStatusAuthNoRtKeys);
}

TEST_F(FrameHandlersTest, RealTimeRekeySwitchesOverWithoutLoss) {
  conn_->installRtSec(new MarkRtSec(1));
  conn_->installRtSec(new MarkRtSec(2));  // pending while 1 is active
  ASSERT_TRUE(conn_->hasPendingRtSec());
  uint64_t sequence = 1;
  // Outgoing records use the new keys at once.
  FrameRecord tx;
  Block out({0, 0, 0, 0});
  int frameTx = 0;
  authPostTxRtFrame(77, id_, tx.record(), &frameTx, &out.rb, 1, &sequence);
  drain();
  EXPECT_EQ(out.bytes[0], 2u);
  // Incoming: old keys, then the first record under the new keys, then one more.
  struct In {
    FrameRecord record;
    uint8_t bytes[8];
    int frame = 0;
  } in[3];
  const uint8_t keys[3] = {1, 2, 2};
  for (int i = 0; i < 3; ++i) {
    std::memset(in[i].bytes, 0, sizeof in[i].bytes);
    in[i].bytes[4] = keys[i];
    authPostRxRtFrame(77, id_, in[i].record.record(), &in[i].frame, in[i].bytes, 8, 4, 1, &sequence);
    drain();
    EXPECT_EQ(tunnel_.completionOf(&in[i].frame).status, kStatusSuccess) << i;
    EXPECT_EQ(tunnel_.completionOf(&in[i].frame).length, 4u) << i;
    if (i == 1) {
      EXPECT_EQ(conn_->switchToPending.load(), 1u);
    }
  }
  // The third record promoted the pending protection.
  EXPECT_FALSE(conn_->hasPendingRtSec());
  EXPECT_EQ(conn_->switchToPending.load(), 0u);
  EXPECT_TRUE(tunnel_.noneTwice());
}

TEST_F(FrameHandlersTest, TeardownCompletesHeldAndQueuedFramesOnce) {
  const std::vector<uint8_t> msg{0, 0, 0, 0, 42, 0, 4, 0};
  Rx held, queued;
  Block dataHeld({1}), dataQueued({2});
  held.header = signedHeader(2, 1, msg);
  held.data = &dataHeld;
  queued.data = &dataQueued;
  postRx(held);
  postRx(queued);
  conn_->sendInFlight(messageBuffer({42, 0, 4, 0}, 0, 1, 4), 12);
  FrameRecord signedRecord, dataRecord;
  uint8_t header[64] = {};
  Block data({7});
  int frameSigned = 0, frameData = 0;
  authPostTxFrame(77, id_, signedRecord.record(), conn_->inFlight.buffer, header, 5, &frameSigned, nullptr, 0,
                  nullptr, nullptr, 0, 0, nullptr, 0);
  authPostTxFrame(77, id_, dataRecord.record(), nullptr, nullptr, 6, &frameData, &data.rb, 0, nullptr, nullptr, 0, 0,
                  nullptr, 0);
  authDrainQueue();
  ASSERT_NE(conn_->verifyFrame, nullptr);
  ASSERT_NE(conn_->signRequest, nullptr);
  binding(id_)->exitWithEvent(code(AuthEventCode::UNBIND));
  drain();
  EXPECT_EQ(binding(id_), nullptr);
  for (const void* f : {static_cast<const void*>(&dataHeld.rb), static_cast<const void*>(&dataQueued.rb),
                        static_cast<const void*>(&frameSigned), static_cast<const void*>(&frameData)})
    EXPECT_EQ(tunnel_.completions(f), 1);
  EXPECT_EQ(tunnel_.completionOf(&dataHeld.rb).status, kStatusCancelled);
  EXPECT_EQ(tunnel_.completionOf(&dataQueued.rb).status, kStatusCancelled);
  EXPECT_EQ(tunnel_.completionOf(&frameSigned).status, kStatusCancelled);
  const auto calls = engine_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "unbind 77"), 1);
}

}  // namespace frame_handlers_test
