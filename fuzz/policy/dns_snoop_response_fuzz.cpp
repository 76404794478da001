// DNS responses of arbitrary bytes into DNS snooping's packet paths: each
// input is parsed as an IP packet (a bare UDP/53 answer when the first byte
// is odd, wrapped in IPv4 by the target) and handed to the TTL clamp, the
// answer recording and the answer-entry recording; afterwards the addresses
// the input names are looked up. Nothing reads or writes past the packet.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/net/fuzz_udp_packet.h"
#include "net/packet/packet_parser.h"
#include "policy/dns/dns_snoop.h"
#include "core/heap.h"

namespace {

// IPv4 and UDP headers from 10.0.0.53:53 to 10.0.0.2:40000 around the bytes.
std::vector<uint8_t> dnsSnoopFuzzWrap(const uint8_t* data, size_t size) {
  // A non-zero UDP checksum for the clamp to adjust or drop.
  return fuzzUdp4Packet({10, 0, 0, 53}, 53, {10, 0, 0, 2}, 40000, 0x1234, data, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast) >= 0 &&
                            krv::policy::DnsSnoopCache::start();
  krv::policy::DnsSnoopCache* cache = krv::policy::DnsSnoopCache::instance();
  if (!ready || cache == nullptr || size == 0 || size > 65000) return 0;
  std::vector<uint8_t> packet =
      (data[0] & 1) ? dnsSnoopFuzzWrap(data + 1, size - 1) : std::vector<uint8_t>(data + 1, data + size);
  PacketInfo info;
  if (packetParse(info, PacketBuffer{packet.data(), 0, static_cast<uint32_t>(packet.size())}, kIfTypeIp) !=
      kStatusSuccess) {
    return 0;
  }
  cache->clampTtl(info);
  cache->parseResponse(info);
  cache->recordQuery(info);
  for (size_t at = 0; at + 4 <= size; at += 4) {
    SilSockAddress a{};
    a.m_address.ipv4.addr_family = kSilFamilyIpv4;
    std::memcpy(&a.m_address.ipv4.addr, data + at, 4);
    char name[256];
    cache->getName(&a, name, sizeof name);
    cache->getAddressOwner(&a);
  }
  if (cache->addressCount() > 2000) cache->purge();
  return 0;
}
