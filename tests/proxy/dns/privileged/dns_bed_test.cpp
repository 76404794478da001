// The client's proxied DNS and datagrams against the gateway's datagram side
// on the namespace bed: the gateway's sockets live in gw and re-originate
// into corp, where dnsmasq answers DNS and an echo server answers other UDP.
// The client side runs in process (its datagram requests and messages 87
// go straight to the gateway's server, whose 61 and 88 come straight back).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <vector>

#include "net/packet/dns_parser.h"
#include "session/rpc/rpc_messages.h"
#include "proxy/dns/dns_proxied_query.h"
#include "proxy/dns/pending_query_table.h"
#include "proxy/flow/flow_entry.h"
#include "proxy/rpc_tcp/rpc_packet_path.h"
#include "session/dns_servers/dns_proxy_servers.h"
#include "testing/gateway/gateway_datagram.h"
#include "testing/gateway/gateway_udp_origin.h"
#include "tests/proxy/dns/dns_gateway_client.h"
#include "tests/fixtures/background_process.h"
#include "tests/fixtures/bed_corp_echo.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/netns.h"
#include "tests/fixtures/packet_builder.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/tunnel_test_bed.h"

namespace dns_bed_test {

using namespace vpn::proxy;
using krv::gateway::GwUdpEndpoint;
using krv::testing::BedNamespace;
using krv::testing::Bytes;
using namespace dns_gateway_client;

constexpr const char* kCorpServer = krv::testing::kBedCorpAddress;  // 10.201.3.2

GwUdpEndpoint corpEndpoint(uint16_t port) { return gatewayEndpoint4(kCorpServer, port); }

std::vector<Bytes>& g_delivered = deliveredAnswers();

class DnsBedTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    KRV_REQUIRE_PRIVILEGES();
    EngineTest::SetUp();
    ASSERT_TRUE(bed_.ok()) << bed_.problem();
    ASSERT_EQ(krv::testing::runCommand("command -v dnsmasq >/dev/null"), 0)
        << "dnsmasq is not installed (scripts/bootstrap installs dnsmasq-base)";
    pidFile_ = files_.file("dnsmasq.pid");
    ASSERT_EQ(bed_.exec(BedNamespace::kCorp,
                        std::string("dnsmasq --no-resolv --no-hosts --bind-interfaces --listen-address=") + kCorpServer +
                            " --port=53 --address=/app.corp/10.1.2.3 --address=/svc.corp/10.1.2.4 --user=root"
                            " --group=root --pid-file=" + pidFile_),
              0);
    // dnsmasq went into the background: no child of this program.
    dnsmasq_ = krv::testing::BackgroundProcess::fromPidFile(pidFile_);
    ASSERT_GT(dnsmasq_.pid(), 0);
    echo_ = krv::testing::startBedCorpEcho(bed_);
    ASSERT_TRUE(echo_ && echo_->ok());

    g_delivered.clear();
    setDnsProxyAnswerSink(&deliverAnswer);
    session_.currentDevice = reinterpret_cast<ClientDevice*>(uintptr_t{0x1000});
    session_.addVirtualAddress(krv::testing::silV4("10.0.0.2"), 3);
    session_.setDnsServerLists({krv::testing::silV4(kCorpServer)}, {});
    client_.captureRequests();
    dnsProxyCancelPending();
    dnsProxyResetServers(true);
  }
  void TearDown() override {
    if (::testing::Test::IsSkipped()) return;
    gateway_.reset();
    origin_.reset();
    echo_.reset();
    dnsmasq_.sendSignal(SIGTERM);
    dnsProxyCancelPending();
    dnsProxyForgetServers();
    setDnsProxyAnswerSink(nullptr);
    EngineTest::TearDown();
  }

  void startGateway(krv::gateway::GatewayDatagramOptions options = {}) {
    bed_.runInGw([&] {
      origin_ = std::make_unique<krv::gateway::SocketUdpOrigin>();
      resolver_ = std::make_unique<krv::gateway::UdpDnsResolver>(corpEndpoint(53));
      gateway_ = std::make_unique<krv::gateway::GatewayDatagramServer>(*origin_, resolver_.get(), client_.sink(),
                                                                       options);
      origin_->attach(gateway_.get());
    });
  }

  bool exchange(const std::function<bool()>& done) {
    return client_.exchange(
        [this](ClientMessages& out) {
          // The gateway's sockets are made in gw.
          bed_.runInGw([&] {
            for (auto& [type, payload] : out) gateway_->onClientMessage(type, payload.data(), payload.size());
          });
        },
        done, std::chrono::milliseconds(2));
  }

  uint32_t query(uint16_t id, const char* name, const char* server) {
    return queryFromDevice(id, name, 1, server, 40000);
  }

  krv::testing::TunnelTestBed bed_;
  krv::testing::TempDir files_;
  std::string pidFile_;
  krv::testing::BackgroundProcess dnsmasq_;
  std::unique_ptr<krv::testing::UdpEchoServer> echo_;
  krv::testing::FakeSessionCore session_;
  krv::testing::FakePolicyEngine policy_;
  std::unique_ptr<krv::gateway::SocketUdpOrigin> origin_;
  std::unique_ptr<krv::gateway::UdpDnsResolver> resolver_;
  std::unique_ptr<krv::gateway::GatewayDatagramServer> gateway_;
  DnsGatewayClient client_{session_};
  std::vector<Bytes>& fromServer_ = client_.fromServer;
};

TEST_F(DnsBedTest, CorpNameResolvesThroughDatagramsAndThroughMessages87And88) {
  startGateway();
  EXPECT_EQ(query(0x1111, "app.corp", kCorpServer), 1u);
  ASSERT_TRUE(exchange([] { return !g_delivered.empty(); }));
  EXPECT_EQ(firstAddress(g_delivered[0]), "10.1.2.3");

  session_.dnsConnectorMode = true;
  EXPECT_EQ(query(0x2222, "svc.corp", "10.0.0.1"), 1u);
  ASSERT_TRUE(exchange([] { return g_delivered.size() >= 2; }));
  EXPECT_EQ(firstAddress(g_delivered[1]), "10.1.2.4");
}

TEST_F(DnsBedTest, UdpEchoIntoCorpIsByteExact) {
  startGateway();
  Bytes payload(1000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13 + 1);
  Bytes packet = krv::testing::ipv4Packet(17, krv::testing::ip4("10.0.0.2"), krv::testing::ip4(kCorpServer),
                                          krv::testing::udpDatagram(45000, 7, payload));
  PacketInfo info;
  ASSERT_EQ(packetParse(info, PacketBuffer{packet.data(), 0, static_cast<uint32_t>(packet.size())}, kIfTypeIp), 0);
  FlowKey key{};
  rpcProxyHandlePacket(std::make_shared<FlowEntry>(key, 2, 0, 0, 5), info);
  ASSERT_TRUE(exchange([this] { return !fromServer_.empty(); }));
  const Bytes expected = krv::testing::ipv4Packet(17, krv::testing::ip4(kCorpServer), krv::testing::ip4("10.0.0.2"),
                                                  krv::testing::udpDatagram(7, 45000, payload),
                                                  krv::testing::V4Options{{}, 0, 0, 0, true});
  EXPECT_EQ(fromServer_[0], expected);
}

TEST_F(DnsBedTest, TruncatedFirstReplyAndRefusingServer) {
  krv::gateway::GatewayDatagramOptions options;
  options.truncateFirstDnsReply = true;
  startGateway(options);
  query(0x3333, "app.corp", kCorpServer);
  ASSERT_TRUE(exchange([] { return !g_delivered.empty(); }));
  EXPECT_EQ(firstAddress(g_delivered[0]), "10.1.2.3");  // the EDNS retry's answer

  krv::gateway::GatewayDatagramOptions refusing;
  refusing.refuseServers.push_back({10, 201, 3, 2});
  gateway_.reset();
  origin_.reset();
  startGateway(refusing);
  query(0x4444, "app.corp", kCorpServer);
  ASSERT_TRUE(exchange([] { return g_delivered.size() >= 2; }));
  EXPECT_EQ(rcodeOf(g_delivered[1]), 5);
}

}  // namespace dns_bed_test
