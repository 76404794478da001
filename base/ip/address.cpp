#include "base/ip/address.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/heap.h"

static_assert(offsetof(SilAddressArray, entries) == 4);

namespace {

using Net = tagSIL_NETADDRESS_GENERIC;

Net zeroNet() { return Net{}; }

// The first 24 bytes of a socket address, as an address record.
SilAddress headOf(const SilSockAddress& s) {
  SilAddress a{};
  std::memcpy(&a, &s, sizeof a);
  return a;
}

bool scopesMatch(uint32_t a, uint32_t b) { return a == 0 || b == 0 || a == b; }

uint32_t ipv4MaskHost(uint8_t length) { return length == 0 ? 0u : ~0u << (32 - length); }

// First `length` bits of two 16-byte addresses equal.
bool ipv6BitsEqual(const uint8_t* a, const uint8_t* b, uint32_t length) {
  const uint32_t whole = length / 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  const uint32_t rest = length % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

bool ipv4BitsEqual(uint32_t aNet, uint32_t bNet, uint32_t length) {
  const uint32_t mask = ipv4MaskHost(static_cast<uint8_t>(length));
  return (ntohl(aNet) & mask) == (ntohl(bNet) & mask);
}

}  // namespace

uint8_t silNetPrefixLength(const Net& address) {
  switch (silFamily(address)) {
    case kSilFamilyIpv4: return address.ipv4.prefix_length;
    case kSilFamilyIpv6: return address.ipv6.prefix_length;
    default: return 0;
  }
}

void silNetSetPrefixLength(Net* address, uint8_t length) {
  if (!address) return;
  switch (silFamily(*address)) {
    case kSilFamilyIpv4: address->ipv4.prefix_length = length; break;
    case kSilFamilyIpv6: address->ipv6.prefix_length = length; break;
    default: break;
  }
}

void silClearFamily(SilAddress* address) { if (address) address->m_address.head.addr_family = 0; }
void silClearFamily(SilSockAddress* address) { if (address) address->m_address.ipv4.addr_family = 0; }
void silClearFamily(Net* address) { if (address) address->ipv4.address.addr_family = 0; }
void silSetFamily(SilAddress* address, uint16_t family) { if (address) address->m_address.head.addr_family = family; }
void silSetFamily(SilSockAddress* address, uint16_t family) { if (address) address->m_address.ipv4.addr_family = family; }
void silSetFamily(Net* address, uint16_t family) { if (address) address->ipv4.address.addr_family = family; }

Net silNetFromAddress(const SilAddress* address) {
  Net n = zeroNet();
  if (!address) return n;
  const tagSIL_ADDRESS_GENERIC& a = address->m_address;
  switch (a.head.addr_family) {
    case kSilFamilyIpv4:
      n.ipv4.address.addr_family = kSilFamilyIpv4;
      n.ipv4.address.addr = a.ipv4.addr;
      n.ipv4.prefix_length = 32;
      break;
    case kSilFamilyIpv6:
      n.ipv6.address.addr_family = kSilFamilyIpv6;
      std::memcpy(n.ipv6.address.addr, a.ipv6.addr, 16);
      n.ipv6.address.scope_id = a.ipv6.scope_id;
      n.ipv6.prefix_length = 128;
      break;
    default: break;
  }
  return n;
}

Net silNetFromSockAddress(const SilSockAddress* address) {
  Net n = zeroNet();
  if (!address) return n;
  switch (silFamily(*address)) {
    case kSilFamilyIpv4:
      n.ipv4.address = address->m_address.ipv4;
      n.ipv4.prefix_length = 32;
      break;
    case kSilFamilyIpv6:
      n.ipv6.address = address->m_address.ipv6;
      n.ipv6.prefix_length = 128;
      break;
    default: break;
  }
  return n;
}

Net silNetCopy(const Net* address) {
  Net n = zeroNet();
  if (!address) return n;
  switch (silFamily(*address)) {
    case kSilFamilyIpv4: std::memcpy(&n, address, 12); break;
    case kSilFamilyIpv6: std::memcpy(&n, address, 32); break;
    default: break;
  }
  return n;
}

Status silNetToSockAddress(const Net* address, void* buffer, uint32_t size, uint32_t* needed) {
  const uint16_t family = address ? silFamily(*address) : 0;
  const uint32_t need = family == kSilFamilyIpv6 ? 28 : family == kSilFamilyIpv4 ? 8 : 2;
  if (needed) *needed = need;
  if (!buffer && size != 0) return kStatusInvalidArg;
  if (size < need) return kStatusBufferTooSmall;
  if (need == 2) {
    std::memset(buffer, 0, 2);
  } else {
    std::memcpy(buffer, address, need);
  }
  return kStatusSuccess;
}

uint16_t silNetPort(const Net* address) {
  if (!address || !silIsIpFamily(silFamily(*address))) return 0;
  return ntohs(address->ipv4.address.port);
}

uint16_t silNetPort(const SilSockAddress* address) {
  if (!address || !silIsIpFamily(silFamily(*address))) return 0;
  return ntohs(address->m_address.ipv4.port);
}

Status silSetPort(Net* address, uint16_t port) {
  if (!address || !silIsIpFamily(silFamily(*address))) return kStatusInvalidArg;
  address->ipv4.address.port = htons(port);
  return kStatusSuccess;
}

Status silSetPort(SilSockAddress* address, uint16_t port) {
  if (!address || !silIsIpFamily(silFamily(*address))) return kStatusInvalidArg;
  address->m_address.ipv4.port = htons(port);
  return kStatusSuccess;
}

Status silAddressWithPort(const SilAddress* address, uint16_t port, SilAddress* out) {
  if (!out) return kStatusInvalidArg;
  *out = SilAddress{};
  if (!address || !silIsIpFamily(silFamily(*address))) return kStatusInvalidArg;
  *out = *address;
  out->m_address.ipv4.pad = htons(port);
  return kStatusSuccess;
}

Status silNetInit(uint16_t family, uint16_t port, Net* out) {
  if (!out) return kStatusInvalidArg;
  *out = zeroNet();
  if (!silIsIpFamily(family)) return kStatusInvalidArg;
  out->ipv4.address.addr_family = family;
  out->ipv4.address.port = htons(port);
  return kStatusSuccess;
}

Net silNetAny(uint16_t family, uint16_t port) {
  Net n = zeroNet();
  if (silNetInit(family, port, &n) != kStatusSuccess) return zeroNet();
  silNetSetPrefixLength(&n, silFullPrefixLength(family));
  return n;
}

Net silNetFromSockAddressWithPort(const SilSockAddress& address, uint16_t port) {
  Net n = silNetFromSockAddress(&address);
  if (silIsIpFamily(silFamily(n))) n.ipv4.address.port = htons(port);
  return n;
}

Net silNetWithPrefixLength(const Net& address, uint32_t length) {
  Net n = zeroNet();
  switch (silFamily(address)) {
    case kSilFamilyIpv4:
      n = address;
      n.ipv4.prefix_length = static_cast<uint8_t>(length < 32 ? length : 32);
      break;
    case kSilFamilyIpv6:
      n = address;
      n.ipv6.prefix_length = static_cast<uint8_t>(length < 128 ? length : 128);
      break;
    default: break;
  }
  return n;
}

Net silNetIpv4(uint32_t address, uint16_t port) {
  Net n = zeroNet();
  n.ipv4.address.addr_family = kSilFamilyIpv4;
  n.ipv4.address.port = htons(port);
  n.ipv4.address.addr = address;
  n.ipv4.prefix_length = 32;
  return n;
}

Net silNetIpv4Prefix(uint32_t address, uint8_t prefixLength) {
  Net n = silNetIpv4(address, 0);
  n.ipv4.prefix_length = prefixLength;
  return n;
}

Net silNetIpv4WithMask(uint32_t address, uint32_t netmask) {
  uint8_t length = 0;
  silMaskToPrefixLength(netmask, &length);
  return silNetIpv4Prefix(address, length);
}

Net silNetIpv6(const uint8_t* address, uint16_t port) {
  Net n = zeroNet();
  n.ipv6.address.addr_family = kSilFamilyIpv6;
  n.ipv6.address.port = htons(port);
  if (address) std::memcpy(n.ipv6.address.addr, address, 16);
  n.ipv6.prefix_length = 128;
  return n;
}

Net silNetIpv6Prefix(const uint8_t* address, uint8_t prefixLength) {
  Net n = silNetIpv6(address, 0);
  n.ipv6.prefix_length = prefixLength;
  return n;
}

Net silNetIpv6WithMask(const uint8_t* address, const uint8_t* mask) {
  uint8_t length = 0;
  if (mask) silIpv6MaskToPrefixLength(mask, &length);
  return silNetIpv6Prefix(address, length);
}

bool silNetEqual(const Net* a, const Net* b) {
  if (!a || !b) return false;
  const uint16_t family = silFamily(*a);
  if (family != silFamily(*b)) return false;
  if (family == kSilFamilyIpv6) {
    const auto& x = a->ipv6.address;
    const auto& y = b->ipv6.address;
    if (std::memcmp(x.addr, y.addr, 16) != 0 || !scopesMatch(x.scope_id, y.scope_id) || x.port != y.port) {
      return false;
    }
  } else if (family == kSilFamilyIpv4) {
    if (a->ipv4.address.addr != b->ipv4.address.addr || a->ipv4.address.port != b->ipv4.address.port) return false;
  } else {
    return false;
  }
  return silNetPrefixLength(*a) == silNetPrefixLength(*b);
}

bool silNetNotEqual(const Net* a, const Net* b) { return !silNetEqual(a, b); }

tagSIL_ADDRESS_IPV4 silAsIpv4(const SilAddress& address) {
  const uint16_t f = silFamily(address);
  return (f == kSilFamilyIpv4 || f == 0) ? address.m_address.ipv4 : tagSIL_ADDRESS_IPV4{};
}
tagSIL_ADDRESS_IPV6 silAsIpv6(const SilAddress& address) {
  const uint16_t f = silFamily(address);
  return (f == kSilFamilyIpv6 || f == 0) ? address.m_address.ipv6 : tagSIL_ADDRESS_IPV6{};
}
tagSIL_SOCKADDRESS_IPV4 silAsIpv4(const SilSockAddress& address) {
  const uint16_t f = silFamily(address);
  return (f == kSilFamilyIpv4 || f == 0) ? address.m_address.ipv4 : tagSIL_SOCKADDRESS_IPV4{};
}
tagSIL_SOCKADDRESS_IPV6 silAsIpv6(const SilSockAddress& address) {
  const uint16_t f = silFamily(address);
  return (f == kSilFamilyIpv6 || f == 0) ? address.m_address.ipv6 : tagSIL_SOCKADDRESS_IPV6{};
}
tagSIL_NETADDRESS_IPV4 silAsIpv4(const Net& address) {
  const uint16_t f = silFamily(address);
  return (f == kSilFamilyIpv4 || f == 0) ? address.ipv4 : tagSIL_NETADDRESS_IPV4{};
}
tagSIL_NETADDRESS_IPV6 silAsIpv6(const Net& address) {
  const uint16_t f = silFamily(address);
  return (f == kSilFamilyIpv6 || f == 0) ? address.ipv6 : tagSIL_NETADDRESS_IPV6{};
}

Status silMaskToPrefixLength(uint32_t netmask, uint8_t* out) {
  if (!out) return kStatusInvalidArg;
  const uint32_t host = ntohl(netmask);
  *out = host == 0 ? 0 : static_cast<uint8_t>(32 - __builtin_ctz(host));
  return kStatusSuccess;
}

Status silPrefixLengthToMask(uint32_t length, uint32_t* out) {
  if (!out || length > 32) return kStatusInvalidArg;
  *out = htonl(ipv4MaskHost(static_cast<uint8_t>(length)));
  return kStatusSuccess;
}

Status silIpv6PrefixLengthToMask(uint32_t length, uint8_t* out) {
  if (!out || length > 128) return kStatusInvalidArg;
  for (uint32_t i = 0; i < 16; ++i) {
    const uint32_t bits = length > i * 8 ? length - i * 8 : 0;
    out[i] = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
  }
  return kStatusSuccess;
}

Status silIpv6MaskToPrefixLength(const uint8_t* mask, uint8_t* out) {
  if (!mask || !out) return kStatusInvalidArg;
  uint32_t count = 0;
  for (int i = 0; i < 16; ++i) {
    if (mask[i] == 0xFF) {
      count += 8;
      continue;
    }
    static constexpr uint8_t kPartial[8] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
    for (uint32_t bits = 0; bits < 8; ++bits) {
      if (mask[i] == kPartial[bits]) {
        *out = static_cast<uint8_t>(count + bits);
        return kStatusSuccess;
      }
    }
    *out = static_cast<uint8_t>(count);
    return kStatusInvalidArg;
  }
  *out = static_cast<uint8_t>(count);
  return kStatusSuccess;
}

Status silNetNetworkAddress(const Net* address, Net* out) {
  if (!address || !out) return kStatusInvalidArg;
  const uint16_t family = silFamily(*address);
  const uint8_t length = silNetPrefixLength(*address);
  if (!silIsIpFamily(family) || length > silFullPrefixLength(family)) return kStatusInvalidArg;
  *out = *address;
  if (family == kSilFamilyIpv4) {
    out->ipv4.address.addr = htonl(ntohl(address->ipv4.address.addr) & ipv4MaskHost(length));
  } else {
    uint8_t mask[16];
    silIpv6PrefixLengthToMask(length, mask);
    for (int i = 0; i < 16; ++i) out->ipv6.address.addr[i] &= mask[i];
  }
  return kStatusSuccess;
}

Net silNetNetworkAddressOf(const Net& address) {
  Net n = zeroNet();
  if (silNetNetworkAddress(&address, &n) != kStatusSuccess) return zeroNet();
  return n;
}

bool silNetPrefixMatch(const Net* address, const Net* prefix, uint8_t* outLength) {
  if (!address || !prefix || !outLength) return true;
  const uint16_t family = silFamily(*address);
  if (!silIsIpFamily(family) || family != silFamily(*prefix)) return false;
  const uint8_t length = silNetPrefixLength(*prefix);
  *outLength = length;
  if (length == 0) return true;
  if (family == kSilFamilyIpv4) {
    return ipv4BitsEqual(address->ipv4.address.addr, prefix->ipv4.address.addr, length > 32 ? 32 : length);
  }
  return ipv6BitsEqual(address->ipv6.address.addr, prefix->ipv6.address.addr, length > 128 ? 128 : length);
}

Status silAddressInPrefix(const Net* address, const Net* prefix) {
  if (!address || !prefix) return kStatusInvalidArg;
  const uint16_t family = silFamily(*address);
  const uint16_t prefixFamily = silFamily(*prefix);
  if (!silIsIpFamily(family) || !silIsIpFamily(prefixFamily)) return kStatusInvalidArg;
  const uint8_t length = silNetPrefixLength(*prefix);
  if (length > silFullPrefixLength(prefixFamily)) return kStatusInvalidArg;
  if (family != prefixFamily) return kStatusFail;
  if (family == kSilFamilyIpv4) {
    return ipv4BitsEqual(address->ipv4.address.addr, prefix->ipv4.address.addr, length) ? kStatusSuccess
                                                                                         : kStatusFail;
  }
  const uint32_t a = address->ipv6.address.scope_id;
  const uint32_t b = prefix->ipv6.address.scope_id;
  if (a != 0 && b != 0 && a != b) return kStatusFail;
  return ipv6BitsEqual(address->ipv6.address.addr, prefix->ipv6.address.addr, length) ? kStatusSuccess
                                                                                      : kStatusFail;
}

bool ipPrefixContains(const Net* outer, const Net* inner) {
  if (!outer || !inner) return false;
  const uint16_t family = silFamily(*outer);
  if (!silIsIpFamily(family) || family != silFamily(*inner)) return false;
  return silAddressInPrefix(inner, outer) == kStatusSuccess && silNetPrefixLength(*outer) <= silNetPrefixLength(*inner);
}

SilAddress silSockAddressWithoutPort(const SilSockAddress* address) {
  SilAddress a{};
  if (!address) return a;
  switch (silFamily(*address)) {
    case kSilFamilyIpv4:
      a.m_address.ipv4.addr_family = kSilFamilyIpv4;
      a.m_address.ipv4.addr = address->m_address.ipv4.addr;
      break;
    case kSilFamilyIpv6:
      a.m_address.ipv6.addr_family = kSilFamilyIpv6;
      std::memcpy(a.m_address.ipv6.addr, address->m_address.ipv6.addr, 16);
      a.m_address.ipv6.scope_id = address->m_address.ipv6.scope_id;
      break;
    default: break;
  }
  return a;
}

SilAddress silSockAddressWithoutPort(const Net* address) {
  if (!address) return SilAddress{};
  const SilSockAddress s = toSockAddrRecord(address);
  return silSockAddressWithoutPort(&s);
}

SilSockAddress toSockAddrRecord(const Net* address) {
  SilSockAddress s{};
  if (!address) return s;
  switch (silFamily(*address)) {
    case kSilFamilyIpv4: s.m_address.ipv4 = address->ipv4.address; break;
    case kSilFamilyIpv6: s.m_address.ipv6 = address->ipv6.address; break;
    default: break;
  }
  return s;
}

bool sockAddressIpEqual(const SilAddress* a, const SilAddress* b) {
  if (!a || !b) return false;
  const uint16_t family = silFamily(*a);
  if (family != silFamily(*b)) return false;
  if (family == kSilFamilyIpv6) {
    return std::memcmp(a->m_address.ipv6.addr, b->m_address.ipv6.addr, 16) == 0 &&
           scopesMatch(a->m_address.ipv6.scope_id, b->m_address.ipv6.scope_id);
  }
  if (family == kSilFamilyIpv4) return a->m_address.ipv4.addr == b->m_address.ipv4.addr;
  return false;
}

bool sockAddressIpEqual(const SilSockAddress* a, const SilSockAddress* b) {
  if (!a || !b) return false;
  const SilAddress x = headOf(*a);
  const SilAddress y = headOf(*b);
  return sockAddressIpEqual(&x, &y);
}

bool sockAddressIpEqual(const SilAddress* a, const SilSockAddress* b) {
  if (!a || !b) return false;
  const SilAddress y = headOf(*b);
  return sockAddressIpEqual(a, &y);
}

bool sockAddressIpEqual(const SilSockAddress* a, const SilAddress* b) {
  if (!a || !b) return false;
  const SilAddress x = headOf(*a);
  return sockAddressIpEqual(&x, b);
}

Status silAddressArrayAlloc(uint32_t count, SilAddressArray** out) {
  if (!out) return kStatusInvalidArg;
  *out = nullptr;
  const uint64_t bytes = 4 + 32ull * count;
  auto* array = static_cast<SilAddressArray*>(heapAlloc(utilityHeap(), bytes, 0));
  if (!array) return kStatusNoMemory;
  array->count = 0;
  *out = array;
  return kStatusSuccess;
}

Status silAddressArrayClone(const SilAddressArray* array, SilAddressArray** out) {
  if (!array || !out) return kStatusInvalidArg;
  const Status s = silAddressArrayAlloc(array->count, out);
  if (failed(s)) return s;
  std::memcpy(*out, array, 4 + 32ull * array->count);
  return kStatusSuccess;
}

uint32_t silCountListEntries(const char* text, size_t length) {
  if (!text || length == 0) return 0;
  uint32_t n = 1;
  for (size_t i = 0; i < length; ++i) n += text[i] == ';';
  return n;
}
