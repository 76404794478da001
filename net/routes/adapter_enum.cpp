#include "net/routes/adapter_enum.h"

#include <cerrno>
#include <cstring>

#include "net/routes/adapter_events.h"
#include "platform/netif/interface_facts.h"
#include "core/platform_core.h"
#include "base/ip/address_text.h"
#include "base/text/bounded_string.h"
#include "base/text/utf.h"

std::atomic<uint32_t> tunnelInterfaceIndex{0};

namespace {

using krv::platform::InterfaceEntry;
using krv::platform::InterfaceEntryKind;
using krv::platform::interfaceFacts;
using krv::platform::QueryFailure;

constexpr uint64_t kDefaultLinkSpeed = 10'000'000;
constexpr uint32_t kDefaultMtu = 1500;
constexpr char16_t kVnicName[] = u"Strandway Virtual Network Adapter (KRVNIC)";
constexpr uint8_t kVnicHardwareAddress[] = {'K', 'R', 'V', 'N', 'I', 'C'};

// The stored VNIC DNS data; replaced whole under the lock.
struct TunnelInfoStore {
  RtLock lock;
  TunnelDnsInfo info{};
};

TunnelInfoStore& tunnelInfoStore() {
  static TunnelInfoStore store;
  return store;
}

TunnelDnsInfo tunnelInfo() {
  TunnelInfoStore& s = tunnelInfoStore();
  RtLockGuard guard(s.lock);
  return s.info;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

void setAsciiName(char16_t* out, const std::string& name) {
  const size_t n = std::min<size_t>(name.size(), kAdapterNameUnits - 1);
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    out[i] = c < 0x80 ? c : u'?';
  }
  out[n] = 0;
}

void addDnsServer(AdapterRecord& r, const SilAddress& server) {
  if (r.dnsServerCount >= kAdapterMaxDnsServers) return;  // the record holds 32
  r.dnsServers[r.dnsServerCount++] = server;
}

// A DNS server text as an address without port; all zero when it is not one.
SilAddress serverAddress(const std::string& text) {
  SilAddress a{};
  if (failed(silAddressParseText(text.data(), text.size(), &a, 0))) a = SilAddress{};
  return a;
}

void reportSocketOrRequest(const QueryFailure& f, bool isMtu) {
  if (f.step == QueryFailure::kSocket) {
    krv::evt::report(krv::adapters::EV_ZAN_SIL_IFACE_ALLOC_SOCKET_FAIL, kEvtLevelDebug, f.error);
  } else if (isMtu) {
    krv::evt::report(krv::adapters::EV_ZAN_SIL_IFACE_MTU_FAIL, kEvtLevelDebug, f.error);
  }
}

// Steps 3 to 13 for one link entry at `at`.
AdapterRecord buildRecord(const std::vector<InterfaceEntry>& list, size_t at, const std::vector<OsRoute>& routes) {
  krv::platform::InterfaceFacts& facts = interfaceFacts();
  const InterfaceEntry& link = list[at];
  AdapterRecord r{};
  r.ifIndex = facts.nameToIndex(link.name);
  r.linkSpeedTx = r.linkSpeedRx = link.link->baudRate != 0 ? link.link->baudRate : kDefaultLinkSpeed;

  r.linkMtu = link.link->mtu;
  if (r.linkMtu == 0) {
    r.linkMtu = kDefaultMtu;
    uint32_t mtu = 0;
    const QueryFailure f = facts.queryMtu(link.name, &mtu);
    if (f.failed()) {
      reportSocketOrRequest(f, true);
    } else {
      r.linkMtu = mtu;
    }
  }

  const uint32_t functionalType = adapterQueryFunctionalType(link.name.c_str());
  bool vnic = false;
  if (startsWith(link.name, "utun")) {
    r.flags |= ADAPTER_FLAG_UTUN;
    const uint32_t tunnel = tunnelInterfaceIndex.load(std::memory_order_acquire);
    vnic = tunnel != 0 && tunnel == r.ifIndex;
    if (vnic) r.flags |= ADAPTER_FLAG_VNIC;
  } else if (functionalType == krv::platform::kFunctionalTypeLoopback) {
    r.flags |= ADAPTER_FLAG_LOOPBACK;
  } else if (functionalType == krv::platform::kFunctionalTypeCellular) {
    r.flags |= ADAPTER_FLAG_CELLULAR;
  } else if (functionalType == krv::platform::kFunctionalTypeWifi) {
    r.flags |= ADAPTER_FLAG_WIFI;
  }

  if (vnic) {
    r.hardwareAddressLength = sizeof kVnicHardwareAddress;
    std::memcpy(r.hardwareAddress, kVnicHardwareAddress, sizeof kVnicHardwareAddress);
    palWcsCopy(r.interfaceName, kAdapterNameUnits, kVnicName);
  } else {
    setAsciiName(r.interfaceName, link.name);
  }

  if (functionalType == krv::platform::kFunctionalTypeWifiPeerToPeer) {
    r.linkConnected = 0;
    return r;
  }
  const bool running = link.flags & krv::platform::kInterfaceRunning;
  const bool up = link.flags & krv::platform::kInterfaceUp;
  r.linkConnected = (running || ((r.flags & ADAPTER_FLAG_CELLULAR) && up)) ? 1 : 0;
  if (!r.linkConnected) return r;

  // The first IPv4 route through a gateway on this interface, in table order
  // (a default route comes before longer prefixes).
  for (const OsRoute& route : routes) {
    if (r.gatewayCount != 0) break;
    if (route.ifIndex != r.ifIndex) continue;
    const SilAddress gateway = silSockAddressWithoutPort(route);
    if (silFamily(gateway) == kSilFamilyIpv4 && (route.flags & kOsRouteFlagGateway)) {
      r.gateways[0] = SilAddress{};
      r.gateways[0].m_address.ipv4.addr_family = kSilFamilyIpv4;
      r.gateways[0].m_address.ipv4.addr = gateway.m_address.ipv4.addr;
      r.gatewayCount = 1;
    }
  }

  for (size_t i = at; i < list.size() && r.addressCount < kAdapterMaxAddresses; ++i) {
    const InterfaceEntry& e = list[i];
    if (e.name != link.name) continue;
    if (e.kind != InterfaceEntryKind::kIpv4 && e.kind != InterfaceEntryKind::kIpv6) continue;
    const bool v6 = e.kind == InterfaceEntryKind::kIpv6;
    uint8_t prefix = v6 ? 128 : 32;
    if (e.netmask) {
      if (v6) {
        silIpv6MaskToPrefixLength(e.netmask->data(), &prefix);
      } else {
        uint32_t m;
        std::memcpy(&m, e.netmask->data(), 4);
        silMaskToPrefixLength(m, &prefix);
      }
    } else if (!v6) {
      // The system's netmask query answers for IPv4 only; an IPv6 address
      // without netmask keeps the full length.
      std::array<uint8_t, 4> mask{};
      const QueryFailure f = facts.queryNetmask(e.name, &mask);
      if (f.failed()) {
        reportSocketOrRequest(f, false);
      } else {
        uint32_t m;
        std::memcpy(&m, mask.data(), 4);
        silMaskToPrefixLength(m, &prefix);
      }
    }
    AdapterAddress& a = r.addresses[r.addressCount++];
    a.address = v6 ? silNetIpv6Prefix(e.address.data(), prefix) : [&] {
      uint32_t v4;
      std::memcpy(&v4, e.address.data(), 4);
      return silNetIpv4Prefix(v4, prefix);
    }();
  }
  if (r.addressCount == 0) {
    r.linkConnected = 0;
    return r;
  }

  if (vnic) {
    const TunnelDnsInfo info = tunnelInfo();
    for (uint32_t i = 0; i < std::min(info.dnsServerCount, kAdapterMaxDnsServers); ++i) addDnsServer(r, info.dnsServers[i]);
    if (!info.dnsSuffix.empty() &&
        failed(utf8ToUtf16(info.dnsSuffix.data(), info.dnsSuffix.size(), r.dnsSuffix, kAdapterNameUnits, nullptr, true))) {
      std::memset(r.dnsSuffix, 0, sizeof r.dnsSuffix);
    }
  } else {
    for (const std::string& text : facts.dnsServers(r.ifIndex, link.name)) addDnsServer(r, serverAddress(text));
  }
  return r;
}

}  // namespace

SilAddress silSockAddressWithoutPort(const OsRoute& route) { return silSockAddressWithoutPort(&route.gateway); }

std::vector<AdapterRecord> adapterEnumerate() {
  std::vector<AdapterRecord> records;
  std::vector<InterfaceEntry> list;
  if (failed(interfaceFacts().interfaceList(list))) return records;
  std::vector<OsRoute> routes;
  if (OsRouteSource* source = osRouteSource()) {
    if (failed(source->readOsRouteTable(routes))) routes.clear();
  }
  for (size_t i = 0; i < list.size(); ++i) {
    const InterfaceEntry& e = list[i];
    if (e.kind != InterfaceEntryKind::kLink) continue;
    if (e.name.empty() || !e.link) continue;  // skipped: the records stay contiguous
    records.push_back(buildRecord(list, i, routes));
  }
  return records;
}

Status adapterEnumerateInto(void* buffer, uint32_t size, uint32_t* needed) {
  const std::vector<AdapterRecord> records = adapterEnumerate();
  const uint64_t need = adapterTableSize(records.size());
  if (need > UINT32_MAX) return kStatusNoMemory;
  if (size < need) {
    if (needed) *needed = static_cast<uint32_t>(need);
    return kStatusMoreData;
  }
  if (!buffer) return kStatusInvalidArg;
  std::memset(buffer, 0, size);
  auto* table = static_cast<AdapterTable*>(buffer);
  table->count = static_cast<uint32_t>(records.size());
  if (!records.empty()) std::memcpy(table->records, records.data(), records.size() * sizeof(AdapterRecord));
  return kStatusSuccess;
}

void adapterSetTunnelInfo(const TunnelDnsInfo& info) {
  TunnelInfoStore& s = tunnelInfoStore();
  TunnelDnsInfo copy = info;
  copy.dnsServerCount = std::min(copy.dnsServerCount, kAdapterMaxDnsServers);
  RtLockGuard guard(s.lock);
  s.info = std::move(copy);
}

Status adapterGetInterfaceMtu(uint32_t ifIndex, uint32_t* mtu) {
  if (!mtu) return kStatusInvalidArg;
  *mtu = adapterQueryLinkMtu(ifIndex);
  return *mtu != 0 ? kStatusSuccess : kStatusFail;
}

uint32_t adapterQueryLinkMtu(uint32_t ifIndex) {
  krv::platform::InterfaceFacts& facts = interfaceFacts();
  const std::string name = facts.indexToName(ifIndex);
  if (name.empty()) {
    krv::evt::report(krv::adapters::EV_ZAN_SIL_IFACE_MAP_IDX_TO_NAME_FAIL, kEvtLevelDebug, ENXIO);
    return 0;
  }
  uint32_t mtu = 0;
  const QueryFailure f = facts.queryMtu(name, &mtu);
  if (f.step == QueryFailure::kSocket) {
    krv::evt::report(krv::adapters::EV_ZAN_SIL_IFACE_OPEN_SOCKET_FAIL, kEvtLevelDebug, f.error, ifIndex);
    return 0;
  }
  if (f.failed()) {
    krv::evt::report(krv::adapters::EV_ZAN_SIL_IFACE_MTU_FOR_IFACE_FAIL, kEvtLevelDebug, f.error, ifIndex);
    return 0;
  }
  return mtu;
}

uint32_t adapterQueryFunctionalType(const char* name) {
  if (!name) return 0;
  const std::string n = name;
  if (startsWith(n, "ipsec") || startsWith(n, "utun")) return 0;
  uint32_t type = 0;
  const QueryFailure f = interfaceFacts().queryFunctionalType(n, &type);
  if (f.step == QueryFailure::kSocket) {
    krv::evt::report(krv::adapters::EV_ZAN_SIL_IFACE_ALLOC_SOCKET_FAIL, kEvtLevelDebug, f.error);
    return 0;
  }
  if (f.failed()) {
    krv::evt::report(krv::adapters::EV_SIL_FUNCTIONAL_IFACE_ERROR, kEvtLevelError, n, f.error);
    return 0;
  }
  return type;
}

bool isUtunInterface(uint32_t ifIndex) { return startsWith(interfaceFacts().indexToName(ifIndex), "utun"); }
