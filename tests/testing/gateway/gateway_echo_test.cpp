// The gateway's Echo responder and its datagram-size drop, against
// hand-built Echo requests.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "transport/frame/hvx_frame.h"
#include "testing/gateway/gateway_responders.h"
#include "testing/gateway/gateway_transport.h"
#include "tests/testing/gateway/gateway_test_frames.h"

namespace gateway_echo_test {

using namespace krv::gateway;
using krv::gwtest::Bytes;

class EchoCapture final : public GatewayOutput {
 public:
  void sendDatagram(const GatewayPeer&, std::vector<uint8_t> bytes) override { sent.push_back(std::move(bytes)); }
  std::vector<Bytes> sent;
};

// An Echo request in wire order: sequence, time words, the client's
// identifier, then `padding` bytes of 0xA5.
Bytes echoRequest(uint32_t sequence, size_t padding, uint16_t flags = 0x0001) {
  Bytes b(64 + padding, 0xA5);
  krv::gwtest::put16(b, 0, static_cast<uint16_t>(b.size()));
  b[2] = kHvxFrameEchoRequest;
  b[3] = 0;
  krv::gwtest::put32(b, 4, sequence);
  krv::gwtest::put32(b, 8, 0x01020304);
  krv::gwtest::put32(b, 12, 0);
  krv::gwtest::put16(b, 16, flags);
  b[20] = 64;
  b[21] = b[22] = b[23] = 0;
  krv::gwtest::put32(b, 24, 0x11223344);  // word 0 in network order
  for (int i = 0; i < 4; ++i) b[28 + i] = static_cast<uint8_t>(0x55 + i);
  std::memcpy(b.data() + 32, krv::gwtest::kClientIdentity.data(), 32);
  krv::gwtest::seal(b, krv::gwtest::kClientIdentity.data());
  return b;
}

class GatewayEchoTest : public ::testing::Test {
 protected:
  GatewayEchoTest() {
    std::memcpy(config_.identity, krv::gwtest::kGatewayIdentity.data(), 32);
  }
  GatewayTransport& transport() {
    if (!transport_) transport_ = std::make_unique<GatewayTransport>(config_, responders_, out_);
    return *transport_;
  }
  void receive(Bytes frame) { transport().onDatagram(frame.data(), frame.size(), peer_, 1000); }

  GatewayConfig config_;
  RecordingRpcResponder rpc_;
  GatewayResponders responders_{nullptr, &rpc_, nullptr, nullptr, nullptr};
  EchoCapture out_;
  GatewayPeer peer_;
  std::unique_ptr<GatewayTransport> transport_;
};

TEST_F(GatewayEchoTest, AnEchoRequestIsAnsweredWithItsWordsTimeAndPadding) {
  const Bytes request = echoRequest(77, 300);
  receive(request);
  ASSERT_EQ(out_.sent.size(), 1u);
  const Bytes& r = out_.sent[0];
  ASSERT_EQ(r.size(), request.size());
  EXPECT_EQ(r[2], kHvxFrameEchoResponse);
  EXPECT_EQ(krv::gwtest::get32(r, 4), 77u);
  EXPECT_EQ(krv::gwtest::get32(r, 8), 0x01020304u);
  EXPECT_EQ(krv::gwtest::get16(r, 16), 0u) << "no client flag on the gateway's frame";
  EXPECT_TRUE(std::equal(r.begin() + 24, r.begin() + 32, request.begin() + 24)) << "the time as it came";
  EXPECT_TRUE(std::equal(r.begin() + 64, r.end(), request.begin() + 64)) << "the padding kept";
  EXPECT_TRUE(std::equal(r.begin() + 32, r.begin() + 64, krv::gwtest::kGatewayIdentity.begin()));
  EXPECT_TRUE(krv::gwtest::checkHolds(r, krv::gwtest::kGatewayIdentity.data()));
  EXPECT_EQ(transport().counters().echoRequestsIn, 1u);
  EXPECT_EQ(transport().counters().echoResponsesSent, 1u);
}

TEST_F(GatewayEchoTest, RequestsTheChecksRefuseOrTheDropCatchesGetNoAnswer) {
  Bytes badCheck = echoRequest(1, 0);
  badCheck[40] ^= 0xFF;
  receive(badCheck);
  receive(echoRequest(2, 0, 0x0000));  // not from a client
  EXPECT_TRUE(out_.sent.empty());

  transport().setDropDatagramsAbove(1372);
  receive(echoRequest(3, 1373 - 64));
  EXPECT_TRUE(out_.sent.empty());
  EXPECT_EQ(transport().counters().droppedAsTooLong, 1u);
  receive(echoRequest(4, 1372 - 64));
  ASSERT_EQ(out_.sent.size(), 1u);
  EXPECT_EQ(krv::gwtest::get32(out_.sent[0], 4), 4u);
}

}  // namespace gateway_echo_test
