#include "base/ip/sockaddr.h"

#include <netdb.h>

#include <cstring>

namespace {

using Net = tagSIL_NETADDRESS_GENERIC;

constexpr socklen_t kFamilyFieldEnd = offsetof(sockaddr, sa_family) + sizeof(sa_family_t);
constexpr socklen_t kIpv4Needed = offsetof(sockaddr_in, sin_addr) + sizeof(in_addr);
constexpr socklen_t kIpv6AddressOffset = offsetof(sockaddr_in6, sin6_addr);
constexpr socklen_t kIpv6FlowEnd = offsetof(sockaddr_in6, sin6_flowinfo) + sizeof(uint32_t);

static_assert(sizeof(sockaddr_in) == 16);
static_assert(sizeof(sockaddr_in6) == 28);
static_assert(kIpv6AddressOffset == 8);

// Reads the family field; 0 when the length does not cover it.
sa_family_t familyOf(const sockaddr* address, socklen_t length) {
  if (!address || length < kFamilyFieldEnd) return 0;
  sa_family_t family;
  std::memcpy(&family, reinterpret_cast<const char*>(address) + offsetof(sockaddr, sa_family), sizeof family);
  return family;
}

// Address bytes of an IPv6 socket address that its length covers.
size_t ipv6AddressBytes(socklen_t length) {
  if (length <= kIpv6AddressOffset) return 0;
  const size_t n = length - kIpv6AddressOffset;
  return n < 16 ? n : 16;
}

}  // namespace

Net silNetFromBsdSockaddr(const sockaddr* address, socklen_t length) {
  Net n{};
  const auto* bytes = reinterpret_cast<const uint8_t*>(address);
  switch (familyOf(address, length)) {
    case AF_INET:
      if (length < kIpv4Needed) break;
      n.ipv4.address.addr_family = kSilFamilyIpv4;
      std::memcpy(&n.ipv4.address.port, bytes + offsetof(sockaddr_in, sin_port), 2);
      std::memcpy(&n.ipv4.address.addr, bytes + offsetof(sockaddr_in, sin_addr), 4);
      n.ipv4.prefix_length = 32;
      break;
    case AF_INET6:
      n.ipv6.address.addr_family = kSilFamilyIpv6;
      if (length >= offsetof(sockaddr_in6, sin6_port) + 2) {
        std::memcpy(&n.ipv6.address.port, bytes + offsetof(sockaddr_in6, sin6_port), 2);
      }
      if (length >= kIpv6FlowEnd) {
        std::memcpy(&n.ipv6.address.flow_info, bytes + offsetof(sockaddr_in6, sin6_flowinfo), 4);
      }
      std::memcpy(n.ipv6.address.addr, bytes + kIpv6AddressOffset, ipv6AddressBytes(length));
      if (length >= sizeof(sockaddr_in6)) {
        std::memcpy(&n.ipv6.address.scope_id, bytes + offsetof(sockaddr_in6, sin6_scope_id), 4);
      }
      n.ipv6.prefix_length = 128;
      break;
    default: break;
  }
  return n;
}

Net silNetFromBsdSockaddr(const sockaddr_in* address) {
  return silNetFromBsdSockaddr(reinterpret_cast<const sockaddr*>(address), sizeof(sockaddr_in));
}

Net silNetFromBsdSockaddr(const sockaddr_in6* address) {
  return silNetFromBsdSockaddr(reinterpret_cast<const sockaddr*>(address), sizeof(sockaddr_in6));
}

sockaddr_in silNetToSockaddrIn(const Net& address) {
  sockaddr_in in{};
  if (silFamily(address) != kSilFamilyIpv4) return in;
  in.sin_family = AF_INET;
  in.sin_port = address.ipv4.address.port;
  std::memcpy(&in.sin_addr, &address.ipv4.address.addr, 4);
  return in;
}

sockaddr_in6 silNetToSockaddrIn6(const Net& address) {
  sockaddr_in6 in6{};
  if (silFamily(address) != kSilFamilyIpv6) return in6;
  in6.sin6_family = AF_INET6;
  in6.sin6_port = address.ipv6.address.port;
  in6.sin6_flowinfo = address.ipv6.address.flow_info;
  std::memcpy(&in6.sin6_addr, address.ipv6.address.addr, 16);
  in6.sin6_scope_id = address.ipv6.address.scope_id;
  return in6;
}

sockaddr_storage silNetToSockaddrStorage(const Net& address) {
  sockaddr_storage storage{};
  const SilBsdSockaddr s = silNetToBsdSockaddr(address);
  std::memcpy(&storage, &s.in6, s.length);
  return storage;
}

SilBsdSockaddr silNetToBsdSockaddr(const Net& address) {
  SilBsdSockaddr s{};
  switch (silFamily(address)) {
    case kSilFamilyIpv4:
      s.in = silNetToSockaddrIn(address);
      s.length = sizeof(sockaddr_in);
      break;
    case kSilFamilyIpv6:
      s.in6 = silNetToSockaddrIn6(address);
      s.length = sizeof(sockaddr_in6);
      break;
    default: break;
  }
  return s;
}

SilBsdSockaddr silNetToBsdSockaddr(const SilSockAddress& address) {
  const Net n = silNetFromSockAddress(&address);
  return silNetToBsdSockaddr(n);
}

Status silNetToBsdSockaddrBuf(const Net* address, void* buffer, uint32_t size, uint32_t* needed) {
  const uint16_t family = address ? silFamily(*address) : 0;
  const uint32_t need = family == kSilFamilyIpv6 ? sizeof(sockaddr_in6)
                        : family == kSilFamilyIpv4 ? sizeof(sockaddr_in)
                                                   : kFamilyFieldEnd;
  if (needed) *needed = need;
  if (!buffer && size != 0) return kStatusInvalidArg;
  if (size < need) return kStatusBufferTooSmall;
  if (!silIsIpFamily(family)) {
    std::memset(static_cast<char*>(buffer) + offsetof(sockaddr, sa_family), 0, sizeof(sa_family_t));
    return kStatusSuccess;
  }
  const SilBsdSockaddr s = silNetToBsdSockaddr(*address);
  std::memcpy(buffer, &s.in6, need);
  return kStatusSuccess;
}

void sockAddressFromSockaddr(SilSockAddress* out, const sockaddr* address, socklen_t length) {
  if (!out) return;
  out->m_address.ipv4.addr_family = 0;
  const Net n = silNetFromBsdSockaddr(address, length);
  switch (silFamily(n)) {
    case kSilFamilyIpv4:
      out->m_address.ipv4 = n.ipv4.address;
      break;
    case kSilFamilyIpv6: {
      // Scope and address bytes the length does not cover keep what the caller left.
      auto& o = out->m_address.ipv6;
      o.addr_family = kSilFamilyIpv6;
      o.port = n.ipv6.address.port;
      o.flow_info = n.ipv6.address.flow_info;
      o.scope_id = n.ipv6.address.scope_id;
      std::memcpy(o.addr, n.ipv6.address.addr, ipv6AddressBytes(length));
      break;
    }
    default: break;
  }
}

void ipAddressFromSockaddr(SilAddress* out, const sockaddr* address, socklen_t length) {
  if (!out) return;
  out->m_address.head.addr_family = 0;
  const Net n = silNetFromBsdSockaddr(address, length);
  switch (silFamily(n)) {
    case kSilFamilyIpv4:
      out->m_address.ipv4.addr_family = kSilFamilyIpv4;
      out->m_address.ipv4.addr = n.ipv4.address.addr;
      break;
    case kSilFamilyIpv6:
      out->m_address.ipv6.addr_family = kSilFamilyIpv6;
      std::memcpy(out->m_address.ipv6.addr, n.ipv6.address.addr, 16);
      out->m_address.ipv6.scope_id = n.ipv6.address.scope_id;
      break;
    default: break;
  }
}

void resolveHostAddress(const char* host, sockaddr_storage* out) {
  if (!out) return;
  out->ss_family = 0;
  if (!host) return;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* result = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &result) != 0 || !result) return;
  const addrinfo* first = result;
  if (first->ai_addr && (first->ai_family == AF_INET || first->ai_family == AF_INET6)) {
    const size_t n = first->ai_addrlen < sizeof(sockaddr_storage) ? first->ai_addrlen : sizeof(sockaddr_storage);
    std::memcpy(out, first->ai_addr, n);
  }
  freeaddrinfo(result);
}
