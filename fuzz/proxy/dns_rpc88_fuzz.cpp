// Payloads of message 88 into the DNS proxy's connector-mode answer with two
// pending queries (keys 0x0101/5000/A and 0x0202/5001/AAAA). Nothing may
// read outside the payload, and the table must end empty after the
// cancellation.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "net/packet/packet_parser.h"
#include "proxy/dns/dns_proxied_query.h"
#include "proxy/dns/pending_query_table.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/packet_builder.h"

namespace {

void rpc88DropAnswer(const PacketInfo&) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vpn::proxy;
  krv::testing::FakeSessionCore session(krv::testing::FakeSessionCore::Rpc::Inline);
  session.currentDevice = reinterpret_cast<ClientDevice*>(uintptr_t{0x1000});
  session.dnsConnectorMode = true;
  session.addVirtualAddress(krv::testing::silV4("10.0.0.2"), 3);
  if (size > 0 && (data[0] & 1)) session.addVirtualAddress(krv::testing::silV6("fd00::2"), 3);
  setDnsProxyAnswerSink(&rpc88DropAnswer);
  const DnsRouteInfo route{};
  const struct {
    uint16_t id, port, type;
    const char* name;
  } queries[] = {{0x0101, 5000, 1, "a.corp"}, {0x0202, 5001, 28, "b.corp"}};
  for (const auto& q : queries) {
    krv::testing::Bytes dns = krv::testing::dnsHeader(q.id, 0x0100, 1, 0);
    const krv::testing::Bytes question = krv::testing::dnsQuestion(krv::testing::dnsWireName(q.name), q.type);
    dns.insert(dns.end(), question.begin(), question.end());
    krv::testing::Bytes packet = krv::testing::ipv4Packet(17, krv::testing::ip4("10.0.0.2"), krv::testing::ip4("10.0.0.1"),
                                                          krv::testing::udpDatagram(q.port, 53, dns));
    PacketInfo info;
    if (packetParse(info, PacketBuffer{packet.data(), 0, static_cast<uint32_t>(packet.size())}, kIfTypeIp) != 0) abort();
    dnsProxyHandleQuery(info, 1, 0, &route);
  }
  std::vector<uint8_t> body(data, data + size);  // exactly sized: over-reads are caught
  dnsProxyRpcResponseHandler(body.empty() ? nullptr : body.data(), static_cast<uint32_t>(body.size()));
  dnsProxyCancelPending();
  if (pendingQueryTableTotal() != 0) abort();
  setDnsProxyAnswerSink(nullptr);
  return 0;
}
