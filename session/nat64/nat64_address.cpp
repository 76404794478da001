#include "session/nat64/nat64_address.h"

#include <cstring>
#include <initializer_list>

namespace {

struct Nat64Layout {
  uint32_t length;
  uint8_t v4[4];     // where the IPv4 bytes go
  uint8_t zeroFrom;  // bytes from here to 15 are zero (16: none)
};

constexpr Nat64Layout kLayouts[] = {
    {32, {4, 5, 6, 7}, 8},   {40, {5, 6, 7, 9}, 10},    {48, {6, 7, 9, 10}, 11},
    {56, {7, 9, 10, 11}, 12}, {64, {9, 10, 11, 12}, 13}, {96, {12, 13, 14, 15}, 16},
};

const Nat64Layout* layoutOf(uint32_t length) {
  for (const Nat64Layout& l : kLayouts) {
    if (l.length == length) return &l;
  }
  return nullptr;
}

}  // namespace

bool nat64IsPrefixLength(uint32_t length) { return layoutOf(length) != nullptr; }

Status nat64EmbedIpv4(const SilSockAddress& ipv4, const SilSockAddress& prefix, uint32_t length, SilSockAddress* out) {
  const Nat64Layout* l = layoutOf(length);
  if (!out || !l || prefix.m_address.ipv6.addr_family != kSilFamilyIpv6) return kStatusInvalidArg;
  SilSockAddress r{};
  r.m_address.ipv6.addr_family = kSilFamilyIpv6;
  const uint16_t family = ipv4.m_address.ipv4.addr_family;
  r.m_address.ipv6.port = (family == kSilFamilyIpv4 || family == kSilFamilyIpv6) ? ipv4.m_address.ipv4.port : 0;
  std::memcpy(r.m_address.ipv6.addr, prefix.m_address.ipv6.addr, length / 8);
  for (int i = 0; i < 4; ++i) r.m_address.ipv6.addr[l->v4[i]] = ipv4.m_address.ipv4.addr_b[i];
  *out = r;
  return kStatusSuccess;
}

Status nat64ExtractIpv4(const SilSockAddress& ipv6, uint32_t length, SilSockAddress* out) {
  const Nat64Layout* l = layoutOf(length);
  if (!out || !l || ipv6.m_address.ipv6.addr_family != kSilFamilyIpv6) return kStatusInvalidArg;
  const uint8_t* a = ipv6.m_address.ipv6.addr;
  if (length < 96) {
    if (a[8] != 0) return kStatusInvalidArg;
    for (uint32_t i = l->zeroFrom; i < 16; ++i) {
      if (a[i] != 0) return kStatusInvalidArg;
    }
  }
  SilSockAddress r{};
  r.m_address.ipv4.addr_family = kSilFamilyIpv4;
  r.m_address.ipv4.port = ipv6.m_address.ipv6.port;
  for (int i = 0; i < 4; ++i) r.m_address.ipv4.addr_b[i] = a[l->v4[i]];
  *out = r;
  return kStatusSuccess;
}

bool nat64MatchWellKnown(const SilSockAddress& ipv6, const SilSockAddress& wellKnown, uint32_t* length) {
  if (ipv6.m_address.ipv6.addr_family != kSilFamilyIpv6) return false;
  for (uint32_t len : {96u, 64u, 56u, 48u, 40u, 32u}) {
    SilSockAddress v4{};
    if (failed(nat64ExtractIpv4(ipv6, len, &v4))) continue;
    if (wellKnown.m_address.ipv4.addr_family == kSilFamilyIpv4 && v4.m_address.ipv4.port == wellKnown.m_address.ipv4.port &&
        v4.m_address.ipv4.addr == wellKnown.m_address.ipv4.addr) {
      if (length) *length = len;
      return true;
    }
  }
  return false;
}
