// Replies into the DNS proxy's reply matching with a few pending queries
// (A and TXT questions from two client ports, one already retried). Byte 0
// picks the client port, the rest is the reply's DNS message from server
// 10.9.0.1:53. Nothing may read outside the reply, and the table must end
// empty after the cancellation.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/packet/packet_parser.h"
#include "proxy/dns/dns_proxied_query.h"
#include "proxy/dns/pending_query_table.h"
#include "session/dns_servers/dns_proxy_servers.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/packet_builder.h"

namespace {

using krv::testing::Bytes;

void dropAnswer(const PacketInfo&) {}

Bytes query(uint16_t id, const char* name, uint16_t type) {
  Bytes dns = krv::testing::dnsHeader(id, 0x0100, 1, 0);
  const Bytes q = krv::testing::dnsQuestion(krv::testing::dnsWireName(name), type);
  dns.insert(dns.end(), q.begin(), q.end());
  return dns;
}

void handle(Bytes packet, bool reply) {
  PacketInfo info;
  if (packetParse(info, PacketBuffer{packet.data(), 0, static_cast<uint32_t>(packet.size())}, kIfTypeIp) != 0) return;
  if (reply) {
    vpn::proxy::dnsProxyHandleResponse(info);
  } else {
    vpn::proxy::dnsProxyHandleQuery(info, 1, 0, nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vpn::proxy;
  if (size < 1) return 0;
  krv::testing::FakeSessionCore session(krv::testing::FakeSessionCore::Rpc::Inline);
  session.currentDevice = reinterpret_cast<ClientDevice*>(uintptr_t{0x1000});
  session.addVirtualAddress(krv::testing::silV4("10.0.0.2"), 3);
  session.setDnsServerLists({krv::testing::silV4("10.9.0.1")}, {krv::testing::silV4("10.9.0.2")});
  setDnsProxyAnswerSink(&dropAnswer);
  dnsProxyResetServers(true);
  const auto ip = krv::testing::ip4;
  handle(krv::testing::ipv4Packet(17, ip("10.0.0.2"), ip("10.9.0.1"), krv::testing::udpDatagram(5000, 53, query(1, "a.corp", 1))), false);
  handle(krv::testing::ipv4Packet(17, ip("10.0.0.2"), ip("8.8.8.8"), krv::testing::udpDatagram(5000, 53, query(1, "a.corp", 1))), false);
  handle(krv::testing::ipv4Packet(17, ip("10.0.0.2"), ip("10.9.0.1"), krv::testing::udpDatagram(5001, 53, query(2, "t.corp", 16))), false);
  const uint16_t port = (data[0] & 1) ? 5001 : 5000;
  Bytes reply(data + 1, data + size);
  handle(krv::testing::ipv4Packet(17, ip("10.9.0.1"), ip("10.0.0.2"), krv::testing::udpDatagram(53, port, reply)), true);
  handle(krv::testing::ipv4Packet(17, ip("10.9.0.1"), ip("10.0.0.2"), krv::testing::udpDatagram(53, port, reply)), true);
  dnsProxyCancelPending();
  if (pendingQueryTableTotal() != 0) abort();
  dnsProxyForgetServers();
  setDnsProxyAnswerSink(nullptr);
  return 0;
}
