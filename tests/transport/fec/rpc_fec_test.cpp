// Forward error correction over real-time flows, driven through its entry
// points: the payload header on the wire byte for byte, the flow and
// connection tables, the refusal of bad frames, the frames held until the
// server's acknowledgement, and the unit before initialisation. Every test
// ends with both heaps empty.
#include "transport/fec/rpc_fec.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "transport/fec/fec_counters.h"
#include "transport/fec/fec_ctrs.h"
#include "transport/fec/fec_events.h"
#include "transport/fec/fec_platform.h"
#include "tests/transport/fec/rpc_fec_test_support.h"
#include "services/session/client_device.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_session_core.h"

namespace rpc_fec_test {

using krv::testing::FakeTunnelProtocol;
using krv::testing::RecordingCompletion;
using krv::testing::rpcfec::Bytes;
using krv::testing::rpcfec::DeliveryLog;
using krv::testing::rpcfec::FecTunnel;
using krv::testing::rpcfec::fecParameters;
using krv::testing::rpcfec::le16;
using krv::testing::rpcfec::makeDatagram;
using krv::testing::rpcfec::makeIndication;
using krv::testing::rpcfec::WireFrame;

constexpr uint32_t kConnection = 0x51;
constexpr uint16_t kToken = 0x1234;

// GF(2^8) with x^8 + x^4 + x^3 + x^2 + 1, bit by bit.
uint8_t gfMul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  while (b) {
    if (b & 1) p ^= a;
    const bool carry = a & 0x80;
    a = static_cast<uint8_t>(a << 1);
    if (carry) a ^= 0x1D;
    b >>= 1;
  }
  return p;
}

// Parity of equally long sources with one generator row: each coded source is
// its length (two bytes, low first) and its bytes.
Bytes parityOf(const std::vector<Bytes>& sources, const std::vector<uint8_t>& row) {
  Bytes parity(2 + sources[0].size(), 0);
  for (size_t j = 0; j < sources.size(); ++j) {
    Bytes coded{static_cast<uint8_t>(sources[j].size()), static_cast<uint8_t>(sources[j].size() >> 8)};
    coded.insert(coded.end(), sources[j].begin(), sources[j].end());
    for (size_t b = 0; b < coded.size(); ++b) parity[b] ^= gfMul(row[j], coded[b]);
  }
  return parity;
}

// The parity rows of the (6, 4) generator.
const std::vector<uint8_t> kRow4{0x77, 0x40, 0x38, 0x0E};
const std::vector<uint8_t> kRow5{0xC7, 0xA7, 0x0D, 0x6C};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes tenBytes(uint8_t first) {
  Bytes b(10);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

class RpcFecTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    tunnel_ = std::make_unique<FakeTunnelProtocol>();
    wire_ = std::make_unique<FecTunnel>(*tunnel_);
    addService("fec", [] { return succeeded(rpcFecInit()); }, [] { rpcFecShutdown(); });
  }
  void TearDown() override {
    EngineTest::TearDown();
    wire_.reset();
    tunnel_.reset();
  }

  Status create(const ServiceParameters& p, uint32_t connection = kConnection, RtaStatistics* third = nullptr) {
    return rpcFecCreateFlow(0, connection, 0xABCD, &p, &DeliveryLog::deliver, &client_, &device_,
                            third ? third : &third_);
  }
  Status send(const Bytes& datagram, uint32_t token = kToken, uint32_t connection = kConnection) {
    return rpcFecSend(makeDatagram(sends_, connection, token, datagram));
  }

  std::unique_ptr<FakeTunnelProtocol> tunnel_;
  std::unique_ptr<FecTunnel> wire_;
  RecordingCompletion sends_;
  RtaStatistics client_{};
  RtaStatistics device_{};
  RtaStatistics third_{};
  DeliveryLog log_;
};

TEST_F(RpcFecTest, HeaderLengthIsTheRoomInFrontOfTheMessage) { EXPECT_EQ(rpcFecHeaderLength(), 16u); }

TEST_F(RpcFecTest, PlainFrameIsTheDatagramBehindFourBytes) {
  ASSERT_EQ(create(fecParameters(kToken, 0, 0)), kStatusSuccess);
  ASSERT_EQ(rpcFecReleasePending(kConnection, kToken), kStatusSuccess);
  ASSERT_EQ(send(tenBytes(0xA0)), kStatusSuccess);
  const auto frames = wire_->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes, concat({{0xEE, 0x00, 0x34, 0x12}, tenBytes(0xA0)}));
  EXPECT_EQ(frames[0].bytes.size(), 14u);
  EXPECT_EQ(frames[0].sequence, 1u);
  EXPECT_EQ(frames[0].connectionId, kConnection);
  EXPECT_EQ(third_.RTQORSendPackets, 1u);
  EXPECT_TRUE(sends_.eachCompletedOnce());
}

TEST_F(RpcFecTest, FourPlusTwoSendsFourDataFramesThenTwoParityFrames) {
  ASSERT_EQ(create(fecParameters(kToken, 6, 4)), kStatusSuccess);
  ASSERT_EQ(rpcFecReleasePending(kConnection, kToken), kStatusSuccess);
  std::vector<Bytes> sources;
  for (uint8_t i = 0; i < 4; ++i) {
    sources.push_back(tenBytes(static_cast<uint8_t>(0x10 * (i + 1))));
    ASSERT_EQ(send(sources.back()), kStatusSuccess);
  }
  const auto frames = wire_->frames();
  ASSERT_EQ(frames.size(), 6u);
  const uint16_t packed[6] = {0x0086, 0x0486, 0x0886, 0x0C86, 0x1086, 0x1486};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Bytes header{0xEF, 0x01, 0x34, 0x12, 0x01, 0x00, 0x00, 0x00, static_cast<uint8_t>(packed[i]),
                       static_cast<uint8_t>(packed[i] >> 8), 0x0A, 0x00};
    EXPECT_EQ(frames[i].bytes, concat({header, sources[i]}));
    EXPECT_EQ(frames[i].sequence, i + 1);
  }
  const Bytes parity4 = parityOf(sources, kRow4);
  const Bytes parity5 = parityOf(sources, kRow5);
  EXPECT_EQ(frames[4].bytes,
            concat({{0xEF, 0x02, 0x34, 0x12, 0x01, 0x00, 0x00, 0x00, 0x86, 0x10, 0x0C, 0x00}, parity4}));
  EXPECT_EQ(frames[5].bytes,
            concat({{0xEF, 0x02, 0x34, 0x12, 0x01, 0x00, 0x00, 0x00, 0x86, 0x14, 0x0C, 0x00}, parity5}));
  EXPECT_EQ(third_.FECSendDataPackets, 4u);
  EXPECT_EQ(third_.FECSendParityPackets, 2u);
  EXPECT_TRUE(sends_.eachCompletedOnce());
}

TEST_F(RpcFecTest, CoalescingRidesTheParityOfTheLastBlockOnDataFrames) {
  ServiceParameters p = fecParameters(kToken, 6, 4);
  p.fecParityCoalesceTimeOut = 50;
  ASSERT_EQ(create(p), kStatusSuccess);
  ASSERT_EQ(rpcFecReleasePending(kConnection, kToken), kStatusSuccess);
  std::vector<Bytes> sources;
  for (uint8_t i = 0; i < 6; ++i) {
    sources.push_back(tenBytes(static_cast<uint8_t>(0x10 * (i + 1))));
    ASSERT_EQ(send(sources.back()), kStatusSuccess);
  }
  const auto frames = wire_->frames();
  ASSERT_EQ(frames.size(), 6u);  // no frame of parity alone
  const std::vector<Bytes> block1(sources.begin(), sources.begin() + 4);
  EXPECT_EQ(frames[4].bytes, concat({{0xEF, 0x03, 0x34, 0x12, 0x02, 0x00, 0x00, 0x00, 0x86, 0x00, 0x0A, 0x00, 0x86,
                                      0x10, 0x0C, 0x00},
                                     sources[4], parityOf(block1, kRow4)}));
  EXPECT_EQ(frames[5].bytes, concat({{0xEF, 0x03, 0x34, 0x12, 0x02, 0x00, 0x00, 0x00, 0x86, 0x04, 0x0A, 0x00, 0x86,
                                      0x14, 0x0C, 0x00},
                                     sources[5], parityOf(block1, kRow5)}));
  EXPECT_EQ(third_.FECSendCoalescedDataAndParityPackets, 2u);
  EXPECT_TRUE(sends_.eachCompletedOnce());
}

// The session core's real-time size limit keeps parity off a data frame
// that would grow past it: the parity leaves first, in a frame of its own.
TEST_F(RpcFecTest, ParityThatWouldPassTheSizeLimitLeavesAlone) {
  krv::testing::FakeSessionCore core;
  ClientDevice device{};
  device.pathMtuSecond = 60;  // 18 + 12 + 16 stays below 60, 38 + 12 + 16 does not
  core.currentDevice = &device;
  ServiceParameters p = fecParameters(kToken, 6, 4);
  p.fecParityCoalesceTimeOut = 50;
  ASSERT_EQ(create(p), kStatusSuccess);
  ASSERT_EQ(rpcFecReleasePending(kConnection, kToken), kStatusSuccess);
  for (uint8_t i = 0; i < 4; ++i) send(tenBytes(i));
  send(tenBytes(4));        // 10 bytes: parity index 4 rides along
  send(Bytes(30, 0x77));    // 30 bytes: parity index 5 goes first, alone
  const auto frames = wire_->frames();
  ASSERT_EQ(frames.size(), 7u);
  EXPECT_EQ(frames[4].bytes[1] & 3, 3);
  EXPECT_EQ(frames[5].bytes[1] & 3, 2);
  EXPECT_EQ(le16(frames[5].bytes, 8), 0x1486);
  EXPECT_EQ(frames[6].bytes[1] & 3, 1);
  EXPECT_EQ(third_.FECMTUExceeded, 1u);
  EXPECT_EQ(third_.FECSendCoalescedDataAndParityPackets, 1u);
}

// A datagram whose message continues in a second block: the source symbol
// and the frame both follow the chain, and parity rides behind its end.
TEST_F(RpcFecTest, DatagramInTwoBlocksLeavesWhole) {
  ServiceParameters p = fecParameters(kToken, 6, 4);
  p.fecParityCoalesceTimeOut = 50;
  ASSERT_EQ(create(p), kStatusSuccess);
  ASSERT_EQ(rpcFecReleasePending(kConnection, kToken), kStatusSuccess);
  std::vector<Bytes> sources;
  for (uint8_t i = 0; i < 5; ++i) {
    sources.push_back(tenBytes(static_cast<uint8_t>(0x10 * (i + 1))));
    RequestBlock* datagram = makeDatagram(sends_, kConnection, kToken, sources.back());
    if (i == 0 || i == 4) {  // the last 4 bytes move to a block of their own
      FecSendRecord r{};
      std::memcpy(&r, datagram->data, sizeof r);
      auto* tail = static_cast<RequestBlock*>(heapAlloc(fastHeap(), sizeof(RequestBlock) + 4, 0));
      std::memset(tail, 0, sizeof(RequestBlock));
      tail->data = reinterpret_cast<uint8_t*>(tail + 1);
      tail->length = 4;
      std::memcpy(tail->data, r.data + r.totalLength - 4, 4);
      std::memset(r.data + r.totalLength - 4, 0xCC, 4);  // no longer part of the message
      r.firstLength -= 4;
      std::memcpy(datagram->data, &r, sizeof r);
      datagram->nextSegment = tail;
    }
    ASSERT_EQ(rpcFecSend(datagram), kStatusSuccess);
  }
  const auto frames = wire_->frames();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(Bytes(frames[0].bytes.begin() + 12, frames[0].bytes.end()), sources[0]);
  const std::vector<Bytes> block1(sources.begin(), sources.begin() + 4);
  EXPECT_EQ(Bytes(frames[4].bytes.begin() + 16, frames[4].bytes.end()), concat({sources[4], parityOf(block1, kRow4)}));
  EXPECT_TRUE(sends_.eachCompletedOnce());
}

TEST_F(RpcFecTest, FeedbackFrameIsFourBytesAnsweringAFrame) {
  ServiceParameters p = fecParameters(kToken, 6, 4);
  p.fecDynamicEncodingRate = 1;
  ASSERT_EQ(create(p), kStatusSuccess);
  ASSERT_EQ(rpcFecReleasePending(kConnection, kToken), kStatusSuccess);
  RecordingCompletion indications;
  RequestBlock* ind = makeIndication(&indications, kConnection, &log_, 1, {0xEF, 0x04, 0x34, 0x12});
  ASSERT_EQ(rpcFecReceive(ind), kStatusSuccess);
  EXPECT_EQ(indications.statusOf(ind), kStatusSuccess);
  const auto frames = wire_->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes, (Bytes{0xEF, 0x04, 0x34, 0x12}));
  EXPECT_EQ(frames[0].connectionId, kConnection);
}

TEST_F(RpcFecTest, HeaderReadRefusesShortAndForeignHeaders) {
  FecFrameHeader h{};
  const Bytes data{0xEF, 0x01, 0x34, 0x12, 1, 0, 0, 0, 0x86, 0x00, 0x0A};
  EXPECT_EQ(fecFrameHeaderRead(data.data(), data.size(), &h), kStatusFail);  // 11 of 12 bytes
  const Bytes combined{0xEF, 0x03, 0x34, 0x12, 1, 0, 0, 0, 0x86, 0x00, 0x0A, 0x00, 0x86, 0x10, 0x0C};
  EXPECT_EQ(fecFrameHeaderRead(combined.data(), combined.size(), &h), kStatusFail);
  const Bytes foreign{0xED, 0x00, 0x34, 0x12};
  EXPECT_EQ(fecFrameHeaderRead(foreign.data(), foreign.size(), &h), kStatusFail);
  const Bytes plain{0xEE, 0x00, 0x34, 0x12};
  ASSERT_EQ(fecFrameHeaderRead(plain.data(), plain.size(), &h), kStatusSuccess);
  EXPECT_EQ(h.token, 0x1234);
}

// --- refusals ---------------------------------------------------------------------------------

struct Refusal {
  std::string name;
  uint16_t token;  // of the flow the frame goes to
  Bytes payload;
  Status status;
  size_t misalign = 0;
};

Bytes dataFrame(uint16_t token, uint16_t packed, uint16_t length, size_t bytes, uint8_t flags = 0x01) {
  Bytes f{0xEF, flags, static_cast<uint8_t>(token), static_cast<uint8_t>(token >> 8), 1, 0, 0, 0,
          static_cast<uint8_t>(packed), static_cast<uint8_t>(packed >> 8), static_cast<uint8_t>(length),
          static_cast<uint8_t>(length >> 8)};
  f.resize(f.size() + bytes, 0x5A);
  return f;
}

TEST_F(RpcFecTest, BadFramesAreCompletedWithTheirStatusAndLeaveNothing) {
  constexpr uint16_t kProtected = 0x0101;
  constexpr uint16_t kPlain = 0x0202;
  constexpr uint16_t kFixed = 0x0303;
  ServiceParameters dynamic = fecParameters(kProtected, 6, 4);
  dynamic.fecDynamicEncodingRate = 1;
  ASSERT_EQ(create(dynamic), kStatusSuccess);
  ASSERT_EQ(create(fecParameters(kPlain, 0, 0)), kStatusSuccess);
  ASSERT_EQ(create(fecParameters(kFixed, 6, 4)), kStatusSuccess);

  const auto packed = [](uint32_t n, uint32_t k, uint32_t i) { return fecPack(n, k, i); };
  const std::vector<Refusal> cases = {
      {"plain byte on a protected flow", kProtected, {0xEE, 0x00, 0x01, 0x01, 1, 2, 3, 4}, kStatusFail},
      {"protected byte on a plain flow", kPlain, dataFrame(kPlain, packed(6, 4, 0), 8, 8), kStatusSuccess},
      {"neither byte", kProtected, {0xED, 0x00, 0x01, 0x01}, kStatusSuccess},
      {"unknown token", 0x0999, dataFrame(0x0999, packed(6, 4, 0), 8, 8), kStatusSuccess},
      {"L + 12 above the length", kProtected, dataFrame(kProtected, packed(6, 4, 0), 9, 8), kStatusFail},
      {"L + 12 below the length", kProtected, dataFrame(kProtected, packed(6, 4, 0), 7, 8), kStatusFail},
      {"index 31", kProtected, dataFrame(kProtected, packed(6, 4, 31), 8, 8), kStatusFail},
      {"index n", kProtected, dataFrame(kProtected, packed(6, 4, 6), 8, 8), kStatusFail},
      {"n above the flow's", kProtected, dataFrame(kProtected, packed(7, 4, 0), 8, 8), kStatusFail},
      {"k of 0", kProtected, dataFrame(kProtected, packed(6, 0, 0), 8, 8), kStatusFail},
      {"k = n", kProtected, dataFrame(kProtected, packed(4, 4, 0), 8, 8), kStatusFail},
      {"header cut short", kProtected, {0xEF, 0x01, 0x01, 0x01, 1, 0, 0, 0}, kStatusFail},
      {"payload under four bytes", kProtected, {0xEF, 0x04, 0x01}, kStatusFail},
      {"misaligned payload", kProtected, dataFrame(kProtected, packed(6, 4, 0), 8, 8), kStatusFail, 1},
      {"feedback without 0x04", kProtected, {0xEF, 0x00, 0x01, 0x01}, kStatusFail},
      {"feedback of five bytes", kProtected, {0xEF, 0x04, 0x01, 0x01, 0x00}, kStatusFail},
      {"feedback on a fixed-rate flow", kFixed, {0xEF, 0x04, 0x03, 0x03}, kStatusFail},
  };
  Bytes combined = dataFrame(kProtected, packed(6, 4, 0), 8, 0, 0x03);
  combined.insert(combined.end(), {0x86, 0x10, 0x0A, 0x00});
  combined.resize(combined.size() + 8 + 10 - 1, 0x33);  // one byte short of 16 + L1 + L2

  std::vector<Refusal> all = cases;
  all.push_back({"16 + L1 + L2 unlike the length", kProtected, combined, kStatusFail});
  for (const Refusal& c : all) {
    SCOPED_TRACE(c.name);
    RecordingCompletion rc;
    const uint32_t fastBefore = heapLiveBlocks(fastHeap());
    const uint32_t utilBefore = heapLiveBlocks(utilityHeap());
    RequestBlock* ind = makeIndication(&rc, kConnection, &log_, 1, c.payload, static_cast<uint32_t>(c.misalign));
    rpcFecReceive(ind);
    EXPECT_EQ(rc.timesCompleted(ind), 1);
    EXPECT_EQ(rc.statusOf(ind), c.status);
    EXPECT_EQ(heapLiveBlocks(fastHeap()), fastBefore);
    EXPECT_EQ(heapLiveBlocks(utilityHeap()), utilBefore);
  }
  EXPECT_TRUE(log_.datagrams().empty());
  EXPECT_TRUE(wire_->frames().empty());  // no feedback answers a refused frame
}

// A frame the tunnel received in two blocks: the datagram still reaches the
// callback in one piece.
TEST_F(RpcFecTest, DatagramReceivedInTwoBlocksIsDeliveredWhole) {
  ASSERT_EQ(create(fecParameters(kToken, 6, 4)), kStatusSuccess);
  Bytes datagram(40);
  for (size_t i = 0; i < datagram.size(); ++i) datagram[i] = static_cast<uint8_t>(0x40 + i);
  Bytes frame = dataFrame(kToken, fecPack(6, 4, 0), 40, 0);
  frame.insert(frame.end(), datagram.begin(), datagram.end());
  RequestBlock* ind = makeIndication(nullptr, kConnection, &log_, 1, Bytes(frame.begin(), frame.begin() + 20));
  auto* rest = static_cast<RequestBlock*>(heapAlloc(fastHeap(), sizeof(RequestBlock) + frame.size() - 20, 0));
  std::memset(rest, 0, sizeof(RequestBlock));
  rest->data = reinterpret_cast<uint8_t*>(rest + 1);
  rest->length = static_cast<uint32_t>(frame.size() - 20);
  std::memcpy(rest->data, frame.data() + 20, rest->length);
  ind->nextSegment = rest;
  ASSERT_EQ(rpcFecReceive(ind), kStatusSuccess);
  EXPECT_EQ(log_.datagrams(), std::vector<Bytes>{datagram});
  EXPECT_TRUE(log_.wellFormed());
}

TEST_F(RpcFecTest, SymbolUnlikeItsBlockIsRefused) {
  ASSERT_EQ(create(fecParameters(kToken, 6, 4)), kStatusSuccess);
  RecordingCompletion rc;
  RequestBlock* first = makeIndication(&rc, kConnection, &log_, 1, dataFrame(kToken, fecPack(6, 4, 1), 8, 8));
  ASSERT_EQ(rpcFecReceive(first), kStatusSuccess);
  EXPECT_EQ(rc.timesCompleted(first), 0);  // the machine holds it
  const uint32_t fastBefore = heapLiveBlocks(fastHeap());
  RequestBlock* unlike = makeIndication(&rc, kConnection, &log_, 2, dataFrame(kToken, fecPack(5, 4, 2), 8, 8));
  EXPECT_EQ(rpcFecReceive(unlike), kStatusFail);
  EXPECT_EQ(rc.timesCompleted(unlike), 1);
  EXPECT_EQ(rc.statusOf(unlike), kStatusFail);
  EXPECT_EQ(heapLiveBlocks(fastHeap()), fastBefore);
}

// --- flow and connection tables ------------------------------------------------------------------

TEST_F(RpcFecTest, FlowTableRefusesBadFlowsAndDuplicates) {
  ASSERT_EQ(create(fecParameters(kToken, 6, 4)), kStatusSuccess);
  EXPECT_EQ(create(fecParameters(kToken, 6, 4)), kStatusFecFlowExists);
  EXPECT_EQ(create(fecParameters(kToken, 0, 0)), kStatusFecFlowExists);
  EXPECT_EQ(create(fecParameters(kToken, 6, 4), kConnection + 1), kStatusSuccess);  // another connection

  struct Bad {
    const char* name;
    ServiceParameters p;
  };
  ServiceParameters off = fecParameters(7, 6, 4);
  off.fecEnableRTQOR = 0;
  const std::vector<Bad> bad = {
      {"n of 32", fecParameters(7, 32, 4)},   {"n = k", fecParameters(7, 4, 4)},
      {"n below k", fecParameters(7, 3, 4)},  {"token 65536", fecParameters(65536, 6, 4)},
      {"token 0", fecParameters(0, 6, 4)},    {"real-time off", off},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(create(b.p), kStatusFail);
  }
  EXPECT_EQ(create(fecParameters(7, 31, 30)), kStatusSuccess);
  EXPECT_EQ(create(fecParameters(8, 0, 0)), kStatusSuccess);
  EXPECT_EQ(rpcFecCreateFlow(0, 0, 1, &bad[0].p, &DeliveryLog::deliver, &client_, &device_, &third_), kStatusFail);
  const ServiceParameters ok = fecParameters(9, 6, 4);
  EXPECT_EQ(rpcFecCreateFlow(0, kConnection, 1, &ok, nullptr, &client_, &device_, &third_), kStatusFail);
  EXPECT_EQ(rpcFecCreateFlow(0, kConnection, 1, &ok, &DeliveryLog::deliver, &client_, nullptr, &third_), kStatusFail);

  EXPECT_EQ(third_.FECFlowSpecCreated, 3u);
  EXPECT_EQ(third_.RTQORFlowSpecCreated, 1u);
  EXPECT_EQ(rpcFecLiveMachines(), 3u);
  EXPECT_EQ(rpcFecDestroyFlow(kConnection, 0x999), kStatusFail);
  EXPECT_EQ(rpcFecDestroyFlow(kConnection, kToken), kStatusSuccess);
  EXPECT_EQ(rpcFecDestroyFlow(kConnection, kToken), kStatusFail);
  EXPECT_EQ(rpcFecLiveMachines(), 2u);
  EXPECT_EQ(create(fecParameters(kToken, 6, 4)), kStatusSuccess);  // the key is free again
}

TEST_F(RpcFecTest, FlowCreationAndReleaseWakeTheTunnelAndAreReported) {
  krv::testing::EventCapture events;
  ServiceParameters p = fecParameters(kToken, 6, 4);
  p.expiryTime = 250;
  p.qosPriority = 3;
  p.dscpEcn = 0x2E;
  p.fecParityCoalesceTimeOut = 20;
  p.fecReceiveTimeOut = 40;
  p.fecEncoderBandwidthOptimization = 300;
  ASSERT_EQ(create(p), kStatusSuccess);
  EXPECT_EQ(rpcFecDestroyFlow(kConnection, kToken), kStatusSuccess);
  const auto args = std::make_tuple(kConnection, uint64_t{0xABCD}, uint32_t{kToken}, 250u, 6u, 4u, 1u, 3u, 0x2Eu,
                                    20u, 40u, 300u);
  EXPECT_TRUE(std::apply([&](auto... a) { return events.reported(krv::fec::EV_EC_RTQOR_FLOW_CREATED, a...); }, args))
      << events.dump();
  EXPECT_TRUE(std::apply([&](auto... a) { return events.reported(krv::fec::EV_EC_RTQOR_FLOW_DESTROYED, a...); }, args))
      << events.dump();
  const auto wakes = wire_->wakes();
  ASSERT_EQ(wakes.size(), 2u);
  EXPECT_EQ(wakes[0].reason, 1u);
  EXPECT_EQ(wakes[1].reason, 2u);
  EXPECT_EQ(wakes[1].ownerReference, 0xABCDu);
  EXPECT_EQ(third_.FECFlowSpecDeleted, 1u);
  EXPECT_EQ(client_.FECFlowSpecDeleted, 1u);

  wire_->refuse(makeStatus(0x80030002));
  EXPECT_EQ(create(fecParameters(kToken, 6, 4)), kStatusFail);  // no tunnel to wake
  EXPECT_EQ(rpcFecLiveMachines(), 0u);
}

TEST_F(RpcFecTest, ConnectionContextsCountTheirUsers) {
  ASSERT_EQ(rpcFecAcquireContext(7), kStatusSuccess);
  EXPECT_EQ(fecConnectionReferences(7), 2);
  ASSERT_EQ(rpcFecReleaseContext(7), kStatusSuccess);
  EXPECT_EQ(fecConnectionReferences(7), 0);
  EXPECT_EQ(fecConnectionCount(), 0u);

  ASSERT_EQ(rpcFecAcquireContext(8), kStatusSuccess);
  ASSERT_EQ(rpcFecAcquireContext(8), kStatusSuccess);
  ASSERT_EQ(rpcFecReleaseContext(8), kStatusSuccess);
  EXPECT_EQ(fecConnectionReferences(8), 2);  // one user left
  ASSERT_EQ(rpcFecReleaseContext(8), kStatusSuccess);
  EXPECT_EQ(fecConnectionCount(), 0u);

  ASSERT_EQ(rpcFecReleaseContext(9), kStatusSuccess);  // never acquired: nothing stays
  EXPECT_EQ(fecConnectionCount(), 0u);
}

TEST_F(RpcFecTest, FlowsOfOneConnectionShareItsSequence) {
  ASSERT_EQ(create(fecParameters(1, 0, 0)), kStatusSuccess);
  ASSERT_EQ(create(fecParameters(2, 0, 0)), kStatusSuccess);
  rpcFecReleasePending(kConnection, 1);
  rpcFecReleasePending(kConnection, 2);
  send(tenBytes(1), 1);
  send(tenBytes(2), 2);
  send(tenBytes(3), 1);
  const auto frames = wire_->frames();
  ASSERT_EQ(frames.size(), 3u);
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].sequence, i + 1);
  EXPECT_EQ(fecConnectionReferences(kConnection), 3);
}

TEST_F(RpcFecTest, EntryPointsRefuseBeforeInitAndAfterShutdown) {
  ASSERT_EQ(create(fecParameters(kToken, 0, 0)), kStatusSuccess);
  ASSERT_EQ(rpcFecShutdown(), kStatusSuccess);
  EXPECT_EQ(rpcFecShutdown(), kStatusFail);
  EXPECT_EQ(create(fecParameters(kToken, 0, 0)), kStatusFail);
  EXPECT_EQ(rpcFecDestroyFlow(kConnection, kToken), kStatusFail);
  EXPECT_EQ(rpcFecReleasePending(kConnection, kToken), kStatusFail);
  EXPECT_EQ(rpcFecAcquireContext(kConnection), kStatusFail);
  EXPECT_EQ(rpcFecReleaseContext(kConnection), kStatusFail);
  RequestBlock* datagram = makeDatagram(sends_, kConnection, kToken, tenBytes(0));
  EXPECT_EQ(rpcFecSend(datagram), kStatusFail);
  EXPECT_EQ(sends_.statusOf(datagram), kStatusFail);
  RecordingCompletion rc;
  RequestBlock* ind = makeIndication(&rc, kConnection, &log_, 1, {0xEE, 0, 0x34, 0x12});
  EXPECT_EQ(rpcFecReceive(ind), kStatusFail);
  EXPECT_EQ(rc.statusOf(ind), kStatusFail);
  ASSERT_EQ(rpcFecInit(), kStatusSuccess);  // the fixture shuts it down
  EXPECT_EQ(rpcFecInit(), kStatusFail);
}

TEST_F(RpcFecTest, SendToAnUnknownFlowCompletesWithZero) {
  RequestBlock* datagram = makeDatagram(sends_, kConnection, kToken, tenBytes(0));
  EXPECT_EQ(rpcFecSend(datagram), kStatusSuccess);
  EXPECT_EQ(sends_.statusOf(datagram), kStatusSuccess);
  EXPECT_TRUE(wire_->frames().empty());
}

TEST_F(RpcFecTest, DatagramWithoutRoomIsRefused) {
  ASSERT_EQ(create(fecParameters(kToken, 0, 0)), kStatusSuccess);
  RequestBlock* datagram = makeDatagram(sends_, kConnection, kToken, tenBytes(0));
  FecSendRecord r{};
  std::memcpy(&r, datagram->data, sizeof r);
  r.data -= 4;  // only 12 bytes of room
  std::memcpy(datagram->data, &r, sizeof r);
  EXPECT_EQ(rpcFecSend(datagram), kStatusFail);
  EXPECT_EQ(sends_.statusOf(datagram), kStatusFail);
}

// --- held frames -------------------------------------------------------------------------------

TEST_F(RpcFecTest, TwelfthHeldFrameDropsTheOldestAndReleaseKeepsOrder) {
  ASSERT_EQ(create(fecParameters(kToken, 0, 0)), kStatusSuccess);
  std::vector<RequestBlock*> sent;
  for (uint8_t i = 0; i < 12; ++i) {
    sent.push_back(makeDatagram(sends_, kConnection, kToken, tenBytes(i)));
    ASSERT_EQ(rpcFecSend(sent.back()), kStatusSuccess);
  }
  EXPECT_TRUE(wire_->frames().empty());
  EXPECT_EQ(sends_.calls(), 1u);
  EXPECT_EQ(sends_.timesCompleted(sent[0]), 1);
  EXPECT_EQ(sends_.statusOf(sent[0]), kStatusSuccess);

  ASSERT_EQ(rpcFecReleasePending(kConnection, kToken), kStatusSuccess);
  send(tenBytes(12));
  const auto frames = wire_->frames();
  ASSERT_EQ(frames.size(), 12u);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(Bytes(frames[i].bytes.begin() + 4, frames[i].bytes.end()), tenBytes(static_cast<uint8_t>(i + 1)));
  }
  EXPECT_TRUE(sends_.eachCompletedOnce());
}

TEST_F(RpcFecTest, HeldFramesExpireInVirtualTime) {
  auto& clock = useVirtualClock();
  ServiceParameters p = fecParameters(kToken, 0, 0);
  p.expiryTime = 100;
  ASSERT_EQ(create(p), kStatusSuccess);
  RequestBlock* old1 = makeDatagram(sends_, kConnection, kToken, tenBytes(1));
  RequestBlock* old2 = makeDatagram(sends_, kConnection, kToken, tenBytes(2));
  rpcFecSend(old1);
  rpcFecSend(old2);
  clock.advanceMs(60);
  RequestBlock* young = makeDatagram(sends_, kConnection, kToken, tenBytes(3));
  rpcFecSend(young);
  EXPECT_EQ(sends_.calls(), 0u);
  clock.advanceMs(60);  // the first two are 120 ms old, the third 60
  ASSERT_EQ(rpcFecReleasePending(kConnection, kToken), kStatusSuccess);
  EXPECT_EQ(sends_.statusOf(old1), kStatusSuccess);
  EXPECT_EQ(sends_.statusOf(old2), kStatusSuccess);
  const auto frames = wire_->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(Bytes(frames[0].bytes.begin() + 4, frames[0].bytes.end()), tenBytes(3));
  EXPECT_EQ(frames[0].expiryMs, 100u);
  EXPECT_TRUE(sends_.eachCompletedOnce());
}

TEST_F(RpcFecTest, DestroyCompletesHeldFrames) {
  ASSERT_EQ(create(fecParameters(kToken, 6, 4)), kStatusSuccess);
  for (uint8_t i = 0; i < 6; ++i) send(tenBytes(i));  // four data frames, two parity, six datagrams held
  EXPECT_EQ(rpcFecDestroyFlow(kConnection, kToken), kStatusSuccess);
  EXPECT_TRUE(wire_->frames().empty());
  EXPECT_EQ(sends_.calls(), 6u);
  EXPECT_TRUE(sends_.eachCompletedOnce());
}

// The tunnel refuses a frame, or takes it and fails it later: either way the
// datagram is completed once with the tunnel's status, and the request made
// in the tunnel's layout is gone.
TEST_F(RpcFecTest, TunnelStatusReachesTheDatagram) {
  ASSERT_EQ(create(fecParameters(kToken, 0, 0)), kStatusSuccess);
  ASSERT_EQ(rpcFecReleasePending(kConnection, kToken), kStatusSuccess);
  struct Case {
    const char* name;
    bool refuse;
    Status status;
  };
  const Case cases[] = {
      {"refused", true, makeStatus(0x80030008)},
      {"failed after taking it", false, makeStatus(0x80000001)},
      {"sent", false, kStatusSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t fastBefore = heapLiveBlocks(fastHeap());
    const uint32_t utilBefore = heapLiveBlocks(utilityHeap());
    RecordingCompletion rc;
    if (c.refuse) wire_->refuse(c.status);
    wire_->completeWith(c.refuse ? kStatusSuccess : c.status);
    RequestBlock* datagram = makeDatagram(rc, kConnection, kToken, tenBytes(0));
    EXPECT_EQ(rpcFecSend(datagram), c.refuse ? c.status : kStatusSuccess);
    EXPECT_EQ(rc.timesCompleted(datagram), 1);
    EXPECT_EQ(rc.statusOf(datagram), c.status);
    wire_->refuse(kStatusSuccess);
    wire_->completeWith(kStatusSuccess);
    EXPECT_EQ(heapLiveBlocks(fastHeap()), fastBefore);
    EXPECT_EQ(heapLiveBlocks(utilityHeap()), utilBefore);
  }
  const auto frames = wire_->frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].bytes, concat({{0xEE, 0x00, 0x34, 0x12}, tenBytes(0)}));
  EXPECT_EQ(frames[1].connectionId, kConnection);
}

}  // namespace rpc_fec_test
