// The client's proxied DNS and datagrams against the test gateway's
// datagram side, in process: the client's datagram requests and message 87
// go to the gateway's server, which re-originates them through real UDP
// sockets on the loopback interface (DNS to the loopback DNS server, other
// UDP to an echo server) and whose messages 61 and 88 come back to the
// client's reply handling.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <thread>
#include <vector>

#include "net/packet/dns_parser.h"
#include "session/rpc/rpc_messages.h"
#include "proxy/dns/dns_proxied_query.h"
#include "proxy/dns/pending_query_table.h"
#include "proxy/flow/flow_entry.h"
#include "proxy/rpc_tcp/rpc_packet_path.h"
#include "session/dns_servers/dns_proxy_servers.h"
#include "testing/dns/fake_dns_server.h"
#include "testing/gateway/gateway_datagram.h"
#include "testing/gateway/gateway_udp_origin.h"
#include "tests/proxy/dns/dns_gateway_client.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/packet_builder.h"
#include "tests/fixtures/udp_echo_server.h"
#include "tests/fixtures/virtual_clock.h"

namespace dns_gateway_test {

using namespace vpn::proxy;
using krv::gateway::GwUdpEndpoint;
using krv::testing::Bytes;
using namespace dns_gateway_client;

GwUdpEndpoint loopback(uint16_t port) { return gatewayEndpoint4("127.0.0.1", port); }

std::vector<Bytes>& g_delivered = deliveredAnswers();

class DnsGatewayTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    clock_ = &useVirtualClock();
    ASSERT_TRUE(dns_.ok());
    g_delivered.clear();
    setDnsProxyAnswerSink(&deliverAnswer);
    session_.currentDevice = reinterpret_cast<ClientDevice*>(uintptr_t{0x1000});
    session_.addVirtualAddress(krv::testing::silV4("10.0.0.2"), 3);
    session_.setDnsServerLists({krv::testing::silV4("10.9.0.1")}, {krv::testing::silV4("10.9.0.2")});
    client_.captureRequests();
    dnsProxyCancelPending();
    dnsProxyResetServers(true);
  }
  void TearDown() override {
    gateway_.reset();
    origin_.reset();
    dnsProxyCancelPending();
    dnsProxyForgetServers();
    setDnsProxyAnswerSink(nullptr);
    EngineTest::TearDown();
  }

  void startGateway(krv::gateway::GatewayDatagramOptions options = {}) {
    const uint16_t dnsPort = dns_.port(), echoPort = echo_.port();
    origin_ = std::make_unique<krv::gateway::SocketUdpOrigin>([dnsPort, echoPort](const GwUdpEndpoint& d) {
      return loopback(d.port == 53 ? dnsPort : echoPort);
    });
    resolver_ = std::make_unique<krv::gateway::UdpDnsResolver>(loopback(dnsPort));
    gateway_ = std::make_unique<krv::gateway::GatewayDatagramServer>(*origin_, resolver_.get(), client_.sink(),
                                                                     std::move(options));
    origin_->attach(gateway_.get());
  }

  // Moves the client's messages to the gateway, then the gateway's answers
  // back to the client, until `done` holds or nothing more comes.
  bool exchange(const std::function<bool()>& done) {
    return client_.exchange(
        [this](ClientMessages& out) {
          for (auto& [type, payload] : out) gateway_->onClientMessage(type, payload.data(), payload.size());
        },
        done, std::chrono::milliseconds(1));
  }

  uint32_t query(uint16_t id, const char* name, uint16_t type, const char* server = "10.9.0.1",
                 uint16_t port = 40000) {
    return queryFromDevice(id, name, type, server, port);
  }

  krv::testing::FakeSessionCore session_;
  krv::testing::FakePolicyEngine policy_;
  krv::testing::VirtualClock* clock_ = nullptr;
  krv::testing::FakeDnsServer dns_;
  krv::testing::UdpEchoServer echo_{"127.0.0.1", 0};
  std::unique_ptr<krv::gateway::SocketUdpOrigin> origin_;
  std::unique_ptr<krv::gateway::UdpDnsResolver> resolver_;
  std::unique_ptr<krv::gateway::GatewayDatagramServer> gateway_;
  DnsGatewayClient client_{session_};
  std::vector<Bytes>& fromServer_ = client_.fromServer;
};

TEST_F(DnsGatewayTest, NameResolvesThroughDatagrams) {
  dns_.answer("app.corp", 1, {krv::testing::fakeA("app.corp", "10.1.2.3")});
  startGateway();
  EXPECT_EQ(query(0x1111, "app.corp", 1), 1u);
  ASSERT_TRUE(exchange([] { return !g_delivered.empty(); }));
  EXPECT_EQ(firstAddress(g_delivered[0]), "10.1.2.3");
  EXPECT_EQ(pendingQueryTableTotal(), 0u);
}

TEST_F(DnsGatewayTest, NameResolvesThroughMessages87And88) {
  dns_.answer("svc.corp", 1, {krv::testing::fakeA("svc.corp", "10.1.2.4")});
  startGateway();
  session_.dnsConnectorMode = true;
  EXPECT_EQ(query(0x2222, "svc.corp", 1, "10.0.0.1"), 1u);
  ASSERT_TRUE(exchange([] { return !g_delivered.empty(); }));
  EXPECT_EQ(firstAddress(g_delivered[0]), "10.1.2.4");
}

TEST_F(DnsGatewayTest, UdpEchoThroughThePacketPathIsByteExact) {
  startGateway();
  Bytes payload(300);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  Bytes packet = krv::testing::ipv4Packet(17, krv::testing::ip4("10.0.0.2"), krv::testing::ip4("10.1.0.9"),
                                          krv::testing::udpDatagram(45000, 7, payload));
  PacketInfo info;
  ASSERT_EQ(packetParse(info, PacketBuffer{packet.data(), 0, static_cast<uint32_t>(packet.size())}, kIfTypeIp), 0);
  FlowKey key{};
  rpcProxyHandlePacket(std::make_shared<FlowEntry>(key, 2, 0, 0, 5), info);
  ASSERT_TRUE(exchange([this] { return !fromServer_.empty(); }));
  krv::gateway::GwUdpPacket udp;
  ASSERT_EQ(krv::gateway::gwDecodeUdpPacket(fromServer_[0].data(), fromServer_[0].size(), &udp), kStatusSuccess);
  EXPECT_EQ(udp.payload, payload);
  EXPECT_EQ(udp.destination.port, 45000);
  EXPECT_EQ(udp.source.port, 7);
  EXPECT_EQ(Bytes(udp.destination.address.begin(), udp.destination.address.begin() + 4), (Bytes{10, 0, 0, 2}));
}

TEST_F(DnsGatewayTest, TruncatedFirstReplyIsRetriedWithEdns) {
  dns_.answer("big.corp", 1, {krv::testing::fakeA("big.corp", "10.1.2.5")});
  krv::gateway::GatewayDatagramOptions options;
  options.truncateFirstDnsReply = true;
  startGateway(options);
  query(0x3333, "big.corp", 1);
  ASSERT_TRUE(exchange([] { return !g_delivered.empty(); }));
  EXPECT_EQ(dns_.queryCount("big.corp", 1), 2u);
  EXPECT_EQ(firstAddress(g_delivered[0]), "10.1.2.5");
}

TEST_F(DnsGatewayTest, DroppedServerFailsOverAfterFiveTimeouts) {
  dns_.answer("fo.corp", 1, {krv::testing::fakeA("fo.corp", "10.1.2.6")});
  krv::gateway::GatewayDatagramOptions options;
  options.dropServers.push_back({10, 9, 0, 1});
  startGateway(options);
  for (uint16_t i = 0; i < 5; ++i) {
    query(static_cast<uint16_t>(0x4000 + i), "fo.corp", 1, "8.8.8.8");
    exchange([] { return true; });
    clock_->advanceMs(6001);
  }
  query(0x4100, "fo.corp", 1, "8.8.8.8");
  ASSERT_TRUE(exchange([] { return !g_delivered.empty(); }));
  EXPECT_EQ(gateway_->dropped(), 5u);
  EXPECT_EQ(firstAddress(g_delivered[0]), "10.1.2.6");
  // The answer reaches the device from the address it asked.
  EXPECT_EQ(Bytes(g_delivered[0].begin() + 12, g_delivered[0].begin() + 16), (Bytes{8, 8, 8, 8}));
}

}  // namespace dns_gateway_test
