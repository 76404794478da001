// The receive checks: every verdict, the Abort cases before and after the
// Sync, the source id before and after the peer's id is known, the redirector
// identity, and the extension bounds.
#include "transport/frame/hvx_frame_validate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "transport/frame/hvx_frame_builder.h"
#include "transport/frame/hvx_rt_frame.h"
#include "base/packet/byte_reads.h"
#include "tests/transport/frame/hvx_golden_frames.h"

using krv::packetbytes::storeBe16;

namespace {

using krv::testing::hexBytes;
using krv::testing::kClientId;
using krv::testing::kServerId;
using krv::testing::kServerIdentity;
using Bytes = std::vector<uint8_t>;
using Verdict = HvxFrameVerdict;

// "fedcba9876543210" "Pitcher": the identity of a redirector.
const uint8_t kRedirectorIdentity[32] = {'f', 'e', 'd', 'c', 'b', 'a', '9', '8', '7', '6', '5', '4', '3', '2', '1',
                                         '0', 'P', 'i', 't', 'c', 'h', 'e', 'r', 0};
// Another valid identity that the client does not hold for its peer.
const uint8_t kStrangerIdentity[32] = {'1', '2', '3', '4', 0};

HvxPeerView peer(uint16_t state = 16) {
  HvxPeerView v{};
  v.handle = kClientId;
  v.usNCState = state;
  std::memcpy(v.sPeerPermanentId, kServerIdentity, 32);
  std::memcpy(v.sRedirectorPID, kRedirectorIdentity, 32);
  v.ulNCDestinationAddress = kServerId;
  v.ulWindowSizeTx = 64;
  return v;
}

struct DataSpec {
  uint32_t destination = kClientId;
  uint16_t flags = kHvxFlagSourceId;
  uint32_t source = kServerId;
  bool timestamp = false;
  uint32_t sackBytes = 0;
  std::string binding = "";
  std::string payload = "data";
  const uint8_t* identity = kServerIdentity;
};

Bytes dataFrame(const DataSpec& s) {
  HvxDataFrameParts p{};
  p.header.sequence = 9;
  p.header.acknowledgement = 4;
  p.header.destinationId = s.destination;
  p.header.flags = s.flags;
  p.sourceId = s.source;
  p.hasTimestamp = s.timestamp;
  p.timestamp = 77;
  Bytes bitmap(s.sackBytes, 0);
  p.sackBitmap = s.sackBytes ? bitmap.data() : nullptr;
  p.sackBytes = s.sackBytes;
  p.bindingMessage = s.binding.empty() ? nullptr : reinterpret_cast<const uint8_t*>(s.binding.data());
  p.bindingLength = static_cast<uint32_t>(s.binding.size());
  p.payload = reinterpret_cast<const uint8_t*>(s.payload.data());
  p.payloadLength = static_cast<uint32_t>(s.payload.size());
  Bytes f(512);
  size_t length = 0;
  EXPECT_EQ(hvxBuildDataFrame(p, f.data(), f.size(), &length), kStatusSuccess);
  f.resize(length);
  EXPECT_EQ(hvxSealFrame(f.data(), f.size(), s.identity), kStatusSuccess);
  return f;
}

// An Abort from the server: reason, source id, and the identity its check
// at 18 was made with (its own check at 26 is always right).
Bytes abortFrame(uint32_t reason, uint32_t source, const uint8_t* identity) {
  HvxAbortFrame a{};
  a.header.type = kHvxFrameAbort;
  a.header.sequence = 3;
  a.header.destinationId = kClientId;
  a.header.flags = kHvxFlagSourceId;
  a.sourceId = source;
  a.headerLength = 36;
  a.reason = reason;
  a.status = 0x80030008;
  Bytes f(36);
  size_t length;
  EXPECT_EQ(hvxEncodeFrame(a, nullptr, 0, f.data(), f.size(), &length), kStatusSuccess);
  EXPECT_EQ(hvxSealFrame(f.data(), f.size(), identity), kStatusSuccess);
  return f;
}

Bytes resealed(Bytes f, const uint8_t* identity) {
  EXPECT_EQ(hvxSealFrame(f.data(), f.size(), identity), kStatusSuccess);
  return f;
}

struct VerdictCase {
  std::string name;
  Bytes frame;
  std::optional<HvxPeerView> view;
  Verdict verdict;
  Status status;
  HvxFrameReceiver receiver = HvxFrameReceiver::kClient;
};

std::vector<VerdictCase> verdictCases() {
  const Status bad = kStatusHvxBadRequest;
  std::vector<VerdictCase> cases;
  cases.push_back({"a Data frame", dataFrame({}), peer(), Verdict::kAccept, kStatusSuccess});
  cases.push_back({"a real-time frame", hexBytes(krv::testing::kRtHex), peer(), Verdict::kHeaderError, bad});
  cases.push_back({"a frame the pre-check refuses", dataFrame({.flags = kHvxFlagSourceId | kHvxFlagClient}), peer(),
                   Verdict::kHeaderError, kStatusHvxMalformedFrame});

  // The connection.
  cases.push_back({"another connection's id", dataFrame({.destination = kClientId + 1}), peer(),
                   Verdict::kNoConnection, kStatusHvxNoConnection});
  cases.push_back({"a closing connection", dataFrame({}), peer(2048), Verdict::kConnectionEnding,
                   kStatusHvxConnectionEnding});
  cases.push_back({"Data without a connection", dataFrame({}), std::nullopt, Verdict::kNoConnection,
                   kStatusHvxNoConnection});
  cases.push_back({"Established without a connection", hexBytes(krv::testing::kEstablishedHex), std::nullopt,
                   Verdict::kNoConnection, kStatusHvxNoConnection});

  // Identity and check.
  Bytes badIdentitySync = hexBytes(krv::testing::kSyncHex);
  badIdentitySync[52 + 3] = 'g';
  cases.push_back({"a Sync whose identity has a g", resealed(badIdentitySync, badIdentitySync.data() + 52),
                   std::nullopt, Verdict::kHeaderError, bad, HvxFrameReceiver::kServer});
  Bytes badCheck = dataFrame({});
  badCheck[19] ^= 1;
  cases.push_back({"a wrong check", badCheck, peer(), Verdict::kHeaderError, bad});
  cases.push_back({"a check made with another identity", dataFrame({.identity = kStrangerIdentity}), peer(),
                   Verdict::kHeaderError, bad});
  HvxPeerView redirecting = peer();
  redirecting.ulFlags2 = kHvxFlags2RedirectorCheck;
  cases.push_back({"the redirector's identity, checked", dataFrame({.identity = kRedirectorIdentity}), redirecting,
                   Verdict::kAnswerAbort, bad});
  cases.push_back({"the redirector's identity, not checked", dataFrame({.identity = kRedirectorIdentity}), peer(),
                   Verdict::kHeaderError, bad});

  // Fragments carry no identity while the Established frame is awaited.
  Bytes fragment = hexBytes(krv::testing::kFragmentHex);
  cases.push_back({"a Fragment without identity after the Sync", resealed(fragment, nullptr),
                   peer(kHvxStateSyncSent), Verdict::kAccept, kStatusSuccess});
  cases.push_back({"a Fragment without identity later", resealed(fragment, nullptr), peer(), Verdict::kHeaderError,
                   bad});

  // Unauthenticated Abort frames: the check at 18 fails, the one at 26 holds.
  cases.push_back({"an Abort with its identity", abortFrame(9, kServerId, kServerIdentity), peer(),
                   Verdict::kAccept, kStatusSuccess});
  cases.push_back({"an unauthenticated Abort after the Sync", abortFrame(9, kServerId, kStrangerIdentity),
                   peer(kHvxStateSyncSent), Verdict::kAccept, kStatusSuccess});
  cases.push_back({"an unauthenticated Abort once established", abortFrame(9, kServerId, kStrangerIdentity),
                   peer(16), Verdict::kDiscard, bad});
  Bytes bothWrong = abortFrame(9, kServerId, kStrangerIdentity);
  bothWrong[27] ^= 1;
  cases.push_back({"an Abort failing both checks", bothWrong, peer(kHvxStateSyncSent), Verdict::kHeaderError, bad});
  HvxPeerView failover = peer(16);
  failover.ulFlags2 = kHvxFlags2AddressFailover;
  failover.hasAddressList = true;
  failover.addressCount = 2;
  failover.ulPeerAddressUpdates = 7;
  cases.push_back({"unauthenticated Abort 69 of no connection", abortFrame(kHvxReasonAddressGone, 0, kStrangerIdentity),
                   failover, Verdict::kRemoveSenderAddress, bad});
  cases.push_back({"unauthenticated Abort 69 naming a source", abortFrame(kHvxReasonAddressGone, kServerId,
                                                                          kStrangerIdentity),
                   failover, Verdict::kDiscard, bad});
  HvxPeerView early = failover;
  early.usNCState = kHvxStateSyncSent;
  cases.push_back({"unauthenticated Abort 71 with addresses left",
                   abortFrame(kHvxReasonTryNextAddress, 0, kStrangerIdentity), early, Verdict::kNextAddress, bad});
  HvxPeerView exhausted = early;
  exhausted.ulPeerAddressUpdates = 8;
  cases.push_back({"unauthenticated Abort 71 after four rounds", abortFrame(kHvxReasonTryNextAddress, 0,
                                                                            kStrangerIdentity),
                   exhausted, Verdict::kAccept, kStatusSuccess});
  HvxPeerView noList = early;
  noList.hasAddressList = false;
  cases.push_back({"unauthenticated Abort 71 without address list",
                   abortFrame(kHvxReasonTryNextAddress, 0, kStrangerIdentity), noList, Verdict::kAccept,
                   kStatusSuccess});

  // The source id, checked once the peer's id is known.
  cases.push_back({"a wrong source once the peer's id is known", dataFrame({.source = kServerId + 1}), peer(),
                   Verdict::kHeaderError, bad});
  HvxPeerView unknownPeer = peer();
  unknownPeer.ulNCDestinationAddress = 0;
  cases.push_back({"any source before the peer's id is known", dataFrame({.source = kServerId + 1}), unknownPeer,
                   Verdict::kAccept, kStatusSuccess});
  cases.push_back({"an Abort of source 0", abortFrame(9, 0, kServerIdentity), peer(), Verdict::kAccept,
                   kStatusSuccess});

  // Extensions.
  Bytes shortTimestamp = dataFrame({.timestamp = true, .payload = ""});
  storeBe16(shortTimestamp.data(), static_cast<uint16_t>(shortTimestamp.size() - 1));
  shortTimestamp.pop_back();
  cases.push_back({"a timestamp past the frame", resealed(shortTimestamp, kServerIdentity), peer(),
                   Verdict::kHeaderError, bad});
  HvxPeerView wideWindow = peer();
  wideWindow.ulWindowSizeTx = 1024;  // a 128-byte bitmap
  cases.push_back({"a bitmap past the frame", dataFrame({.sackBytes = 8}), wideWindow, Verdict::kHeaderError, bad});
  cases.push_back({"a bitmap of the window's size", dataFrame({.sackBytes = 8, .payload = ""}), peer(),
                   Verdict::kAccept, kStatusSuccess});
  Bytes unaligned = dataFrame({.binding = "ABCDEFG"});
  unaligned[24 + 1] = 7;  // L = 7
  cases.push_back({"a binding block of L 7", resealed(unaligned, kServerIdentity), peer(), Verdict::kAbortConnection,
                   bad});
  Bytes empty = dataFrame({.binding = "ABCD"});
  empty[24 + 3] = 4;  // padding 4 of L 4: no message left
  cases.push_back({"a binding block without message", resealed(empty, kServerIdentity), peer(),
                   Verdict::kAbortConnection, bad});
  Bytes past = dataFrame({.binding = "ABCD", .payload = ""});
  past[24 + 1] = 8;  // L 8, only 4 bytes follow
  cases.push_back({"a binding block past the frame", resealed(past, kServerIdentity), peer(), Verdict::kHeaderError,
                   bad});
  return cases;
}

TEST(HvxFrameValidate, Verdicts) {
  for (VerdictCase& c : verdictCases()) {
    Bytes frame = c.frame;
    HvxReceivedFrame f;
    const HvxPeerView* view = c.view ? &*c.view : nullptr;
    const Status s = hvxValidateFrame(frame.data(), frame.size(), view, &f, c.receiver);
    EXPECT_EQ(f.verdict, c.verdict) << c.name;
    EXPECT_EQ(s, c.status) << c.name;
    EXPECT_EQ(f.status, c.status) << c.name;
    if (c.verdict != Verdict::kAccept) {
      EXPECT_EQ(frame, c.frame) << c.name << ": a refused frame is left as it came";
    }
  }
}

TEST(HvxFrameValidate, MissingFrameIsRefused) {
  HvxReceivedFrame f{};
  f.verdict = Verdict::kAccept;
  EXPECT_EQ(hvxValidateFrame(nullptr, 0, nullptr, &f), kStatusInvalidArg);
  EXPECT_EQ(f.verdict, Verdict::kHeaderError);
  HvxRtFrameView rt{};
  rt.verdict = HvxRtVerdict::kAccept;
  EXPECT_EQ(hvxValidateRtFrame(nullptr, 0, nullptr, &rt), kStatusHvxBadRequest);
  EXPECT_EQ(rt.verdict, HvxRtVerdict::kHeaderError);
}

TEST(HvxFrameValidate, AcceptConvertsTheHeaderInPlace) {
  const Bytes wire = dataFrame({.timestamp = true, .binding = "hi", .payload = "xyz"});
  Bytes frame = wire;
  const HvxPeerView v = peer();
  HvxReceivedFrame f;
  ASSERT_EQ(hvxValidateFrame(frame.data(), frame.size(), &v, &f), kStatusSuccess);
  HvxFrameHeader h;
  std::memcpy(&h, frame.data(), sizeof h);
  EXPECT_EQ(h.length, wire.size());
  EXPECT_EQ(h.sequence, 9u);
  EXPECT_EQ(h.acknowledgement, 4u);
  EXPECT_EQ(h.flags, kHvxFlagSourceId | kHvxFlagTimestamp | kHvxFlagBinding);
  EXPECT_EQ(h.destinationId, kClientId);  // opaque: as stored
  EXPECT_EQ(f.timestamp, 77u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(f.bindingMessage), f.bindingDataLength), "hi");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(f.payload), f.payloadLength), "xyz");
  EXPECT_EQ(f.payload + f.payloadLength, frame.data() + frame.size());
  ASSERT_EQ(hvxFrameConvertByteOrder(frame.data(), frame.size()), kStatusSuccess);
  EXPECT_EQ(frame, wire);
}

TEST(HvxFrameValidate, AnswerAbortReportsTheHeader) {
  HvxPeerView v = peer();
  v.ulFlags2 = kHvxFlags2RedirectorCheck;
  Bytes frame = dataFrame({.identity = kRedirectorIdentity});
  HvxReceivedFrame f;
  hvxValidateFrame(frame.data(), frame.size(), &v, &f);
  ASSERT_EQ(f.verdict, Verdict::kAnswerAbort);
  EXPECT_EQ(f.header.sequence, 9u);  // what the Abort answers
  EXPECT_EQ(f.header.acknowledgement, 4u);
  EXPECT_EQ(f.sourceId, kServerId);
}

TEST(HvxFrameValidate, RealTimeFrames) {
  const Bytes rt = hexBytes(krv::testing::kRtIntegrityHex);
  HvxRtFrameView out;
  struct Case {
    const char* name;
    Bytes frame;
    uint16_t state;
    bool hasPeer;
    HvxRtVerdict verdict;
  };
  Bytes headerOnly = rt;
  headerOnly.resize(24);
  storeBe16(headerOnly.data(), 24);
  Bytes longer = rt;
  storeBe16(longer.data(), static_cast<uint16_t>(rt.size() + 1));
  Bytes notRt = rt;
  notRt[2] = kHvxFrameData;
  const Case cases[] = {
      {"accepted", rt, 16, true, HvxRtVerdict::kAccept},
      {"no connection", rt, 16, false, HvxRtVerdict::kNotOpen},
      {"state 4", rt, 4, true, HvxRtVerdict::kNotOpen},
      {"state 64", rt, 64, true, HvxRtVerdict::kNotOpen},
      {"state 5", rt, 5, true, HvxRtVerdict::kAccept},
      {"state 32", rt, 32, true, HvxRtVerdict::kAccept},
      {"no payload", headerOnly, 16, true, HvxRtVerdict::kHeaderError},
      {"longer than the block", longer, 16, true, HvxRtVerdict::kHeaderError},
      {"not a real-time frame", notRt, 16, true, HvxRtVerdict::kHeaderError},
  };
  for (const Case& c : cases) {
    HvxPeerView v = peer(c.state);
    hvxValidateRtFrame(c.frame.data(), c.frame.size(), c.hasPeer ? &v : nullptr, &out);
    EXPECT_EQ(out.verdict, c.verdict) << c.name;
    EXPECT_EQ(out.status, c.verdict == HvxRtVerdict::kAccept ? kStatusSuccess : kStatusHvxBadRequest) << c.name;
  }
}

}  // namespace
