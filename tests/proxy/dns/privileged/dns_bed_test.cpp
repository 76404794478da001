// The client's proxied DNS and datagrams against the gateway's datagram side
// on the namespace bed: the gateway's sockets live in gw and re-originate
// into corp, where dnsmasq answers DNS and an echo server answers other UDP.
// The client side runs in process (its datagram requests and messages 87
// go straight to the gateway's server, whose 61 and 88 come straight back).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "net/packet/dns_parser.h"
#include "provider/rpc/rpc_messages.h"
#include "proxy/dns/dns_proxied_query.h"
#include "proxy/dns/dns_proxy_servers.h"
#include "proxy/dns/pending_query_table.h"
#include "proxy/flow/flow_entry.h"
#include "proxy/rpc_tcp/rpc_packet_path.h"
#include "testing/gateway/gateway_datagram.h"
#include "testing/gateway/gateway_udp_origin.h"
#include "tests/support/engine_test.h"
#include "tests/support/fake_policy_engine.h"
#include "tests/support/fake_session_core.h"
#include "tests/support/netns.h"
#include "tests/support/packet_builder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tunnel_test_bed.h"

namespace dns_bed_test {

using namespace vpn::proxy;
using krv::gateway::GwUdpEndpoint;
using krv::testing::BedNamespace;
using krv::testing::Bytes;

constexpr const char* kCorpServer = krv::testing::kBedCorpAddress;  // 10.201.3.2

GwUdpEndpoint corpEndpoint(uint16_t port) {
  GwUdpEndpoint e;
  e.family = 4;
  inet_pton(AF_INET, kCorpServer, e.address.data());
  e.port = port;
  return e;
}

// A UDP echo server on corp's address, port 7; its socket and thread in corp.
class CorpEcho {
 public:
  explicit CorpEcho(krv::testing::TunnelTestBed& bed) {
    bed.runInCorp([this] {
      fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(7);
      inet_pton(AF_INET, kCorpServer, &a.sin_addr);
      ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      thread_ = std::thread([this] {
        uint8_t b[65536];
        while (!stop_) {
          pollfd p{fd_, POLLIN, 0};
          if (poll(&p, 1, 20) != 1) continue;
          sockaddr_in from{};
          socklen_t fl = sizeof from;
          const ssize_t n = recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
          if (n >= 0) sendto(fd_, b, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
      });
    });
  }
  ~CorpEcho() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::vector<Bytes> g_delivered;
void deliver(const PacketInfo& answer) {
  g_delivered.emplace_back(answer.m_pktBuf.data, answer.m_pktBuf.data + answer.m_pktBuf.totalSize);
}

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
    std::ifstream pid(pidFile_);
    pid >> dnsmasqPid_;
    ASSERT_GT(dnsmasqPid_, 0);
    echo_ = std::make_unique<CorpEcho>(bed_);
    ASSERT_TRUE(echo_->ok());

    g_delivered.clear();
    setDnsProxyAnswerSink(&deliver);
    session_.currentDevice = reinterpret_cast<ClientDevice*>(uintptr_t{0x1000});
    session_.addVirtualAddress(krv::testing::silV4("10.0.0.2"), 3);
    session_.setDnsServerLists({krv::testing::silV4(kCorpServer)}, {});
    session_.answer = [this](RequestBlock* block) {
      if (block->requestCode != 0x1103) return;
      auto* record = reinterpret_cast<RpcDataRecord*>(block->data);
      const RpcMessageHeader h = rpcReadHeader(record->messages);
      toGateway_.emplace_back(h.type, Bytes(record->messages + 8, record->messages + 8 + h.length));
    };
    dnsProxyCancelPending();
    dnsProxyResetServers(true);
  }
  void TearDown() override {
    if (::testing::Test::IsSkipped()) return;
    gateway_.reset();
    origin_.reset();
    echo_.reset();
    if (dnsmasqPid_ > 0) kill(dnsmasqPid_, SIGTERM);
    dnsProxyCancelPending();
    dnsProxyForgetServers();
    setDnsProxyAnswerSink(nullptr);
    EngineTest::TearDown();
  }

  void startGateway(krv::gateway::GatewayDatagramOptions options = {}) {
    bed_.runInGw([&] {
      origin_ = std::make_unique<krv::gateway::SocketUdpOrigin>();
      resolver_ = std::make_unique<krv::gateway::UdpDnsResolver>(corpEndpoint(53));
      gateway_ = std::make_unique<krv::gateway::GatewayDatagramServer>(
          *origin_, resolver_.get(),
          [this](uint16_t type, std::vector<uint8_t> p) {
            std::lock_guard<std::mutex> g(mu_);
            fromGateway_.emplace_back(type, std::move(p));
          },
          options);
      origin_->attach(gateway_.get());
    });
  }

  bool exchange(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
      session_.pump();
      std::vector<std::pair<uint16_t, Bytes>> out;
      out.swap(toGateway_);
      const auto queries = session_.sentMessages(kRpcMsgDnsQuery);
      for (size_t k = sent87_; k < queries.size(); ++k) out.emplace_back(queries[k].type, queries[k].payload);
      sent87_ = queries.size();
      if (!out.empty()) {
        // The gateway's sockets are made in gw.
        bed_.runInGw([&] {
          for (auto& [type, payload] : out) gateway_->onClientMessage(type, payload.data(), payload.size());
        });
      }
      std::deque<std::pair<uint16_t, Bytes>> in;
      {
        std::lock_guard<std::mutex> g(mu_);
        in.swap(fromGateway_);
      }
      for (auto& [type, payload] : in) {
        if (type == kRpcMsgDnsAnswer) {
          dnsProxyRpcResponseHandler(payload.data(), static_cast<uint32_t>(payload.size()));
        } else if (type == 61) {
          fromServer_.push_back(payload);
          PacketInfo info;
          if (packetParse(info, PacketBuffer{payload.data(), 0, static_cast<uint32_t>(payload.size())}, kIfTypeIp) ==
                  kStatusSuccess &&
              packetRead16(&info.m_transport.m_udp->s_sourcePort) == 53) {
            dnsProxyHandleResponse(info);
          }
        }
      }
      session_.pump();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  uint32_t query(uint16_t id, const char* name, const char* server) {
    Bytes dns = krv::testing::dnsHeader(id, 0x0100, 1, 0);
    const Bytes q = krv::testing::dnsQuestion(krv::testing::dnsWireName(name), 1);
    dns.insert(dns.end(), q.begin(), q.end());
    Bytes packet = krv::testing::ipv4Packet(17, krv::testing::ip4("10.0.0.2"), krv::testing::ip4(server),
                                            krv::testing::udpDatagram(40000, 53, dns));
    PacketInfo info;
    EXPECT_EQ(packetParse(info, PacketBuffer{packet.data(), 0, static_cast<uint32_t>(packet.size())}, kIfTypeIp), 0);
    return dnsProxyHandleQuery(info, 1, 0, nullptr);
  }

  static std::string firstAddress(const Bytes& packet) {
    DnsPacketInfo dns;
    Bytes copy = packet;
    packetInfoInitFromBuffer(dns, copy.data(), static_cast<uint32_t>(copy.size()), kIfTypeIp);
    const DnsResourceRecord r = dnsFindAnswer(dns, 1);
    if (r.status != kStatusSuccess) return "";
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, r.rdaddr.m_address.ipv4.addr_b, text, sizeof text);
    return text;
  }
  static uint8_t rcodeOf(const Bytes& packet) {
    DnsPacketInfo dns;
    Bytes copy = packet;
    packetInfoInitFromBuffer(dns, copy.data(), static_cast<uint32_t>(copy.size()), kIfTypeIp);
    return dns.m_dnsHeader ? static_cast<uint8_t>(dnsRcode(packetRead16(&dns.m_dnsHeader->flags))) : 0xFF;
  }

  krv::testing::TunnelTestBed bed_;
  krv::testing::TempDir files_;
  std::string pidFile_;
  pid_t dnsmasqPid_ = 0;
  std::unique_ptr<CorpEcho> echo_;
  krv::testing::FakeSessionCore session_;
  krv::testing::FakePolicyEngine policy_;
  std::unique_ptr<krv::gateway::SocketUdpOrigin> origin_;
  std::unique_ptr<krv::gateway::UdpDnsResolver> resolver_;
  std::unique_ptr<krv::gateway::GatewayDatagramServer> gateway_;
  std::mutex mu_;
  std::deque<std::pair<uint16_t, Bytes>> fromGateway_;
  std::vector<std::pair<uint16_t, Bytes>> toGateway_;
  std::vector<Bytes> fromServer_;
  size_t sent87_ = 0;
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
