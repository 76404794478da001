// DNS queries of arbitrary bytes into the DNS verdict with a loaded policy of
// name rules: each input is a UDP/53 payload (wrapped in IPv4 by the target
// when the first byte is odd) or a whole packet. Nothing reads past the
// packet, and every answer is 0 or 1.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/net/fuzz_udp_packet.h"
#include "net/packet/packet_parser.h"
#include "net/roam/roam_table.h"
#include "policy/engine/policy_engine.h"
#include "policy/eval/dns_verdict.h"
#include "policy/eval/trigger_evaluation.h"
#include "policy/image/policy_parser.h"
#include "core/heap.h"

namespace {

Status dnsVerdictFuzzInterfaces(RoamTableBlock** out) {
  auto* block = static_cast<RoamTableBlock*>(heapAlloc(utilityHeap(), roamTableSize(0), 0));
  if (!block) return kStatusNoMemory;
  std::memset(block, 0, roamTableSize(0));
  *out = block;
  return kStatusSuccess;
}

bool dnsVerdictFuzzSetUp() {
  if (heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast) < 0) return false;
  if (!policyEngineInit()) return false;
  policySetTriggerInterfaceSource(dnsVerdictFuzzInterfaces);
  const std::string xml =
      "<policy name=\"F\"><rule name=\"names\" priority=\"1\"><states><any/></states><actions><block><addrs><addr>"
      "<remaddr><dn>*.bad.example</dn></remaddr></addr></addrs><apps><app>:DNSCLIENT:</app></apps></block>"
      "</actions></rule><rule name=\"client\" priority=\"2\"><states><any/></states><actions><passthru><apps>"
      "<app>:DNSCLIENT:</app></apps></passthru></actions></rule></policy>";
  const std::vector<uint8_t> image =
      PolicyParser::create(xml.data(), xml.size(), kPolicyTypeServerDocument, 0)->image();
  if (policyLoadBuffer(image.data(), image.size(), 0) != 1) return false;
  policyRunTriggerPass(true);
  return true;
}

std::vector<uint8_t> dnsVerdictFuzzWrap(const uint8_t* data, size_t size) {
  return fuzzUdp4Packet({10, 200, 0, 2}, 40000, {10, 9, 9, 9}, 53, 0, data, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = dnsVerdictFuzzSetUp();
  if (!ready || size == 0 || size > 65000) return 0;
  std::vector<uint8_t> packet =
      (data[0] & 1) ? dnsVerdictFuzzWrap(data + 1, size - 1) : std::vector<uint8_t>(data + 1, data + size);
  PacketInfo info;
  if (packetParse(info, PacketBuffer{packet.data(), 0, static_cast<uint32_t>(packet.size())}, kIfTypeIp) !=
      kStatusSuccess) {
    return 0;
  }
  SilSockAddress client{}, server{};
  client.m_address.ipv4.addr_family = kSilFamilyIpv4;
  server.m_address.ipv4.addr_family = kSilFamilyIpv4;
  silSetPort(&server, 53);
  uint32_t flags = 0, result = 0;
  uint8_t adjusted = 0;
  PolicyVerdict verdict{};
  const uint32_t answer = policyCheckDnsQuery(&client, &server, 17, 0, info, &flags, &result, &adjusted, &verdict);
  if (answer > 1) std::abort();
  return 0;
}
