#include "sil/icmp/echo_packet.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "net/packet/packet_parser.h"
#include "net/packet/flow_key.h"
#include "base/packet/checksum.h"

namespace sil::icmp {

namespace {

// Read once when the program is loaded; every request carries it.
const uint16_t g_processIdentifier = static_cast<uint16_t>(getpid());
std::atomic<uint16_t> g_sequenceCounter{0};

constexpr uint32_t kMaxPacketLength = 65535;

// The n bytes at p lie within the parsed packet's buffer.
bool inBuffer(const PacketInfo& packet, const void* p, uint64_t n) {
  const uint8_t* begin = packet.m_pktBuf.data;
  if (begin == nullptr || p == nullptr) return false;
  const auto* at = static_cast<const uint8_t*>(p);
  const uint8_t* end = begin + packet.m_pktBuf.totalSize;
  return at >= begin && at <= end && n <= static_cast<uint64_t>(end - at);
}

uint64_t icmpMessageLength(const PacketInfo& packet) {
  return uint64_t{packet.m_transport.m_headerSize} + packet.m_transport.m_dataSize;
}

// The echo header of the request quoted at `inner` (which starts 8 bytes into
// the error message): the quote must parse, even cut short, as a packet of
// the outer message's kind carrying an echo request whose 8 header bytes all
// lie within the quote.
const uint8_t* quotedEchoRequest(const PacketInfo& packet, const uint8_t* inner, uint16_t etherType,
                                 uint8_t protocol, uint8_t requestType) {
  if (inner == nullptr) return nullptr;
  const uint64_t message = icmpMessageLength(packet);
  if (message <= kEchoHeaderSize || message - kEchoHeaderSize > UINT32_MAX) return nullptr;
  const auto quoteLength = static_cast<uint32_t>(message - kEchoHeaderSize);
  PacketInfo quoted;
  quoted.m_allowTruncated = true;
  const PacketBuffer buffer{const_cast<uint8_t*>(inner), 0, quoteLength};
  if (failed(packetParse(quoted, buffer, kIfTypeIp))) return nullptr;
  const TransportLayer& tr = quoted.m_transport;
  if (quoted.m_datalink.m_etherType != etherType || tr.m_protocol != protocol || tr.m_icmp == nullptr ||
      tr.m_icmp->s_type != requestType) {
    return nullptr;
  }
  const auto* header = reinterpret_cast<const uint8_t*>(tr.m_icmp);
  if (header < inner || header > inner + quoteLength ||
      kEchoHeaderSize > static_cast<uint32_t>(inner + quoteLength - header)) {
    return nullptr;
  }
  return header;
}

}  // namespace

// --- packets ----------------------------------------------------------------------------

EchoRequestPacket::~EchoRequestPacket() = default;

bool EchoRequestPacket::allocate(uint16_t dataLength) {
  const uint32_t total = headerSize() + uint32_t{dataLength};
  if (total > kMaxPacketLength) return false;
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[total]());
  if (!bytes) return false;
  buffer_ = std::move(bytes);
  totalLength_ = static_cast<uint16_t>(total);
  return true;
}

std::shared_ptr<EchoRequestPacket> EchoRequestPacket::create(const SilAddress& destination, uint8_t typeOfService,
                                                             uint8_t hopLimit, uint8_t reserved, uint16_t identifier,
                                                             uint16_t sequenceNumber, uint16_t dataLength) {
  std::shared_ptr<EchoRequestPacket> packet;
  switch (silFamily(destination)) {
    case kSilFamilyIpv6:
      packet = std::make_shared<Ipv6EchoRequestPacket>();
      break;
    case kSilFamilyIpv4:
      packet = std::make_shared<Ipv4EchoRequestPacket>();
      break;
    default:
      return nullptr;
  }
  if (!packet->build(destination, typeOfService, hopLimit, reserved, identifier, sequenceNumber, dataLength)) {
    return nullptr;
  }
  return packet;
}

bool Ipv4EchoRequestPacket::build(const SilAddress& destination, uint8_t typeOfService, uint8_t hopLimit, uint8_t,
                                  uint16_t identifier, uint16_t sequenceNumber, uint16_t dataLength) {
  if (silFamily(destination) != kSilFamilyIpv4 || !allocate(dataLength)) return false;
  uint8_t* p = buffer();
  p[0] = 0x45;
  p[1] = typeOfService;
  packetWrite16(p + 2, totalLength());
  // Identification, flags and the source stay 0: the system fills in the source.
  p[8] = hopLimit;
  p[9] = kIpProtoIcmp;
  std::memcpy(p + 16, destination.m_address.ipv4.addr_b, 4);
  const uint16_t headerChecksum = ipv4HeaderChecksum(p);
  std::memcpy(p + 10, &headerChecksum, 2);
  p[20] = kIcmpEchoRequest;
  std::memcpy(p + 24, &identifier, 2);
  std::memcpy(p + 26, &sequenceNumber, 2);
  return true;
}

uint16_t Ipv4EchoRequestPacket::computeChecksum() {
  uint8_t* p = buffer();
  if (p == nullptr) return 0;
  p[22] = p[23] = 0;
  const uint16_t sum = icmpv4Checksum(p, p + 20);
  std::memcpy(p + 22, &sum, 2);
  return sum;
}

bool Ipv6EchoRequestPacket::build(const SilAddress& destination, uint8_t typeOfService, uint8_t hopLimit, uint8_t,
                                  uint16_t identifier, uint16_t sequenceNumber, uint16_t dataLength) {
  if (silFamily(destination) != kSilFamilyIpv6 || !allocate(dataLength)) return false;
  uint8_t* p = buffer();
  p[0] = 0x60;
  ipv6SetTrafficClass(p, typeOfService);
  packetWrite16(p + 4, static_cast<uint16_t>(totalLength() - 40));
  p[6] = kIpProtoIcmpv6;
  p[7] = hopLimit;
  std::memcpy(p + 24, destination.m_address.ipv6.addr, 16);
  p[40] = kIcmpv6EchoRequest;
  std::memcpy(p + 44, &identifier, 2);
  std::memcpy(p + 46, &sequenceNumber, 2);
  return true;
}

uint16_t Ipv6EchoRequestPacket::computeChecksum() {
  uint8_t* p = buffer();
  if (p == nullptr) return 0;
  p[42] = p[43] = 0;
  const uint16_t sum = icmpv6Checksum(p, p + 40, packetRead16(p + 4));
  std::memcpy(p + 42, &sum, 2);
  return sum;
}

// --- numbering --------------------------------------------------------------------------

uint16_t echoIdentifier() { return g_processIdentifier; }

uint16_t nextEchoSequenceNumber() { return htons(g_sequenceCounter.fetch_add(1)); }

// --- answers ----------------------------------------------------------------------------

Status echoKeyFromPacket(EchoKey& key, const PacketInfo& packet) {
  key = EchoKey{};
  const TransportLayer& tr = packet.m_transport;
  const uint8_t* echo = nullptr;
  uint16_t family = 0;
  if (tr.m_protocol == kIpProtoIcmpv6) {
    if (tr.m_icmpv6 == nullptr) return kStatusInvalidArg;
    family = kSilFamilyIpv6;
    const uint8_t type = tr.m_icmpv6->s_type;
    if (type == kIcmpv6EchoReply) {
      // An echo reply has code 0; one with another code answers no request.
      if (tr.m_icmpv6->s_code == 0 && icmpMessageLength(packet) >= kEchoHeaderSize) {
        echo = reinterpret_cast<const uint8_t*>(tr.m_icmpv6);
      }
    } else if (type >= 1 && type <= 4) {
      echo = quotedEchoRequest(packet, icmp6ErrorInnerPacket(packet), kEtherTypeIpv6, kIpProtoIcmpv6,
                               kIcmpv6EchoRequest);
    }
  } else if (tr.m_protocol == kIpProtoIcmp) {
    family = kSilFamilyIpv4;
    if (const IcmpHeader* header = PacketInfo::getIcmpEchoHeader(packet)) {
      if (header->s_type == kIcmpEchoReply && header->s_code == 0) echo = reinterpret_cast<const uint8_t*>(header);
    } else {
      echo = quotedEchoRequest(packet, icmpErrorInnerPacket(packet), kEtherTypeIpv4, kIpProtoIcmp, kIcmpEchoRequest);
    }
  }
  if (echo == nullptr || !inBuffer(packet, echo, kEchoHeaderSize)) return kStatusInvalidArg;
  key.family = family;
  std::memcpy(&key.identifier, echo + 4, 2);
  std::memcpy(&key.sequenceNumber, echo + 6, 2);
  return kStatusSuccess;
}

void reportEchoReply(int status, PacketInfo* packet, int64_t roundTripNs, const EchoReplyCallback& callback) {
  SilAddress from{};
  if (status < 0) {
    callback(status, from, 0, 0, nullptr, 0, -1);
    return;
  }
  if (packet == nullptr) return;
  const TransportLayer& tr = packet->m_transport;
  const IcmpHeader* header = nullptr;
  uint8_t replyType = 0;
  if (tr.m_protocol == kIpProtoIcmpv6) {
    header = tr.m_icmpv6;
    replyType = kIcmpv6EchoReply;
  } else if (tr.m_protocol == kIpProtoIcmp) {
    header = tr.m_icmp;
    replyType = kIcmpEchoReply;
  }
  if (header == nullptr || !inBuffer(*packet, header, sizeof(IcmpHeader))) return;

  void* data = nullptr;
  uint16_t length = 0;
  const uint64_t message = icmpMessageLength(*packet);
  if (header->s_type == replyType && message >= kEchoHeaderSize) {
    auto* start = const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(header)) + kEchoHeaderSize;
    if (inBuffer(*packet, start, 0)) {
      const uint8_t* end = packet->m_pktBuf.data + packet->m_pktBuf.totalSize;
      const uint64_t present = static_cast<uint64_t>(end - start);
      data = start;
      length = static_cast<uint16_t>(std::min<uint64_t>({message - kEchoHeaderSize, present, UINT16_MAX}));
    }
  }

  const uint16_t etherType = packet->m_datalink.m_etherType;
  if (etherType == kEtherTypeIpv6 && packet->m_network.m_ipv6 != nullptr) {
    from.m_address.ipv6.addr_family = kSilFamilyIpv6;
    std::memcpy(from.m_address.ipv6.addr, packet->m_network.m_ipv6->s_sourceIp, 16);
  } else if (etherType == kEtherTypeIpv4 && packet->m_network.m_ipv4 != nullptr) {
    from.m_address.ipv4.addr_family = kSilFamilyIpv4;
    std::memcpy(from.m_address.ipv4.addr_b, packet->m_network.m_ipv4->s_sourceIp, 4);
  }
  callback(status, from, header->s_type, header->s_code, data, length, roundTripNs < 0 ? -1 : roundTripNs);
}

}  // namespace sil::icmp
