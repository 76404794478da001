#include "platform/route/bsd_messages.h"

#include <algorithm>
#include <cstring>

namespace krv::platform {
namespace {

void put16(std::vector<uint8_t>& out, size_t at, uint16_t v) { std::memcpy(out.data() + at, &v, 2); }
void put32(std::vector<uint8_t>& out, size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, 4); }

// Writes the header's common words and the addresses; the caller fills the rest.
size_t beginMessage(std::vector<uint8_t>& out, uint32_t headerSize, uint8_t type, const BsdAddressSet* addresses) {
  uint32_t total = headerSize;
  if (addresses) {
    for (const BsdSockaddr& a : addresses->slots) {
      if (a.length) total += bsdPaddedLength(a.length);
    }
  }
  const size_t at = out.size();
  out.resize(at + total, 0);
  put16(out, at, static_cast<uint16_t>(total));
  out[at + 2] = kRtmVersion;
  out[at + 3] = type;
  if (addresses) {
    size_t pos = at + headerSize;
    for (const BsdSockaddr& a : addresses->slots) {
      if (!a.length) continue;
      std::memcpy(out.data() + pos, a.bytes.data(), a.length);
      pos += bsdPaddedLength(a.length);
    }
  }
  return at;
}

}  // namespace

BsdSockaddr bsdSockaddrInet(const uint8_t address[4]) {
  BsdSockaddr s;
  s.length = kSockaddrInSize;
  s.bytes[0] = kSockaddrInSize;
  s.bytes[1] = kBsdAfInet;
  std::memcpy(&s.bytes[4], address, 4);
  return s;
}

BsdSockaddr bsdSockaddrInet6(const uint8_t address[16], uint32_t scopeId) {
  BsdSockaddr s;
  s.length = kSockaddrIn6Size;
  s.bytes[0] = kSockaddrIn6Size;
  s.bytes[1] = kBsdAfInet6;
  std::memcpy(&s.bytes[8], address, 16);
  std::memcpy(&s.bytes[24], &scopeId, 4);
  return s;
}

BsdSockaddr bsdSockaddrLink(uint16_t index, uint8_t type, std::string_view name) {
  BsdSockaddr s;
  const size_t nameLength = std::min<size_t>(name.size(), kSockaddrDlNameMax);
  s.length = kSockaddrDlSize;
  s.bytes[0] = kSockaddrDlSize;
  s.bytes[1] = kBsdAfLink;
  std::memcpy(&s.bytes[2], &index, 2);
  s.bytes[4] = type;
  s.bytes[5] = static_cast<uint8_t>(nameLength);
  if (nameLength) std::memcpy(&s.bytes[8], name.data(), nameLength);
  return s;
}

BsdSockaddr bsdNetmask(uint8_t family, uint8_t prefixLength) {
  uint8_t mask[16] = {};
  const uint32_t bits = std::min<uint32_t>(prefixLength, family == kBsdAfInet ? 32 : 128);
  for (uint32_t i = 0; i < bits; ++i) mask[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
  return family == kBsdAfInet ? bsdSockaddrInet(mask) : bsdSockaddrInet6(mask, 0);
}

void BsdAddressSet::set(uint32_t bit, const BsdSockaddr& address) {
  for (uint32_t i = 0; i < kRtaCount; ++i) {
    if (bit == (1u << i)) slots[i] = address;
  }
}

uint32_t BsdAddressSet::bits() const {
  uint32_t b = 0;
  for (uint32_t i = 0; i < kRtaCount; ++i) {
    if (slots[i].length) b |= 1u << i;
  }
  return b;
}

void appendRouteMessage(std::vector<uint8_t>& out, uint8_t type, uint16_t index, uint32_t flags,
                        const BsdAddressSet& addresses, uint32_t metric) {
  const size_t at = beginMessage(out, kRouteMessageHeaderSize, type, &addresses);
  put16(out, at + kRouteIndexOffset, index);
  put32(out, at + kRouteFlagsOffset, flags);
  put32(out, at + kRouteAddrsOffset, addresses.bits());
  if (metric != 0) {
    put32(out, at + kRouteInitsOffset, kRtvHopCount);
    put32(out, at + kRouteHopCountOffset, metric);
  }
}

void appendAddressMessage(std::vector<uint8_t>& out, uint8_t type, uint16_t index, uint32_t flags,
                          const BsdAddressSet& addresses) {
  const size_t at = beginMessage(out, kAddressMessageHeaderSize, type, &addresses);
  put32(out, at + kAddressAddrsOffset, addresses.bits());
  put32(out, at + kAddressFlagsOffset, flags);
  put16(out, at + kAddressIndexOffset, index);
}

void appendInterfaceMessage(std::vector<uint8_t>& out, uint16_t index, uint32_t flags, const BsdInterfaceData& data) {
  const size_t at = beginMessage(out, kInterfaceMessageHeaderSize, kRtmIfInfo, nullptr);
  put32(out, at + kInterfaceFlagsOffset, flags);
  put16(out, at + kInterfaceIndexOffset, index);
  out[at + kInterfaceDataOffset] = data.type;
  put32(out, at + kInterfaceDataOffset + 8, data.mtu);
  put32(out, at + kInterfaceDataOffset + 16, data.baudRate);
}

}  // namespace krv::platform
