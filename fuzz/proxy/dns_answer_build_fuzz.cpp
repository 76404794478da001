// Random queries and record sets into the DNS proxy's answer builder. Input:
// byte 0 picks the lookup status and the IP version, byte 1 the record count
// (0-4); each record is a name length, the name, a type (2 bytes) and a data
// length with its data; the rest is the DNS message of the query. The first
// pass's size must be exactly what the second pass writes, and the built
// answer must parse.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/packet/packet_parser.h"
#include "proxy/dns/dns_answer.h"

namespace {

std::vector<uint8_t> wrapQuery(const uint8_t* dns, size_t length, bool v6) {
  const size_t ip = v6 ? 40 : 20;
  std::vector<uint8_t> p(ip + 8 + length, 0);
  if (v6) {
    p[0] = 0x60;
    p[4] = static_cast<uint8_t>((8 + length) >> 8);
    p[5] = static_cast<uint8_t>(8 + length);
    p[6] = 17;
    p[7] = 64;
    p[23] = 2;
    p[39] = 1;
  } else {
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64;
    p[9] = 17;
    const uint8_t a[8] = {10, 0, 0, 2, 10, 0, 0, 1};
    std::memcpy(&p[12], a, 8);
  }
  p[ip] = 0x9c;
  p[ip + 1] = 0x40;
  p[ip + 3] = 53;
  p[ip + 4] = static_cast<uint8_t>((8 + length) >> 8);
  p[ip + 5] = static_cast<uint8_t>(8 + length);
  if (length) std::memcpy(&p[ip + 8], dns, length);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vpn::proxy;
  if (size < 2) return 0;
  static const Status kStatuses[] = {kStatusSuccess, kStatusNotFound, kStatusFail};
  const Status status = kStatuses[data[0] % 3];
  const bool v6 = (data[0] & 0x80) != 0;
  size_t at = 2;
  DnsRecordVector records;
  for (int i = 0; i < data[1] % 5 && at < size; ++i) {
    const size_t nameLength = data[at++];
    if (size - at < nameLength + 3) break;
    DnsRecord r;
    r.name.assign(reinterpret_cast<const char*>(data + at), nameLength);
    at += nameLength;
    r.type = static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
    const size_t dataLength = data[at + 2];
    at += 3;
    if (size - at < dataLength) break;
    r.data.assign(data + at, data + at + dataLength);
    at += dataLength;
    r.ttl = 60;
    records.push_back(std::move(r));
  }
  std::vector<uint8_t> packet = wrapQuery(data + at, size - at, v6);
  PacketInfo query;
  if (packetParse(query, PacketBuffer{packet.data(), 0, static_cast<uint32_t>(packet.size())}, kIfTypeIp) != 0) return 0;
  uint32_t needed = 0;
  if (dnsBuildAnswerPacket(status, query, records, &needed, nullptr) != kStatusMoreData) return 0;
  if (needed != dnsAnswerPacketSize(query, records)) abort();
  std::vector<uint8_t> out(needed);  // exactly sized: over-writes are caught
  uint32_t written = needed;
  if (dnsBuildAnswerPacket(status, query, records, &written, out.data()) != kStatusSuccess) abort();
  if (written > needed) abort();
  PacketInfo answer;
  if (packetParse(answer, PacketBuffer{out.data(), 0, written}, kIfTypeIp) != 0) abort();
  return 0;
}
