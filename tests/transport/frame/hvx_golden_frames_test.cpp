// Every frame type against bytes written by hand: the receive checks take
// each apart into the expected fields, and the builders put the same bytes
// back together.
#include "tests/transport/frame/hvx_golden_frames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "transport/frame/hvx_control_block.h"
#include "transport/frame/hvx_extensions.h"
#include "transport/frame/hvx_frame.h"
#include "transport/frame/hvx_frame_builder.h"
#include "transport/frame/hvx_frame_validate.h"
#include "transport/frame/hvx_rt_frame.h"
#include "transport/frame/hvx_version.h"

namespace {

using krv::testing::hexBytes;
using krv::testing::kClientId;
using krv::testing::kClientIdentity;
using krv::testing::kServerId;
using krv::testing::kServerIdentity;
using Bytes = std::vector<uint8_t>;

// The client's view of its connection to the server once established.
HvxPeerView clientView() {
  HvxPeerView v{};
  v.handle = kClientId;
  v.usNCState = 16;
  std::memcpy(v.sPeerPermanentId, kServerIdentity, 32);
  v.ulNCDestinationAddress = kServerId;
  v.ulWindowSizeTx = 64;
  return v;
}

// The gateway's view of the same connection.
HvxPeerView serverView() {
  HvxPeerView v{};
  v.handle = kServerId;
  v.usNCState = 16;
  std::memcpy(v.sPeerPermanentId, kClientIdentity, 32);
  v.ulNCDestinationAddress = kClientId;
  return v;
}

HvxFrameHeader header(uint8_t type, uint8_t count, uint32_t sequence, uint32_t ack, uint32_t destination,
                      uint16_t flags) {
  HvxFrameHeader h{};
  h.type = type;
  h.transmissionCount = count;
  h.sequence = sequence;
  h.acknowledgement = ack;
  h.destinationId = destination;
  h.flags = flags;
  return h;
}

template <class Record>
Bytes build(const Record& record, const uint8_t* identity, const Bytes& body = {}) {
  Bytes out(sizeof record + body.size());
  size_t length = 0;
  EXPECT_EQ(hvxEncodeFrame(record, body.data(), body.size(), out.data(), out.size(), &length), kStatusSuccess);
  EXPECT_EQ(length, out.size());
  EXPECT_EQ(hvxSealFrame(out.data(), out.size(), identity), kStatusSuccess);
  return out;
}

// Checks the frame and returns the record of its header tail in host order.
template <class Record>
Record accept(Bytes frame, const HvxPeerView* peer, HvxReceivedFrame* f,
              HvxFrameReceiver receiver = HvxFrameReceiver::kClient) {
  EXPECT_EQ(hvxValidateFrame(frame.data(), frame.size(), peer, f, receiver), kStatusSuccess);
  EXPECT_EQ(f->verdict, HvxFrameVerdict::kAccept);
  Record r{};
  std::memcpy(&r, frame.data(), sizeof r);
  return r;
}

TEST(HvxGoldenFrames, Sync) {
  const Bytes golden = hexBytes(krv::testing::kSyncHex);
  HvxReceivedFrame f;
  const auto s = accept<HvxSyncFrame>(golden, nullptr, &f, HvxFrameReceiver::kServer);
  EXPECT_EQ(f.header.length, 104);
  EXPECT_EQ(f.header.type, kHvxFrameSync);
  EXPECT_EQ(f.header.sequence, 1u);
  EXPECT_EQ(f.header.flags, 0x0101);
  EXPECT_EQ(f.header.check, 0x990D);
  EXPECT_EQ(s.sourceId, kClientId);
  EXPECT_EQ(s.headerLength, 104);
  EXPECT_EQ(s.heartBeatMultiple, 3);
  EXPECT_EQ(s.heartBeatSeconds, 10);
  EXPECT_EQ(s.options, 3);
  EXPECT_EQ(s.capabilities, 1);
  EXPECT_EQ(s.mtu, 1400);
  EXPECT_EQ(s.mtuCopy, 1400);
  EXPECT_EQ(s.windowSizeTx, 64);
  EXPECT_EQ(s.windowSizeRx, 128);
  EXPECT_EQ(s.minRetransmitCount, 5);
  EXPECT_EQ(s.maxTotalRetransmitMinutes, 2);
  EXPECT_EQ(s.minRetransmitTimeout, 300);
  EXPECT_EQ(s.lifeTimeoutMinutes, 480);
  EXPECT_EQ(s.inactivityTimeoutMinutes, 30);  // 1E 00 as the sender held it
  EXPECT_EQ(s.delayAckTime, 200);
  EXPECT_EQ(std::memcmp(s.identity, kClientIdentity, 32), 0);
  HvxVersionText version{s.versionLength, {}};
  std::memcpy(version.text, s.version, 6);
  EXPECT_EQ(hvxParseVersion(&version), 0x30002u);

  HvxSyncFrame r{};
  r.header = header(kHvxFrameSync, 0, 1, 0, 0, 0x0101);
  r.sourceId = kClientId;
  r.headerLength = 104;
  r.heartBeatMultiple = 3;
  r.heartBeatSeconds = 10;
  r.options = 3;
  r.capabilities = 1;
  r.mtu = r.mtuCopy = 1400;
  r.windowSizeTx = 64;
  r.windowSizeRx = 128;
  r.minRetransmitCount = 5;
  r.maxTotalRetransmitMinutes = 2;
  r.minRetransmitTimeout = 300;
  r.lifeTimeoutMinutes = 480;
  r.inactivityTimeoutMinutes = 30;
  r.delayAckTime = 200;
  std::memcpy(r.identity, kClientIdentity, 32);
  r.versionLength = 6;
  std::memcpy(r.version, kHvxVersionText, 6);
  EXPECT_EQ(build(r, r.identity), golden);
}

TEST(HvxGoldenFrames, Established) {
  const Bytes golden = hexBytes(krv::testing::kEstablishedHex);
  HvxPeerView v = clientView();
  v.usNCState = kHvxStateSyncSent;
  v.ulNCDestinationAddress = 0;  // the server's id arrives with this frame
  HvxReceivedFrame f;
  const auto s = accept<HvxSyncFrame>(golden, &v, &f);
  EXPECT_EQ(f.header.destinationId, kClientId);
  EXPECT_EQ(f.header.acknowledgement, 2u);
  EXPECT_EQ(f.sourceId, kServerId);
  EXPECT_EQ(s.sourceId, kServerId);
  EXPECT_EQ(s.heartBeatMultiple, 2);
  EXPECT_EQ(s.heartBeatSeconds, 15);
  EXPECT_EQ(s.capabilities, 2);
  EXPECT_EQ(s.mtu, 1380);
  EXPECT_EQ(s.windowSizeTx, 128);
  EXPECT_EQ(s.windowSizeRx, 64);
  EXPECT_EQ(s.maxTotalRetransmitMinutes, 3);
  EXPECT_EQ(s.minRetransmitTimeout, 250);
  EXPECT_EQ(s.lifeTimeoutMinutes, 240);
  EXPECT_EQ(s.inactivityTimeoutMinutes, 60);
  EXPECT_EQ(s.delayAckTime, 100);
  EXPECT_EQ(std::memcmp(s.identity, kServerIdentity, 32), 0);

  HvxSyncFrame r{};
  r.header = header(kHvxFrameEstablished, 0, 1, 2, kClientId, 0x0100);
  r.sourceId = kServerId;
  r.headerLength = 104;
  r.heartBeatMultiple = 2;
  r.heartBeatSeconds = 15;
  r.options = 1;
  r.capabilities = 2;
  r.mtu = r.mtuCopy = 1380;
  r.windowSizeTx = 128;
  r.windowSizeRx = 64;
  r.minRetransmitCount = 4;
  r.maxTotalRetransmitMinutes = 3;
  r.minRetransmitTimeout = 250;
  r.lifeTimeoutMinutes = 240;
  r.inactivityTimeoutMinutes = 60;
  r.delayAckTime = 100;
  std::memcpy(r.identity, kServerIdentity, 32);
  r.versionLength = 6;
  std::memcpy(r.version, kHvxVersionText, 6);
  EXPECT_EQ(build(r, r.identity), golden);
}

TEST(HvxGoldenFrames, DataWithEveryExtension) {
  const Bytes golden = hexBytes(krv::testing::kDataHex);
  Bytes frame = golden;
  const HvxPeerView v = clientView();
  HvxReceivedFrame f;
  ASSERT_EQ(hvxValidateFrame(frame.data(), frame.size(), &v, &f), kStatusSuccess);
  ASSERT_EQ(f.verdict, HvxFrameVerdict::kAccept);
  EXPECT_EQ(f.header.transmissionCount, 1);
  EXPECT_EQ(f.header.flags, 0x1F00);
  EXPECT_EQ(f.headerLength, 24);
  EXPECT_TRUE(f.hasTimestamp);
  EXPECT_EQ(f.timestamp, 0x01D9C3A1B2C3D4E5u);

  ASSERT_EQ(f.sackBytes, 8u);
  HvxSackCursor cursor;
  ASSERT_EQ(hvxSackCursorInit(&cursor, f.sackBitmap, f.sackBytes, v.ulWindowSizeTx, f.header.acknowledgement),
            kStatusSuccess);
  std::vector<uint32_t> missing;
  for (uint32_t seq; hvxSackCursorNext(&cursor, &seq);) missing.push_back(seq);
  EXPECT_EQ(missing, (std::vector<uint32_t>{3, 5, 42}));

  ASSERT_EQ(f.bindingDataLength, 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(f.bindingMessage), 5), "AUTH1");
  // The record the binding authenticates: the peer's id (the value as held,
  // written big-endian), length, type, flags, the block's head.
  EXPECT_EQ(Bytes(f.protection, f.protection + f.protectionLength), hexBytes("ddccbbaa 0059 4c 1f00 00080003"));

  HvxControlBlock block;
  ASSERT_EQ(hvxControlBlockOpen(f.payload, f.payloadLength, &block), kStatusSuccess);
  HvxControlCursor items;
  hvxControlCursorInit(&items, block);
  HvxControlItem item;
  ASSERT_TRUE(hvxControlCursorNext(&items, &item));
  EXPECT_EQ(item.type, kHvxControlLinkSlow);
  ASSERT_TRUE(hvxControlCursorNext(&items, &item));
  EXPECT_EQ(item.type, kHvxControlPeerMtu);
  EXPECT_EQ(item.shortValue, 1400);
  ASSERT_TRUE(hvxControlCursorNext(&items, &item));
  EXPECT_EQ(item.type, kHvxControlCloseData);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(item.value), item.valueLength), "bye");
  ASSERT_TRUE(hvxControlCursorNext(&items, &item));
  EXPECT_EQ(item.type, kHvxControlDscpEcn);
  EXPECT_EQ(Bytes(item.value, item.value + item.valueLength), hexBytes("000000b8"));
  ASSERT_TRUE(hvxControlCursorNext(&items, &item));
  EXPECT_EQ(item.type, kHvxControlDscpEcn);
  EXPECT_EQ(item.valueLength, 0);
  EXPECT_EQ(item.value, nullptr);
  EXPECT_FALSE(hvxControlCursorNext(&items, &item));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(f.payload + block.blockLength), f.payloadLength - block.blockLength),
            "hello");

  // Rebuilt from its parts.
  uint8_t control[64];
  HvxControlBlockWriter writer(control, sizeof control);
  const uint8_t bye[] = {'b', 'y', 'e'};
  const uint8_t dscp[] = {0, 0, 0, 0xB8};
  ASSERT_EQ(writer.addShort(kHvxControlLinkSlow, 0), kStatusSuccess);
  ASSERT_EQ(writer.addShort(kHvxControlPeerMtu, 1400), kStatusSuccess);
  ASSERT_EQ(writer.addValue(kHvxControlCloseData, bye, 3), kStatusSuccess);
  ASSERT_EQ(writer.addValue(kHvxControlDscpEcn, dscp, 4), kStatusSuccess);
  ASSERT_EQ(writer.addValue(kHvxControlDscpEcn, nullptr, 0), kStatusSuccess);
  size_t controlLength = 0;
  ASSERT_EQ(writer.finish(&controlLength), kStatusSuccess);
  uint8_t bitmap[8] = {};
  for (uint32_t i : {1u, 3u, 40u}) ASSERT_TRUE(hvxSackMarkMissing(bitmap, sizeof bitmap, i));
  const uint8_t message[] = {'A', 'U', 'T', 'H', '1'};
  const uint8_t payload[] = {'h', 'e', 'l', 'l', 'o'};
  HvxDataFrameParts p{};
  p.header = header(kHvxFrameData, 1, 2, 2, kClientId, kHvxFlagSourceId);
  p.sourceId = kServerId;
  p.hasTimestamp = true;
  p.timestamp = 0x01D9C3A1B2C3D4E5;
  p.sackBitmap = bitmap;
  p.sackBytes = sizeof bitmap;
  p.bindingMessage = message;
  p.bindingLength = sizeof message;
  p.controlBlock = control;
  p.controlBlockLength = static_cast<uint32_t>(controlLength);
  p.payload = payload;
  p.payloadLength = sizeof payload;
  Bytes built(128);
  size_t length = 0;
  ASSERT_EQ(hvxBuildDataFrame(p, built.data(), built.size(), &length), kStatusSuccess);
  built.resize(length);
  ASSERT_EQ(hvxSealFrame(built.data(), built.size(), kServerIdentity), kStatusSuccess);
  EXPECT_EQ(built, golden);
}

TEST(HvxGoldenFrames, Fragment) {
  const Bytes golden = hexBytes(krv::testing::kFragmentHex);
  const HvxPeerView v = clientView();
  HvxReceivedFrame f;
  const auto h = accept<HvxFragmentHeader>(golden, &v, &f);
  EXPECT_EQ(f.header.flags, 0x0140);
  EXPECT_EQ(h.totalLength, 1800);
  EXPECT_EQ(h.offset, 1400);
  EXPECT_EQ(f.payloadLength, 10u);

  HvxFragmentHeader r{};
  r.header = header(kHvxFrameFragment, 0, 3, 2, kClientId, 0x0140);
  r.sourceId = kServerId;
  r.totalLength = 1800;
  r.offset = 1400;
  EXPECT_EQ(build(r, kServerIdentity, hexBytes("00010203040506070809")), golden);
}

TEST(HvxGoldenFrames, MortisAndPostMortem) {
  struct Case {
    std::string_view hex;
    uint8_t type;
    uint32_t sequence;
    uint32_t reason;
    uint32_t status;
  };
  for (const Case& c : {Case{krv::testing::kMortisHex, kHvxFrameMortis, 5, 12, 0x80030001},
                        Case{krv::testing::kPostMortemHex, kHvxFramePostMortem, 6, 0, 0}}) {
    SCOPED_TRACE(c.type);
    const Bytes golden = hexBytes(c.hex);
    const HvxPeerView v = clientView();
    HvxReceivedFrame f;
    const auto m = accept<HvxCloseFrame>(golden, &v, &f);
    EXPECT_EQ(f.header.sequence, c.sequence);
    EXPECT_EQ(m.headerLength, 36);
    EXPECT_EQ(m.terminateReason, c.reason);
    EXPECT_EQ(m.terminateStatus, c.status);

    HvxCloseFrame r{};
    r.header = header(c.type, 0, c.sequence, 3, kClientId, kHvxFlagSourceId);
    r.sourceId = kServerId;
    r.headerLength = 36;
    r.terminateReason = c.reason;
    r.terminateStatus = c.status;
    EXPECT_EQ(build(r, kServerIdentity), golden);
  }
}

TEST(HvxGoldenFrames, AbortCarriesBothChecks) {
  const Bytes golden = hexBytes(krv::testing::kAbortHex);
  const HvxPeerView v = serverView();
  HvxReceivedFrame f;
  const auto a = accept<HvxAbortFrame>(golden, &v, &f, HvxFrameReceiver::kServer);
  EXPECT_EQ(a.ownCheck, 0x4B15);
  EXPECT_EQ(f.abortReason, 42u);
  EXPECT_EQ(f.abortStatus, 0x80030008u);
  EXPECT_EQ(a.reason, 42u);
  EXPECT_EQ(f.sourceId, kClientId);

  HvxAbortFrame r{};
  r.header = header(kHvxFrameAbort, 0, 6, 4, kServerId, 0x0101);
  r.sourceId = kClientId;
  r.headerLength = 36;
  r.reason = 42;
  r.status = 0x80030008;
  EXPECT_EQ(build(r, kClientIdentity), golden);
}

TEST(HvxGoldenFrames, EchoWithPadding) {
  const Bytes golden = hexBytes(krv::testing::kEchoHex);
  HvxReceivedFrame f;
  const auto e = accept<HvxEchoFrame>(golden, nullptr, &f, HvxFrameReceiver::kServer);
  EXPECT_EQ(f.header.sequence, 7u);
  EXPECT_EQ(f.header.acknowledgement, 0x12345678u);
  EXPECT_EQ(e.headerLength, 64);
  uint64_t time;
  std::memcpy(&time, e.timeWords, 8);
  EXPECT_EQ(time, 0x01D9C3A1B2C3D4E5u);
  EXPECT_EQ(f.payloadLength, 8u);  // the padding

  HvxEchoFrame r{};
  r.header = header(kHvxFrameEchoRequest, 0, 7, 0x12345678, 0, kHvxFlagClient);
  r.headerLength = 64;
  const uint64_t sent = 0x01D9C3A1B2C3D4E5;
  std::memcpy(r.timeWords, &sent, 8);
  std::memcpy(r.identity, kClientIdentity, 32);
  EXPECT_EQ(build(r, r.identity, Bytes(8, 0xAA)), golden);
}

TEST(HvxGoldenFrames, InterfaceChange) {
  const Bytes golden = hexBytes(krv::testing::kInterfaceChangeHex);
  const HvxPeerView v = clientView();
  HvxReceivedFrame f;
  const auto c = accept<HvxInterfaceChangeFrame>(golden, &v, &f);
  EXPECT_EQ(f.headerLength, 40);
  EXPECT_EQ(c.values[0], 1u);
  EXPECT_EQ(c.values[1], 2u);
  EXPECT_EQ(c.values[2], 3u);

  HvxInterfaceChangeFrame r{};
  r.header = header(kHvxFrameInterfaceChange, 0, 8, 5, kClientId, kHvxFlagSourceId);
  r.sourceId = kServerId;
  r.headerLength = 40;
  r.values[0] = 1;
  r.values[1] = 2;
  r.values[2] = 3;
  EXPECT_EQ(build(r, kServerIdentity), golden);
}

TEST(HvxGoldenFrames, RealTimeWithAndWithoutIntegrity) {
  const uint8_t payload[] = {'r', 't', '!'};
  for (bool integrity : {false, true}) {
    SCOPED_TRACE(integrity);
    Bytes golden = hexBytes(integrity ? krv::testing::kRtIntegrityHex : krv::testing::kRtHex);
    HvxPeerView v = clientView();
    HvxRtFrameView rt;
    ASSERT_EQ(hvxValidateRtFrame(golden.data(), golden.size(), &v, &rt), kStatusSuccess);
    EXPECT_EQ(rt.destinationId, kClientId);
    EXPECT_EQ(rt.flowTag, 0x0102u);
    EXPECT_EQ(rt.headerLength, integrity ? 24 : 16);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rt.payload), rt.payloadLength), "rt!");
    if (integrity) {
      EXPECT_EQ(rt.checkValueOffset, 20);
      EXPECT_TRUE(hvxRtIntegrityMatches(golden.data(), rt.frameLength, rt.checkValueOffset, kServerId));
      EXPECT_FALSE(hvxRtIntegrityMatches(golden.data(), rt.frameLength, rt.checkValueOffset, kClientId));
      golden.back() ^= 1;
      EXPECT_FALSE(hvxRtIntegrityMatches(golden.data(), rt.frameLength, rt.checkValueOffset, kServerId));
      golden.back() ^= 1;
    } else {
      EXPECT_EQ(rt.checkValueOffset, 0);
    }

    Bytes built(64);
    size_t length = 0;
    ASSERT_EQ(hvxBuildRtFrame(kClientId, 0x0102, integrity, kServerId, payload, sizeof payload, built.data(),
                              built.size(), &length),
              kStatusSuccess);
    built.resize(length);
    EXPECT_EQ(built, golden);
  }
}

// The byte-order routine is its own inverse for every type it knows, and
// changes nothing of a type it does not.
TEST(HvxByteOrder, TwiceIsTheIdentity) {
  for (uint8_t type : {kHvxFrameSync, kHvxFrameEstablished, kHvxFrameFragment, kHvxFrameData, kHvxFrameMortis,
                       kHvxFramePostMortem, kHvxFrameAbort, kHvxFrameEchoRequest, kHvxFrameEchoResponse,
                       kHvxFrameInterfaceChange, kHvxFrameRealTime}) {
    SCOPED_TRACE(type);
    Bytes frame(kHvxSyncHeaderLength);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 37 + 11);
    frame[2] = type;
    const Bytes original = frame;
    ASSERT_EQ(hvxFrameConvertByteOrder(frame.data(), frame.size()), kStatusSuccess);
    EXPECT_NE(frame, original);
    ASSERT_EQ(hvxFrameConvertByteOrder(frame.data(), frame.size()), kStatusSuccess);
    EXPECT_EQ(frame, original);
    ASSERT_EQ(hvxFrameHeaderByteOrder(frame.data(), frame.size()), kStatusSuccess);
    ASSERT_EQ(hvxFrameHeaderByteOrder(frame.data(), frame.size()), kStatusSuccess);
    EXPECT_EQ(frame, original);
  }
  for (uint8_t type : {0, 72, 82, 84, 86, 255}) {
    Bytes frame(kHvxSyncHeaderLength, 0x5A);
    frame[2] = type;
    const Bytes original = frame;
    EXPECT_EQ(hvxFrameHeaderByteOrder(frame.data(), frame.size()), kStatusHvxBadRequest) << int(type);
    EXPECT_EQ(frame, original);
  }
  Bytes shortSync(kHvxSyncHeaderLength - 1, 0);
  shortSync[2] = kHvxFrameSync;
  EXPECT_EQ(hvxFrameHeaderByteOrder(shortSync.data(), shortSync.size()), kStatusHvxBadRequest);
}

}  // namespace
