#include "base/packet/checksum.h"

#include "base/packet/byte_reads.h"

#include <cstring>

namespace {

using krv::packetbytes::bytesOf;
using krv::packetbytes::loadBe16;

// Sum of the bytes as 32-bit words as they lie in memory, a trailing part
// padded with zero bytes.
uint64_t sumWords(const uint8_t* p, size_t n) {
  uint64_t acc = 0;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    acc += (w & 0xFFFFFFFFu) + (w >> 32);
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    acc += w;
    p += 4;
    n -= 4;
  }
  if (n != 0) {
    uint32_t w = 0;
    std::memcpy(&w, p, n);
    acc += w;
  }
  return acc;
}

uint16_t fold(uint64_t acc) {
  acc = (acc & 0xFFFFFFFFu) + (acc >> 32);
  acc = (acc & 0xFFFFFFFFu) + (acc >> 32);
  acc = (acc & 0xFFFFu) + (acc >> 16);
  acc = (acc & 0xFFFFu) + (acc >> 16);
  acc = (acc & 0xFFFFu) + (acc >> 16);
  return static_cast<uint16_t>(acc);
}

uint16_t swap16(uint16_t v) { return static_cast<uint16_t>((v << 8) | (v >> 8)); }

// Ones'-complement sum over pieces that form one contiguous byte string.
class Sum {
 public:
  void add(const void* data, size_t n) {
    if (!data || n == 0) return;
    const uint16_t piece = fold(sumWords(static_cast<const uint8_t*>(data), n));
    acc_ += odd_ ? swap16(piece) : piece;
    odd_ ^= (n & 1) != 0;
  }
  uint16_t folded() const { return fold(acc_); }
  uint16_t checksum() const { return static_cast<uint16_t>(~folded()); }

 private:
  uint64_t acc_ = 0;
  bool odd_ = false;
};


uint32_t ipv4HeaderLength(const void* ip) { return (bytesOf(ip)[0] & 0x0Fu) * 4; }
uint32_t ipv4TotalLength(const void* ip) { return loadBe16(bytesOf(ip) + 2); }
uint32_t ipv4PayloadLength(const void* ip) {
  const uint32_t total = ipv4TotalLength(ip);
  const uint32_t header = ipv4HeaderLength(ip);
  return total > header ? total - header : 0;
}
uint32_t tcpHeaderLength(const void* tcp) { return (bytesOf(tcp)[12] >> 4) * 4u; }
uint32_t udpLength(const void* udp) { return loadBe16(bytesOf(udp) + 4); }

// The pseudo-header as bytes: addresses, then (IPv4) zero, protocol, u16
// length or (IPv6) u32 length, three zeros, next header.
void addPseudoHeader(Sum& sum, int family, const void* source, const void* destination, uint8_t protocol,
                     uint32_t length, bool withLength = true) {
  if (family == 4) {
    uint8_t tail[4] = {0, protocol, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    if (!withLength) tail[2] = tail[3] = 0;
    sum.add(source, 4);
    sum.add(destination, 4);
    sum.add(tail, 4);
  } else {
    const uint8_t tail[8] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                             static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0, 0, 0, protocol};
    sum.add(source, 16);
    sum.add(destination, 16);
    sum.add(tail, 8);
  }
}

constexpr uint8_t kProtocolTcp = 6;
constexpr uint8_t kProtocolUdp = 17;
constexpr uint8_t kProtocolIcmpv6 = 58;

}  // namespace

uint16_t checksumAdjust(uint16_t oldChecksum, const ChecksumChange* changes, uint32_t count) {
  Sum oldSum;
  Sum newSum;
  for (uint32_t i = 0; i < count; ++i) {
    oldSum.add(changes[i].oldWords, changes[i].wordCount * 2u);
    newSum.add(changes[i].newWords, changes[i].wordCount * 2u);
  }
  // ~HC' = ~HC + m' - m, where subtracting m adds its complement.
  const uint64_t acc = static_cast<uint16_t>(~oldChecksum) + uint64_t{newSum.folded()} +
                       static_cast<uint16_t>(~oldSum.folded());
  return static_cast<uint16_t>(~fold(acc));
}

uint16_t bytesChecksum(const void* data, size_t length) {
  Sum sum;
  sum.add(data, length);
  return sum.checksum();
}

uint16_t ipv4HeaderChecksum(const void* ipHeader) {
  const uint32_t length = ipv4HeaderLength(ipHeader);
  if (length == 0) return 0xFFFF;
  Sum sum;
  sum.add(ipHeader, length);
  return sum.checksum();
}

uint16_t icmpv4Checksum(const void* ipHeader, const void* icmpMessage) {
  Sum sum;
  sum.add(icmpMessage, ipv4PayloadLength(ipHeader));
  return sum.checksum();
}

uint16_t ipv4TransportChecksum(const void* ipPacket) {
  const uint8_t* ip = bytesOf(ipPacket);
  const uint32_t length = ipv4PayloadLength(ip);
  Sum sum;
  addPseudoHeader(sum, 4, ip + 12, ip + 16, ip[9], length);
  sum.add(ip + ipv4HeaderLength(ip), length);
  return sum.checksum();
}

uint16_t udpv4Checksum(const void* ipHeader, const void* udpHeader, const void* payload) {
  const uint8_t* ip = bytesOf(ipHeader);
  const uint32_t length = udpLength(udpHeader);
  Sum sum;
  addPseudoHeader(sum, 4, ip + 12, ip + 16, kProtocolUdp, length);
  sum.add(udpHeader, 8);
  if (payload && length > 8) sum.add(payload, length - 8);
  return sum.checksum();
}

uint16_t tcpChecksum(int family, const void* sourceAddress, const void* destinationAddress, const void* tcpHeader,
                     const void* payload, uint32_t payloadLength) {
  if (family != 4 && family != 6) return 0;
  const uint32_t headerLength = tcpHeaderLength(tcpHeader);
  Sum sum;
  addPseudoHeader(sum, family, sourceAddress, destinationAddress, kProtocolTcp, headerLength + payloadLength);
  sum.add(tcpHeader, headerLength);
  sum.add(payload, payloadLength);
  return sum.checksum();
}

uint16_t tcpv4Checksum(const void* ipHeader, const void* tcpHeader, const void* payload) {
  const uint8_t* ip = bytesOf(ipHeader);
  const uint32_t segment = ipv4PayloadLength(ip);
  const uint32_t header = tcpHeaderLength(tcpHeader);
  return tcpChecksum(4, ip + 12, ip + 16, tcpHeader, payload, segment > header ? segment - header : 0);
}

uint16_t ipv6TransportChecksum(const void* ipv6Header, uint8_t nextHeader, const void* transportHeader,
                               uint32_t headerLength, const void* payload, uint32_t payloadLength) {
  const uint8_t* ip = bytesOf(ipv6Header);
  Sum sum;
  addPseudoHeader(sum, 6, ip + 8, ip + 24, nextHeader, headerLength + payloadLength);
  if (transportHeader) sum.add(transportHeader, headerLength);
  sum.add(payload, payloadLength);
  return sum.checksum();
}

uint16_t icmpv6Checksum(const void* ipv6Header, const void* icmpMessage, uint32_t length) {
  return ipv6TransportChecksum(ipv6Header, kProtocolIcmpv6, nullptr, 0, icmpMessage, length);
}

uint16_t udpv6Checksum(const void* ipv6Header, const void* udpHeader, const void* payload) {
  const uint32_t length = udpLength(udpHeader);
  const uint32_t payloadLength = length > 8 ? length - 8 : 0;
  const uint8_t* ip = bytesOf(ipv6Header);
  Sum sum;
  addPseudoHeader(sum, 6, ip + 8, ip + 24, kProtocolUdp, 8 + payloadLength);
  sum.add(udpHeader, 8);
  sum.add(payload, payloadLength);
  const uint16_t result = sum.checksum();
  return result == 0 ? 0xFFFF : result;
}

uint16_t tcpv6Checksum(const void* ipv6Header, const void* tcpHeader, const void* payload, uint32_t payloadLength) {
  const uint8_t* ip = bytesOf(ipv6Header);
  return tcpChecksum(6, ip + 8, ip + 24, tcpHeader, payload, payloadLength);
}

uint16_t ipv4PseudoHeaderSum(const void* ipHeader) {
  const uint8_t* ip = bytesOf(ipHeader);
  Sum sum;
  addPseudoHeader(sum, 4, ip + 12, ip + 16, ip[9], ipv4PayloadLength(ip));
  return sum.folded();
}

uint16_t ipv4PseudoHeaderSumNoLength(const void* ipHeader) {
  const uint8_t* ip = bytesOf(ipHeader);
  Sum sum;
  addPseudoHeader(sum, 4, ip + 12, ip + 16, ip[9], 0, false);
  return sum.folded();
}

uint16_t ipv6PseudoHeaderSum(const void* ipv6Header, uint8_t nextHeader, uint32_t upperLayerLength) {
  const uint8_t* ip = bytesOf(ipv6Header);
  Sum sum;
  addPseudoHeader(sum, 6, ip + 8, ip + 24, nextHeader, upperLayerLength);
  return sum.folded();
}

void ipv4SetTos(void* ipHeader, uint8_t tos) {
  auto* ip = static_cast<uint8_t*>(ipHeader);
  uint8_t oldWord[2] = {ip[0], ip[1]};
  ip[1] = tos;
  const ChecksumChange change{ip, oldWord, 1};
  uint16_t checksum;
  std::memcpy(&checksum, ip + 10, 2);
  checksum = checksumAdjust(checksum, &change, 1);
  std::memcpy(ip + 10, &checksum, 2);
}

void ipv6SetTrafficClass(void* ipv6Header, uint8_t value) {
  auto* ip = static_cast<uint8_t*>(ipv6Header);
  ip[0] = static_cast<uint8_t>((ip[0] & 0xF0) | (value >> 4));
  ip[1] = static_cast<uint8_t>((ip[1] & 0x0F) | ((value & 0x0F) << 4));
}
