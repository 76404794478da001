// The first look at a datagram: lengths, header-length bytes, flags, types
// and the real-time extension walk, and the connection id it names.
#include "transport/frame/hvx_frame_precheck.h"

#include <gtest/gtest.h>

#include <vector>

#include "transport/frame/hvx_frame.h"
#include "base/packet/byte_reads.h"
#include "transport/frame/hvx_wire.h"
#include "core/packet_queue.h"
#include "tests/transport/frame/hvx_golden_frames.h"

using krv::packetbytes::storeBe16;

namespace {

using Bytes = std::vector<uint8_t>;
using Kind = HvxHeaderErrorKind;

// A frame of `size` bytes whose header fields hold what the pre-check reads.
Bytes frame(uint8_t type, size_t size, uint16_t flags = 0x0100) {
  Bytes f(size, 0);
  if (size >= 2) storeBe16(f.data(), static_cast<uint16_t>(size));
  if (size >= 3) f[2] = type;
  if (size >= 20) storeBe16(f.data() + 16, flags);
  if (size >= 16) hvxPutOpaque32(f.data() + 12, 0x0A0B0C0D);
  const uint8_t byte24 = (type == 73 || type == 74) ? 104 : (type >= 77 && type <= 79) ? 36 : 0;
  if (byte24 && size > 24) f[24] = byte24;
  if ((type == 80 || type == 81) && size > 20) f[20] = 64;
  return f;
}

// A real-time frame of `size` bytes with extension headers (type, length) from offset 16.
Bytes rtFrame(size_t size, std::vector<std::pair<uint8_t, uint16_t>> extensions = {}) {
  Bytes f(size, 0);
  storeBe16(f.data(), static_cast<uint16_t>(size));
  f[2] = kHvxFrameRealTime;
  hvxPutOpaque32(f.data() + 4, 0x01020304);
  size_t at = 16;
  uint8_t* nextType = &f[3];
  for (auto [type, length] : extensions) {
    *nextType = type;
    if (at + 4 > f.size()) break;
    storeBe16(f.data() + at + 2, length);
    nextType = &f[at];
    at += length;
  }
  return f;
}

struct PrecheckCase {
  const char* name;
  Bytes bytes;
  Kind error;  // kNone: accepted
};

TEST(HvxPrecheck, RefusesWhatCannotBeRead) {
  Bytes longerThanBlock = frame(kHvxFrameData, 24);
  storeBe16(longerThanBlock.data(), 25);
  Bytes sync104 = frame(kHvxFrameSync, 104);
  Bytes syncByte24 = sync104;
  syncByte24[24] = 100;
  Bytes abortByte24 = frame(kHvxFrameAbort, 36);
  abortByte24[24] = 24;
  Bytes echoByte20 = frame(kHvxFrameEchoRequest, 64);
  echoByte20[20] = 63;
  Bytes frameShorterThanBlock = frame(kHvxFrameSync, 110);
  storeBe16(frameShorterThanBlock.data(), 103);

  const PrecheckCase cases[] = {
      {"two bytes", Bytes{0, 2}, Kind::kHeader},
      {"length field past the datagram", longerThanBlock, Kind::kHeader},
      {"19 bytes", frame(kHvxFrameData, 19), Kind::kHeader},
      {"client flag", frame(kHvxFrameData, 24, 0x0101), Kind::kHeader},
      {"flag 0x2000", frame(kHvxFrameData, 24, 0x2100), Kind::kHeader},
      {"flag 0x8000", frame(kHvxFrameData, 24, 0x8100), Kind::kHeader},
      {"type 82", frame(82, 64), Kind::kHeader},
      {"type 84", frame(84, 64), Kind::kHeader},
      {"type 72", frame(72, 64), Kind::kHeader},
      {"type 86", frame(86, 64), Kind::kHeader},
      {"Sync of 103 bytes", frame(kHvxFrameSync, 103), Kind::kHeader},
      {"Sync of 104", sync104, Kind::kNone},
      {"Sync whose header-length byte is 100", syncByte24, Kind::kHeader},
      {"Sync whose length field says 103", frameShorterThanBlock, Kind::kHeader},
      {"Established of 104", frame(kHvxFrameEstablished, 104), Kind::kNone},
      {"Fragment of 28", frame(kHvxFrameFragment, 28), Kind::kHeader},
      {"Fragment of 29", frame(kHvxFrameFragment, 29), Kind::kNone},
      {"Data with source id in 23", frame(kHvxFrameData, 23), Kind::kHeader},
      {"Data with source id in 24", frame(kHvxFrameData, 24), Kind::kNone},
      {"Data without source id in 20", frame(kHvxFrameData, 20, 0), Kind::kNone},
      {"Abort of 35", frame(kHvxFrameAbort, 35), Kind::kHeader},
      {"Abort of 36", frame(kHvxFrameAbort, 36), Kind::kNone},
      {"Abort whose header-length byte is 24", abortByte24, Kind::kHeader},
      {"Mortis of 36", frame(kHvxFrameMortis, 36), Kind::kNone},
      {"PostMortem of 35", frame(kHvxFramePostMortem, 35), Kind::kHeader},
      {"Echo of 63", frame(kHvxFrameEchoResponse, 63), Kind::kHeader},
      {"Echo of 64", frame(kHvxFrameEchoResponse, 64), Kind::kNone},
      {"Echo whose header-length byte is 63", echoByte20, Kind::kHeader},
      {"type 83 of 39", frame(kHvxFrameInterfaceChange, 39), Kind::kHeader},
      {"type 83 of 40", frame(kHvxFrameInterfaceChange, 40), Kind::kNone},
      // Real-time frames: the "U" extension walk.
      {"U of 15 bytes", rtFrame(15), Kind::kRealTime},
      {"U of 16 without extensions", rtFrame(16), Kind::kNone},
      {"U with an integrity extension", rtFrame(30, {{2, 8}}), Kind::kNone},
      {"U with two extensions", rtFrame(34, {{7, 4}, {2, 12}}), Kind::kNone},
      {"U integrity extension of 7", rtFrame(30, {{2, 7}}), Kind::kRealTime},
      {"U other extension of 3", rtFrame(30, {{9, 3}}), Kind::kRealTime},
      {"U extension head cut short", rtFrame(18, {{2, 8}}), Kind::kRealTime},
      {"U extension past the datagram", rtFrame(22, {{2, 8}}), Kind::kRealTime},
      {"U extension list past the frame", rtFrame(30, {{2, 8}, {5, 8}}), Kind::kRealTime},
  };
  for (const auto& c : cases) {
    uint32_t id = 0xFFFFFFFF;
    Kind error = Kind::kNone;
    const Status s = hvxPeekFrameConnectionId(c.bytes.data(), c.bytes.size(), &id, &error);
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(s, c.error == Kind::kNone ? kStatusSuccess : kStatusHvxMalformedFrame) << c.name;
  }
}

TEST(HvxPrecheck, RealTimeListMustEndInsideTheFrame) {
  // The extension fits the datagram but not the frame its length field states.
  Bytes f = rtFrame(32, {{2, 8}});
  storeBe16(f.data(), 20);
  uint32_t id;
  Kind error;
  EXPECT_EQ(hvxPeekFrameConnectionId(f.data(), f.size(), &id, &error), kStatusHvxMalformedFrame);
  EXPECT_EQ(error, Kind::kRealTime);
}

TEST(HvxPrecheck, ConnectionIdAsStored) {
  uint32_t id = 0;
  Kind error;
  const Bytes established = krv::testing::hexBytes(krv::testing::kEstablishedHex);
  ASSERT_EQ(hvxPeekFrameConnectionId(established.data(), established.size(), &id, &error), kStatusSuccess);
  EXPECT_EQ(id, krv::testing::kClientId);
  const Bytes rt = krv::testing::hexBytes(krv::testing::kRtHex);
  ASSERT_EQ(hvxPeekFrameConnectionId(rt.data(), rt.size(), &id, &error), kStatusSuccess);
  EXPECT_EQ(id, krv::testing::kClientId);
  // Sync and Echo frames name no connection.
  for (auto hex : {krv::testing::kSyncHex, krv::testing::kEchoHex}) {
    const Bytes f = krv::testing::hexBytes(hex);
    id = 1;
    ASSERT_EQ(hvxPeekFrameConnectionId(f.data(), f.size(), &id, &error, HvxFrameReceiver::kServer), kStatusSuccess);
    EXPECT_EQ(id, 0u);
  }
}

TEST(HvxPrecheck, ClientFlagDependsOnTheReceiver) {
  const Bytes fromClient = krv::testing::hexBytes(krv::testing::kAbortHex);
  const Bytes fromServer = krv::testing::hexBytes(krv::testing::kMortisHex);
  uint32_t id;
  Kind error;
  EXPECT_EQ(hvxPeekFrameConnectionId(fromClient.data(), fromClient.size(), &id, &error), kStatusHvxMalformedFrame);
  EXPECT_EQ(hvxPeekFrameConnectionId(fromClient.data(), fromClient.size(), &id, &error, HvxFrameReceiver::kServer),
            kStatusSuccess);
  EXPECT_EQ(hvxPeekFrameConnectionId(fromServer.data(), fromServer.size(), &id, &error), kStatusSuccess);
  EXPECT_EQ(hvxPeekFrameConnectionId(fromServer.data(), fromServer.size(), &id, &error, HvxFrameReceiver::kServer),
            kStatusHvxMalformedFrame);
}

TEST(HvxPrecheck, ReceiveBlockMustHoldOneSegment) {
  Bytes f = krv::testing::hexBytes(krv::testing::kMortisHex);
  RequestBlock first{};
  first.data = f.data();
  first.length = static_cast<uint32_t>(f.size());
  uint32_t id = 0;
  Kind error;
  EXPECT_EQ(hvxPeekFrameConnectionId(&first, &id, &error), kStatusSuccess);
  EXPECT_EQ(id, krv::testing::kClientId);
  RequestBlock second{};
  first.nextSegment = &second;
  EXPECT_EQ(hvxPeekFrameConnectionId(&first, &id, &error), kStatusHvxMalformedFrame);
  EXPECT_EQ(error, Kind::kNone);
}

}  // namespace
