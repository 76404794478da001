// The client's datagram policies and relay against the gateway on the
// namespace bed: the gateway's sockets live in gw and re-originate into
// corp, where an echo server answers UDP. The client side runs in process:
// its datagram messages leave through the relay (the tunnel double keeps
// them), its policy messages through the session double, and both go
// straight to the gateway's servers, whose answers come straight back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "transport/frame/hvx_rt_frame.h"
#include "net/packet/packet_parser.h"
#include "policy/datagram/datagram_relay.h"
#include "session/rpc/rpc_messages.h"
#include "core/heap.h"
#include "tests/policy/datagram/datagram_test_support.h"
#include "tests/fixtures/bed_corp_echo.h"
#include "tests/fixtures/gateway_message_queue.h"
#include "tests/fixtures/netns.h"
#include "tests/fixtures/packet_builder.h"
#include "tests/fixtures/tunnel_test_bed.h"
#include "testing/gateway/gateway_datagram.h"
#include "testing/gateway/gateway_datagram_policy.h"
#include "testing/gateway/gateway_udp_origin.h"
#include "testing/gateway/realtime_echo_responder.h"

namespace datagram_bed_test {

using namespace datagram_test;
using krv::gateway::GwPolicyAnswer;
using krv::testing::BedNamespace;

constexpr const char* kCorpServer = krv::testing::kBedCorpAddress;

std::mutex g_deliveredMu;
std::vector<Bytes> g_delivered;
void recordDelivery(const PacketInfo& p) {
  std::lock_guard<std::mutex> g(g_deliveredMu);
  const uint8_t* start = p.m_pktBuf.data + p.m_startOffset;
  g_delivered.emplace_back(start, start + p.m_network.m_totalSize);
}

class DatagramBedTest : public DatagramEngineTest {
 protected:
  void SetUp() override {
    KRV_REQUIRE_PRIVILEGES();
    DatagramEngineTest::SetUp();
    ASSERT_TRUE(bed_.ok()) << bed_.problem();
    echo_ = krv::testing::startBedCorpEcho(bed_);
    ASSERT_TRUE(echo_ && echo_->ok());
    core_->maxMessageSize = 1400;
    device_.pathMtuSecond = 1300;
    core_->addVirtualAddress(krv::testing::silV4("10.0.0.2"), 3);
    setDatagramRelayDelivery(recordDelivery);
    {
      std::lock_guard<std::mutex> g(g_deliveredMu);
      g_delivered.clear();
    }
    policies_ = std::make_unique<krv::gateway::GatewayDatagramPolicyServer>(fromGateway_.sink());
    bed_.runInGw([&] {
      origin_ = std::make_unique<krv::gateway::SocketUdpOrigin>();
      datagrams_ = std::make_unique<krv::gateway::GatewayDatagramServer>(*origin_, nullptr, fromGateway_.sink());
      origin_->attach(datagrams_.get());
    });
  }
  void TearDown() override {
    if (::testing::Test::IsSkipped()) return;
    datagrams_.reset();
    origin_.reset();
    policies_.reset();
    echo_.reset();
    setDatagramRelayDelivery(nullptr);
    DatagramEngineTest::TearDown();
  }

  // One packet from the device, as the RPC proxy's packet path queues it and
  // the engine thread hands it to the relay.
  void sendFromDevice(const Bytes& packet) {
    const uint32_t size = static_cast<uint32_t>(sizeof(RequestBlock) + sizeof(RpcDataRecord) + 8 + packet.size());
    auto* base = static_cast<uint8_t*>(heapAlloc(fastHeap(), size, 0));
    std::memset(base, 0, sizeof(RequestBlock) + sizeof(RpcDataRecord));
    auto* block = reinterpret_cast<RequestBlock*>(base);
    auto* record = reinterpret_cast<RpcDataRecord*>(base + sizeof(RequestBlock));
    uint8_t* message = base + sizeof(RequestBlock) + sizeof(RpcDataRecord);
    rpcWriteHeader(message, RpcMessageHeader{61, 0, 1, static_cast<uint16_t>(packet.size())});
    std::memcpy(message + 8, packet.data(), packet.size());
    block->requestCode = 0x2002;
    block->data = reinterpret_cast<uint8_t*>(record);
    block->length = sizeof(RpcDataRecord);
    record->connectionHandle = kConnection;
    record->messageCount = 1;
    record->totalLength = static_cast<uint32_t>(8 + packet.size());
    record->remainingLength = record->totalLength;
    record->messages = message;
    ASSERT_EQ(datagramRelaySend(block), kStatusSuccess);
  }

  // Carries the client's messages to the gateway and its answers back until done.
  bool exchange(const std::function<bool()>& done) {
    for (int i = 0; i < 2500; ++i) {
      std::vector<std::pair<uint16_t, Bytes>> out;
      for (const auto& m : core_->sentMessages()) out.emplace_back(m.type, m.payload);
      core_->clearSentMessages();
      for (const auto& d : tunnel_->dispatched()) {
        if (d.messages.size() < 8) continue;
        const RpcMessageHeader h = rpcReadHeader(d.messages.data());
        out.emplace_back(h.type, Bytes(d.messages.begin() + 8, d.messages.end()));
      }
      tunnel_->clearDispatched();
      if (!out.empty()) {
        bed_.runInGw([&] {
          for (auto& [type, payload] : out) {
            if (type == 61 || type == 89) {
              datagrams_->onClientMessage(type, payload.data(), payload.size());
            } else {
              policies_->onClientMessage(type, payload.data(), payload.size());
            }
          }
        });
      }
      for (auto& [type, payload] : fromGateway_.take()) {
        Bytes message(8);
        message[0] = static_cast<uint8_t>(type);
        message[6] = static_cast<uint8_t>(payload.size());
        message[7] = static_cast<uint8_t>(payload.size() >> 8);
        message.insert(message.end(), payload.begin(), payload.end());
        RpcHandlerContext context{nullptr, message.data(), message.data(), message.data() + message.size(),
                                  static_cast<uint32_t>(message.size()), static_cast<uint32_t>(message.size())};
        if (type == 71) rpcqzHandlePolicyReply(nullptr, &context);
        if (type == 73) rpcqzHandleCancelReply(nullptr, &context);
        if (type == 61) rpcDatagramReceive(nullptr, &context);
      }
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  size_t deliveredCount() {
    std::lock_guard<std::mutex> g(g_deliveredMu);
    return g_delivered.size();
  }

  krv::testing::TunnelTestBed bed_;
  std::unique_ptr<krv::testing::UdpEchoServer> echo_;
  std::unique_ptr<krv::gateway::GatewayDatagramPolicyServer> policies_;
  std::unique_ptr<krv::gateway::SocketUdpOrigin> origin_;
  std::unique_ptr<krv::gateway::GatewayDatagramServer> datagrams_;
  krv::testing::GatewayMessageQueue fromGateway_;
};

Bytes payloadOf(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + seed);
  return b;
}

SilSockAddress corp(uint16_t port) {
  SilSockAddress s{};
  s.m_address.ipv4.addr_family = kSilFamilyIpv4;
  inet_pton(AF_INET, kCorpServer, s.m_address.ipv4.addr_b);
  s.m_address.ipv4.port = htons(port);
  return s;
}

TEST_F(DatagramBedTest, AFlowIsAnnouncedWithItsFirstDatagramEchoedAndFreedAtItsEnd) {
  const SilSockAddress local = v4(10, 0, 0, 2, 45000);
  const uint32_t id = install(local, corp(7), 17, params(), 1, 1);
  const Bytes payload = payloadOf(1000, 1);
  sendFromDevice(krv::testing::ipv4Packet(17, krv::testing::ip4("10.0.0.2"), krv::testing::ip4(kCorpServer),
                                          krv::testing::udpDatagram(45000, 7, payload)));
  ASSERT_TRUE(exchange([&] { return deliveredCount() >= 1 && stateOf(id) == kDatagramPolicyAccepted; }));
  EXPECT_EQ(policies_->policies().count(id), 1u);
  const Bytes expected = krv::testing::ipv4Packet(17, krv::testing::ip4(kCorpServer), krv::testing::ip4("10.0.0.2"),
                                                  krv::testing::udpDatagram(7, 45000, payload),
                                                  krv::testing::V4Options{{}, 0, 0, 0, true});
  {
    std::lock_guard<std::mutex> g(g_deliveredMu);
    EXPECT_EQ(g_delivered[0], expected);
  }
  rpcqzCancelDatagramPolicyNow(id);
  ASSERT_TRUE(exchange([&] { return datagramPolicyCounts().policies == 0; }));
  EXPECT_EQ(policies_->cancelled(), (std::vector<uint32_t>{id}));
}

TEST_F(DatagramBedTest, RealtimePoliciesSendFramesAndFallBackToDatagramsWhenRefused) {
  const SilSockAddress local = v4(10, 0, 0, 2, 45001);
  const uint32_t rt = install(local, corp(7), 17, params(1, 0, 0));
  ASSERT_TRUE(exchange([&] { return stateOf(rt) == kDatagramPolicyAccepted; }));
  const Bytes first = krv::testing::ipv4Packet(17, krv::testing::ip4("10.0.0.2"), krv::testing::ip4(kCorpServer),
                                               krv::testing::udpDatagram(45001, 7, payloadOf(200, 2)));
  sendFromDevice(first);
  const auto frames = wire_->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(Bytes(frames[0].bytes.begin() + 4, frames[0].bytes.end()), first);
  EXPECT_TRUE(tunnel_->dispatched().empty());

  policies_->setAnswer(GwPolicyAnswer::RefuseRealtime);
  const SilSockAddress other = v4(10, 0, 0, 2, 45002);
  const uint32_t refused = install(other, corp(7), 17, params(1, 0, 0));
  ASSERT_TRUE(exchange([&] { return stateOf(refused) == kDatagramPolicyAccepted; }));
  const Bytes payload = payloadOf(300, 3);
  sendFromDevice(krv::testing::ipv4Packet(17, krv::testing::ip4("10.0.0.2"), krv::testing::ip4(kCorpServer),
                                          krv::testing::udpDatagram(45002, 7, payload)));
  ASSERT_TRUE(exchange([&] { return deliveredCount() >= 1; }));
  std::lock_guard<std::mutex> g(g_deliveredMu);
  EXPECT_EQ(Bytes(g_delivered[0].end() - static_cast<long>(payload.size()), g_delivered[0].end()), payload);
  EXPECT_EQ(wire_->frames().size(), 1u);
}

}  // namespace datagram_bed_test

namespace datagram_bed_test {

// The gateway's end of a real-time flow, in memory: what its echo sends
// back is kept for the test to hand to the client.
class RealtimeEchoSession final : public krv::gateway::GatewaySession {
 public:
  uint32_t clientId() const override { return kClientId; }
  const uint8_t* clientIdentity() const override { return identity_; }
  Status sendData(const uint8_t*, size_t, bool) override { return kStatusFail; }
  Status sendRealtime(const uint8_t* frame, size_t length) override {
    frames.emplace_back(frame, frame + length);
    return kStatusSuccess;
  }
  static constexpr uint32_t kClientId = 0x5151;
  std::vector<Bytes> frames;

 private:
  uint8_t identity_[32] = {};
};

// A real-time policy accepted by the gateway: its datagrams leave as
// real-time frames, the gateway's echo takes them apart and echoes each on
// the flow, and the client's receive side hands the echoed datagram to the
// device byte for byte as a relayed datagram.
TEST_F(DatagramBedTest, ARealtimePolicysDatagramsComeBackThroughTheGatewaysEcho) {
  constexpr uint32_t kGatewayId = 0x7474;
  krv::gateway::RealtimeEchoOptions options;
  options.ownId = kGatewayId;
  krv::gateway::RealtimeEchoResponder echo(options);
  RealtimeEchoSession session;

  const SilSockAddress local = v4(10, 0, 0, 2, 45003);
  const uint32_t rt = install(local, corp(7), 17, params(1, 0, 0));
  ASSERT_TRUE(exchange([&] { return stateOf(rt) == kDatagramPolicyAccepted; }));
  std::vector<Bytes> sent;
  for (uint8_t i = 0; i < 3; ++i) {
    sent.push_back(krv::testing::ipv4Packet(17, krv::testing::ip4("10.0.0.2"), krv::testing::ip4(kCorpServer),
                                            krv::testing::udpDatagram(45003, 7, payloadOf(100 + 50 * i, i))));
    sendFromDevice(sent.back());
  }
  const auto up = wire_->takeFrames();
  ASSERT_EQ(up.size(), sent.size());
  for (const auto& f : up) {
    Bytes frame(f.bytes.size() + 32);
    size_t length = 0;
    ASSERT_EQ(hvxBuildRtFrame(kGatewayId, f.sequence, false, RealtimeEchoSession::kClientId, f.bytes.data(),
                              f.bytes.size(), frame.data(), frame.size(), &length),
              kStatusSuccess);
    echo.onRealtimeFrame(session, frame.data(), length);
  }
  EXPECT_EQ(echo.counters().datagramsEchoed, sent.size());
  ASSERT_EQ(session.frames.size(), sent.size());
  for (Bytes& frame : session.frames) {
    HvxRtLayout layout{};
    ASSERT_EQ(hvxRtWalkExtensions(frame.data(), frame.size(), static_cast<uint16_t>(frame.size()), &layout),
              kStatusSuccess);
    uint64_t tag = 0;
    for (int i = 0; i < 8; ++i) tag = tag << 8 | frame[8 + i];
    const Bytes payload(frame.begin() + layout.headerLength, frame.end());
    rpcFecReceive(krv::testing::rpcfec::makeIndication(nullptr, kConnection, &device_, tag, payload));
  }
  std::lock_guard<std::mutex> g(g_deliveredMu);
  EXPECT_EQ(g_delivered, sent);
}

}  // namespace datagram_bed_test
