#include "session/vpn_addresses.h"

#include <arpa/inet.h>

#include <cstring>

#include "services/session/session_pushed_settings.h"
#include "session/vpn_address_events.h"
#include "eventlog/event_record.h"
#include "eventlog/typed_event.h"
#include "services/session/session_services.h"

namespace {

bool sameAddress(const SilAddress& a, const SilAddress& b) {
  const uint16_t fa = a.m_address.head.addr_family;
  if (fa != b.m_address.head.addr_family) return false;
  if (fa == kSilFamilyIpv4) return a.m_address.ipv4.addr == b.m_address.ipv4.addr;
  if (fa == kSilFamilyIpv6) return std::memcmp(a.m_address.ipv6.addr, b.m_address.ipv6.addr, 16) == 0;
  return false;
}

}  // namespace

uint32_t getAddressScope(const SilAddress& address) {
  const uint16_t family = address.m_address.head.addr_family;
  if (family == kSilFamilyIpv4) {
    const uint8_t* b = address.m_address.ipv4.addr_b;
    if (b[0] == 10) return 5;
    if (b[0] == 127) return 2;
    if (b[0] == 169 && b[1] == 254) return 2;
    if (b[0] == 192 && b[1] == 168) return 5;
    if (b[0] == 224 && b[1] == 0 && b[2] == 0) return 2;
    if (b[0] == 239) return 8;
    return 14;
  }
  if (family == kSilFamilyIpv6) {
    const uint8_t* b = address.m_address.ipv6.addr;
    if (b[0] == 0xFF) return b[1] & 0x0F;
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return 2;
    static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(b, kLoopback, 16) == 0) return 2;
    return 14;
  }
  return 0;
}

uint16_t netAddressFamily(const tagSIL_NETADDRESS_GENERIC& address) { return address.sock.head.address.head.addr_family; }

uint32_t netAddressPrefix(const tagSIL_NETADDRESS_GENERIC& address) {
  return netAddressFamily(address) == kSilFamilyIpv6 ? address.ipv6.prefix_length : address.ipv4.prefix_length;
}

SilAddress netAddressValue(const tagSIL_NETADDRESS_GENERIC& address) {
  SilAddress a{};
  std::memcpy(a.m_address.raw, address.raw, sizeof a.m_address.raw);
  a.m_address.head.addr_family = netAddressFamily(address);
  a.m_address.ipv4.pad = 0;
  if (a.m_address.head.addr_family == kSilFamilyIpv4) std::memset(a.m_address.ipv4.ipv4_pad, 0, 16);
  return a;
}

Status vnicFindVirtualAddress(const VnicConfigInfo& config, uint16_t family, uint32_t minimumScope,
                              tagSIL_NETADDRESS_GENERIC* out) {
  if (family == kSilFamilyIpv4 && minimumScope > 3) minimumScope = 3;
  const uint32_t count = config.ipCount < kVnicMaxAddresses ? config.ipCount : kVnicMaxAddresses;
  for (uint32_t i = 0; i < count; ++i) {
    if (netAddressFamily(config.ip[i]) != family) continue;
    if (getAddressScope(netAddressValue(config.ip[i])) < minimumScope) continue;
    if (out) *out = config.ip[i];
    return kStatusSuccess;
  }
  return kStatusNotFound;
}

bool vnicIsVipBroadcast(const VnicConfigInfo& config, const SilAddress& address) {
  if (address.m_address.head.addr_family != kSilFamilyIpv4) return false;
  if (address.m_address.ipv4.addr == 0xFFFFFFFFu) return true;
  const uint32_t count = config.ipCount < kVnicMaxAddresses ? config.ipCount : kVnicMaxAddresses;
  for (uint32_t i = 0; i < count; ++i) {
    if (netAddressFamily(config.ip[i]) != kSilFamilyIpv4) continue;
    const uint32_t prefix = config.ip[i].ipv4.prefix_length > 32 ? 32 : config.ip[i].ipv4.prefix_length;
    // A /32 (the usual virtual address) or /31 network has no directed
    // broadcast: the address with every host bit set would be the virtual
    // address itself, and every packet to it would count as broadcast.
    if (prefix >= 31) return false;
    const uint32_t hostMask = prefix == 0 ? 0xFFFFFFFFu : (0xFFFFFFFFu >> prefix);
    const uint32_t vip = ntohl(config.ip[i].ipv4.address.addr);
    const uint32_t broadcast = vip | hostMask;
    return ntohl(address.m_address.ipv4.addr) == broadcast;
  }
  return false;
}

bool vnicHasIpv6Vip(const VnicConfigInfo& config) {
  const uint32_t count = config.ipCount < kVnicMaxAddresses ? config.ipCount : kVnicMaxAddresses;
  for (uint32_t i = 0; i < count; ++i) {
    if (netAddressFamily(config.ip[i]) == kSilFamilyIpv6) return true;
  }
  return false;
}

Status vnicGatewayAddress(const VnicConfigInfo& config, uint16_t family, SilSockAddress* out) {
  if (!out) return kStatusInvalidArg;
  if (family == kSilFamilyIpv4) {
    const uint32_t total =
        config.dhcp4OptionsLength < kVnicMaxDhcpOptionBytes ? config.dhcp4OptionsLength : kVnicMaxDhcpOptionBytes;
    const uint8_t* o = config.dhcp4Options;
    for (uint32_t i = 0; i + 2 <= total;) {
      const uint32_t len = o[i + 1];
      if (i + 2 + len > total) break;
      if (o[i] == 3 && len == 4) {
        uint32_t router = 0;
        std::memcpy(&router, o + i + 2, 4);
        if (router != 0) {
          *out = SilSockAddress{};
          out->m_address.ipv4.addr_family = kSilFamilyIpv4;
          out->m_address.ipv4.addr = router;
          return kStatusSuccess;
        }
        break;  // a router of 0.0.0.0: the virtual address stands in
      }
      i += 2 + len;
    }
  }
  tagSIL_NETADDRESS_GENERIC vip{};
  const Status s = vnicFindVirtualAddress(config, family, 3, &vip);
  if (failed(s)) return s;
  *out = toSilSockAddress(vip);
  return kStatusSuccess;
}

bool vnicIsDnsServer(const VnicConfigInfo& config, const SilAddress& address) {
  const uint32_t v4 = config.dnsCount < kVnicMaxAddresses ? config.dnsCount : kVnicMaxAddresses;
  for (uint32_t i = 0; i < v4; ++i) {
    if (sameAddress(config.dns[i], address)) return true;
  }
  const uint32_t v6 = config.dns6Count < kVnicMaxAddresses ? config.dns6Count : kVnicMaxAddresses;
  for (uint32_t i = 0; i < v6; ++i) {
    if (sameAddress(config.dns6[i], address)) return true;
  }
  return false;
}

std::vector<SilAddress> vnicDnsServers(const VnicConfigInfo& config, const SilAddress& fallback) {
  std::vector<SilAddress> list;
  auto addUnique = [&list](const SilAddress& a) {
    for (const SilAddress& b : list) {
      if (sameAddress(a, b)) return;
    }
    list.push_back(a);
  };
  const uint32_t v4 = config.dnsCount < kVnicMaxAddresses ? config.dnsCount : kVnicMaxAddresses;
  for (uint32_t i = 0; i < v4; ++i) addUnique(config.dns[i]);
  const uint32_t v6 = config.dns6Count < kVnicMaxAddresses ? config.dns6Count : kVnicMaxAddresses;
  for (uint32_t i = 0; i < v6; ++i) addUnique(config.dns6[i]);
  if (list.empty()) {
    krv::evt::report(krv::vpnaddrev::EV_NO_POP_INTERFACE_DNS_SERVER, kEvtLevelDebug, silAddressText(fallback).c_str());
    list.push_back(fallback);
  }
  return list;
}

std::vector<SilAddress> vpnGetDnsServerAddresses() {
  const SilSockAddress pushed = sessionPushedSettings().defaultPopDnsServer;
  const SilAddress fallback = silSockAddressWithoutPort(&pushed);
  const VnicConfigInfo* session = vpnGetVnicConfig();
  return vnicDnsServers(session ? *session : VnicConfigInfo{}, fallback);
}

std::vector<std::string> decodeDnsNameList(const uint8_t* data, uint32_t length) {
  constexpr uint32_t kMaxPointers = 16;
  std::vector<std::string> names;
  uint32_t pos = 0;
  while (pos < length) {
    std::string name;
    uint32_t at = pos;
    uint32_t next = 0;  // where the following name starts (set at the first pointer or the end)
    bool jumped = false;
    uint32_t pointers = 0;
    bool ok = false;
    uint32_t limitBefore = length;  // a pointer must point below where it sits
    while (at < length) {
      const uint8_t len = data[at];
      if (len == 0) {
        if (!jumped) next = at + 1;
        ok = true;
        break;
      }
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= length || ++pointers > kMaxPointers) break;
        const uint32_t target = ((len & 0x3Fu) << 8) | data[at + 1];
        if (!jumped) next = at + 2;
        if (target >= at || target >= limitBefore) break;
        limitBefore = target;
        jumped = true;
        at = target;
        continue;
      }
      if ((len & 0xC0) != 0 || at + 1 + len > length || name.size() + len + 1 > 255) break;
      if (!name.empty()) name.push_back('.');
      name.append(reinterpret_cast<const char*>(data + at + 1), len);
      at += 1 + len;
    }
    if (!ok) break;
    if (!name.empty()) names.push_back(name);
    pos = next;
  }
  return names;
}

Status vnicDomainNames(const VnicConfigInfo& config, std::vector<std::string>* names) {
  const uint32_t total =
      config.dhcp4OptionsLength < kVnicMaxDhcpOptionBytes ? config.dhcp4OptionsLength : kVnicMaxDhcpOptionBytes;
  const uint8_t* o = config.dhcp4Options;
  bool found = false;
  std::vector<uint8_t> search;
  auto addName = [names](const std::string& n) {
    for (const std::string& e : *names) {
      if (e == n) return;
    }
    names->push_back(n);
  };
  for (uint32_t i = 0; i + 2 <= total;) {
    const uint8_t code = o[i];
    const uint32_t len = o[i + 1];
    if (i + 2 + len > total) break;  // an entry running past the options ends the walk
    const uint8_t* value = o + i + 2;
    if (code == 15) {
      found = true;
      std::string text(reinterpret_cast<const char*>(value), len);
      text = text.substr(0, text.find('\0'));
      if (!text.empty()) addName(text);
    } else if (code == 119) {
      search.insert(search.end(), value, value + len);
    }
    i += 2 + len;
  }
  if (!search.empty()) {
    found = true;
    for (const std::string& n : decodeDnsNameList(search.data(), static_cast<uint32_t>(search.size()))) addName(n);
  }
  return found ? kStatusSuccess : kStatusNotFound;
}

std::string silAddressText(const SilAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  const uint16_t family = address.m_address.head.addr_family;
  if (family == kSilFamilyIpv4) {
    if (!inet_ntop(AF_INET, &address.m_address.ipv4.addr, text, sizeof text)) return "";
  } else if (family == kSilFamilyIpv6) {
    if (!inet_ntop(AF_INET6, address.m_address.ipv6.addr, text, sizeof text)) return "";
  } else {
    return "";
  }
  return text;
}

std::string netAddressText(const tagSIL_NETADDRESS_GENERIC& address) { return silAddressText(netAddressValue(address)); }

SilAddress silAddressFromText(const std::string& text) {
  SilAddress a{};
  if (inet_pton(AF_INET, text.c_str(), &a.m_address.ipv4.addr) == 1) {
    a.m_address.head.addr_family = kSilFamilyIpv4;
  } else if (inet_pton(AF_INET6, text.c_str(), a.m_address.ipv6.addr) == 1) {
    a.m_address.head.addr_family = kSilFamilyIpv6;
  } else {
    a = SilAddress{};
  }
  return a;
}

tagSIL_NETADDRESS_GENERIC makeNetAddress(const std::string& text, uint32_t prefixLength) {
  tagSIL_NETADDRESS_GENERIC n{};
  const SilAddress a = silAddressFromText(text);
  std::memcpy(n.raw, a.m_address.raw, sizeof a.m_address.raw);
  if (a.m_address.head.addr_family == kSilFamilyIpv6) {
    n.ipv6.prefix_length = static_cast<uint8_t>(prefixLength);
  } else {
    n.ipv4.prefix_length = static_cast<uint8_t>(prefixLength);
  }
  return n;
}
