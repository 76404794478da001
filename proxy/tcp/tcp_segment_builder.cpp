#include "proxy/tcp/tcp_segment_builder.h"

#include <atomic>
#include <cstring>

#include "net/packet/flow_key.h"
#include "base/packet/checksum.h"

namespace vpn::proxy {

namespace {

std::atomic<uint32_t> g_ipIdentification{0};

constexpr uint32_t kMaxTcpOptions = 40;
constexpr uint8_t kTcpOptionNopByte = 1;

void builderWrite32(uint8_t* p, uint32_t value) {
  packetWrite16(p, static_cast<uint16_t>(value >> 16));
  packetWrite16(p + 2, static_cast<uint16_t>(value));
}

}  // namespace

uint32_t tcpWriteOptions(uint8_t* area, uint32_t room, const TcpOptionBytes* options, uint32_t count) {
  uint32_t used = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t length = options[i].length;
    const uint32_t padding = (4 - (length & 3)) & 3;
    if (length == 0 || options[i].bytes == nullptr || uint64_t{used} + padding + length > room) break;
    std::memset(area + used, kTcpOptionNopByte, padding);
    std::memcpy(area + used + padding, options[i].bytes, length);
    used += padding + length;
  }
  return used;
}

uint32_t tcpHeaderSpace(uint16_t family) {
  if (family == kSilFamilyIpv4) return 40;
  if (family == kSilFamilyIpv6) return 60;
  return 0;
}

Status tcpWriteSegmentHeaders(TcpSendBufferImpl& b, const SilSockAddress& local, const SilSockAddress& remote,
                              uint8_t flags, uint32_t sequence, uint32_t acknowledgement, uint32_t window,
                              const uint8_t* options, uint32_t optionsLength) {
  const uint16_t family = local.m_address.ipv4.addr_family;
  const bool v4 = family == kSilFamilyIpv4;
  if (!v4 && family != kSilFamilyIpv6) return kStatusInvalidArg;
  if (optionsLength > kMaxTcpOptions) return kStatusInvalidArg;
  const uint32_t paddedOptions = (optionsLength + 3u) & ~3u;
  const uint32_t tcpLength = 20 + paddedOptions;
  const uint32_t ipLength = v4 ? 20 : 40;
  if (b.offset < tcpLength + ipLength) return kStatusInvalidArg;

  uint8_t* tcp = b.data + b.offset - tcpLength;
  uint8_t* ip = tcp - ipLength;
  packetWrite16(tcp, endpointPort(local));
  packetWrite16(tcp + 2, endpointPort(remote));
  builderWrite32(tcp + 4, sequence);
  builderWrite32(tcp + 8, acknowledgement);
  tcp[12] = static_cast<uint8_t>((tcpLength / 4) << 4);
  tcp[13] = flags;
  packetWrite16(tcp + 14, static_cast<uint16_t>(window));
  packetWrite16(tcp + 16, 0);
  packetWrite16(tcp + 18, 0);
  if (paddedOptions != 0) {
    std::memset(tcp + 20, 0, paddedOptions);
    std::memcpy(tcp + 20, options, optionsLength);
  }
  const uint8_t* src = v4 ? local.m_address.ipv4.addr_b : local.m_address.ipv6.addr;
  const uint8_t* dst = v4 ? remote.m_address.ipv4.addr_b : remote.m_address.ipv6.addr;
  const uint16_t sum = tcpChecksum(v4 ? 4 : 6, src, dst, tcp, b.data + b.offset, b.length);
  std::memcpy(tcp + 16, &sum, 2);

  const uint32_t total = ipLength + tcpLength + b.length;
  if (v4) {
    ip[0] = 0x45;
    ip[1] = 0;
    packetWrite16(ip + 2, static_cast<uint16_t>(total));
    packetWrite16(ip + 4, static_cast<uint16_t>(g_ipIdentification.fetch_add(1, std::memory_order_relaxed) + 1));
    packetWrite16(ip + 6, 0);
    ip[8] = kTcpSegmentTtl;
    ip[9] = kIpProtoTcp;
    packetWrite16(ip + 10, 0);
    std::memcpy(ip + 12, src, 4);
    std::memcpy(ip + 16, dst, 4);
    const uint16_t ipSum = ipv4HeaderChecksum(ip);
    std::memcpy(ip + 10, &ipSum, 2);
  } else {
    builderWrite32(ip, 0x60000000u);
    packetWrite16(ip + 4, static_cast<uint16_t>(tcpLength + b.length));
    ip[6] = kIpProtoTcp;
    ip[7] = kTcpSegmentTtl;
    std::memcpy(ip + 8, src, 16);
    std::memcpy(ip + 24, dst, 16);
  }
  b.sequenceStart = sequence;
  b.payloadLength = b.length;
  b.sequenceEnd = sequence + b.length + ((flags & kTcpSyn) ? 1u : 0u) + ((flags & kTcpFin) ? 1u : 0u);
  const PacketBuffer bytes{b.data, static_cast<uint32_t>(ip - b.data), static_cast<uint32_t>(ip - b.data) + total};
  return packetParse(b.packet, bytes, kIfTypeIp);
}

TcpSendBufferImpl* tcpBuildSegment(const SilSockAddress& local, const SilSockAddress& remote, uint8_t flags,
                                   uint32_t sequence, uint32_t acknowledgement, uint32_t window,
                                   const uint8_t* payload, uint32_t payloadLength, const uint8_t* options,
                                   uint32_t optionsLength, TcpSendBufferImpl* reuse) {
  const uint16_t family = local.m_address.ipv4.addr_family;
  if (family != kSilFamilyIpv4 && family != kSilFamilyIpv6) return nullptr;
  const uint32_t headerSpace = (family == kSilFamilyIpv4 ? 20u : 40u) + 20u + ((optionsLength + 3u) & ~3u);
  TcpSendBufferImpl* b = reuse;
  if (b != nullptr) {
    if (uint64_t{headerSpace} + payloadLength > b->capacity) return nullptr;
    b->offset = headerSpace;
    b->length = 0;
    b->deadline = 0;
    b->transmissions = 0;
    b->firstTransmission = 0;
  } else {
    b = tcpAllocSendBuffer(payloadLength, headerSpace);
    if (b == nullptr) return nullptr;
  }
  if (payloadLength != 0 && payload != nullptr) std::memcpy(b->data + b->offset, payload, payloadLength);
  b->length = payload != nullptr ? payloadLength : 0;
  if (tcpWriteSegmentHeaders(*b, local, remote, flags, sequence, acknowledgement, window, options, optionsLength) !=
      kStatusSuccess) {
    if (b != reuse) delete b;
    return nullptr;
  }
  return b;
}

bool tcpRefreshAckAndWindow(TcpSendBufferImpl& b, uint32_t acknowledgement, uint16_t window) {
  auto* tcp = reinterpret_cast<uint8_t*>(b.packet.m_transport.m_tcp);
  if (tcp == nullptr) return false;
  uint8_t before[8];
  std::memcpy(before, tcp + 8, 4);
  std::memcpy(before + 4, tcp + 14, 2);
  builderWrite32(tcp + 8, acknowledgement);
  packetWrite16(tcp + 14, window);
  if (std::memcmp(before, tcp + 8, 4) == 0 && std::memcmp(before + 4, tcp + 14, 2) == 0) return false;
  const ChecksumChange changes[] = {{tcp + 8, before, 2}, {tcp + 14, before + 4, 1}};
  uint16_t sum;
  std::memcpy(&sum, tcp + 16, 2);
  sum = checksumAdjust(sum, changes, 2);
  std::memcpy(tcp + 16, &sum, 2);
  return true;
}

}  // namespace vpn::proxy
