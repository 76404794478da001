// The client side of the proxied DNS and datagram exchange with the test
// gateway's datagram server: the client's datagram requests and messages 87
// are collected for the gateway, and the gateway's messages 88 and 61 go to
// the client's reply handling. The tests choose how a message reaches the
// gateway (directly, or in the bed's gw namespace).
#pragma once

#include <arpa/inet.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/packet/dns_parser.h"
#include "session/rpc/rpc_messages.h"
#include "proxy/dns/dns_proxied_query.h"
#include "session/dns_servers/dns_proxy_servers.h"
#include "testing/gateway/gateway_datagram.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/gateway_message_queue.h"
#include "tests/fixtures/packet_builder.h"

namespace dns_gateway_client {

using namespace vpn::proxy;

using krv::testing::Bytes;
using ClientMessages = std::vector<std::pair<uint16_t, Bytes>>;

class DnsGatewayClient {
 public:
  explicit DnsGatewayClient(krv::testing::FakeSessionCore& session) : session_(session) {}

  // Catches the session's datagram requests (0x1103) as messages for the gateway.
  void captureRequests() {
    session_.answer = [this](RequestBlock* block) {
      if (block->requestCode != 0x1103) return;
      auto* record = reinterpret_cast<RpcDataRecord*>(block->data);
      const RpcMessageHeader h = rpcReadHeader(record->messages);
      toGateway_.emplace_back(h.type, Bytes(record->messages + 8, record->messages + 8 + h.length));
    };
  }
  // The sink for the gateway's server.
  std::function<void(uint16_t, std::vector<uint8_t>)> sink() { return fromGateway_.sink(); }

  // Moves the client's messages to the gateway through `toGateway`, then the
  // gateway's back to the client, until `done` holds or 3000 rounds have
  // passed (with `pause` between rounds).
  bool exchange(const std::function<void(ClientMessages&)>& toGateway, const std::function<bool()>& done,
                std::chrono::milliseconds pause) {
    for (int i = 0; i < 3000; ++i) {
      session_.pump();
      ClientMessages out;
      out.swap(toGateway_);
      const auto queries = session_.sentMessages(kRpcMsgDnsQuery);
      for (size_t k = sent87_; k < queries.size(); ++k) out.emplace_back(queries[k].type, queries[k].payload);
      sent87_ = queries.size();
      if (!out.empty()) toGateway(out);
      for (auto& [type, payload] : fromGateway_.take()) {
        if (type == kRpcMsgDnsAnswer) {
          dnsProxyRpcResponseHandler(payload.data(), static_cast<uint32_t>(payload.size()));
        } else if (type == 61) {
          fromServer.push_back(payload);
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
      std::this_thread::sleep_for(pause);
    }
    return false;
  }

  // The gateway's datagrams (message 61) in the order they came.
  std::vector<Bytes> fromServer;

 private:
  krv::testing::FakeSessionCore& session_;
  krv::testing::GatewayMessageQueue fromGateway_;
  ClientMessages toGateway_;
  size_t sent87_ = 0;
};

// A DNS query from the device (10.0.0.2) to `server`, handed to the proxy.
inline uint32_t queryFromDevice(uint16_t id, const char* name, uint16_t type, const char* server, uint16_t port) {
  Bytes dns = krv::testing::dnsHeader(id, 0x0100, 1, 0);
  const Bytes q = krv::testing::dnsQuestion(krv::testing::dnsWireName(name), type);
  dns.insert(dns.end(), q.begin(), q.end());
  Bytes packet = krv::testing::ipv4Packet(17, krv::testing::ip4("10.0.0.2"), krv::testing::ip4(server),
                                          krv::testing::udpDatagram(port, 53, dns));
  PacketInfo info;
  EXPECT_EQ(packetParse(info, PacketBuffer{packet.data(), 0, static_cast<uint32_t>(packet.size())}, kIfTypeIp), 0);
  return dnsProxyHandleQuery(info, 1, 0, nullptr);
}

// The first A address of a delivered answer, or "".
inline std::string firstAddress(const Bytes& packet) {
  DnsPacketInfo dns;
  Bytes copy = packet;
  packetInfoInitFromBuffer(dns, copy.data(), static_cast<uint32_t>(copy.size()), kIfTypeIp);
  const DnsResourceRecord r = dnsFindAnswer(dns, 1);
  if (r.status != kStatusSuccess) return "";
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, r.rdaddr.m_address.ipv4.addr_b, text, sizeof text);
  return text;
}

// The answer's response code (0xFF without a DNS header).
inline uint8_t rcodeOf(const Bytes& packet) {
  DnsPacketInfo dns;
  Bytes copy = packet;
  packetInfoInitFromBuffer(dns, copy.data(), static_cast<uint32_t>(copy.size()), kIfTypeIp);
  return dns.m_dnsHeader ? static_cast<uint8_t>(dnsRcode(packetRead16(&dns.m_dnsHeader->flags))) : 0xFF;
}

// An IPv4 endpoint of the gateway's UDP side.
inline krv::gateway::GwUdpEndpoint gatewayEndpoint4(const char* address, uint16_t port) {
  krv::gateway::GwUdpEndpoint e;
  e.family = 4;
  inet_pton(AF_INET, address, e.address.data());
  e.port = port;
  return e;
}

// The answers the proxy delivered to the device (deliverAnswer is its sink).
inline std::vector<Bytes>& deliveredAnswers() {
  static std::vector<Bytes> answers;
  return answers;
}
inline void deliverAnswer(const PacketInfo& answer) {
  deliveredAnswers().emplace_back(answer.m_pktBuf.data, answer.m_pktBuf.data + answer.m_pktBuf.totalSize);
}

}  // namespace dns_gateway_client
