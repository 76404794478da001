#include "net/roam/roam_queries.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "net/roam/roam_events.h"
#include "core/heap.h"
#include "base/ip/address_text.h"
#include "services/hvx/hvx_services.h"
#include "net/packet/flow_key.h"
#include "base/text/secure_string.h"

namespace {

using namespace krv::roam;
using Net = tagSIL_NETADDRESS_GENERIC;

constexpr uint16_t kPortLlmnr = 5355;
constexpr uint16_t kPortMdns = 5353;

size_t boundedLength(const char16_t* text, size_t capacity) {
  return std::find(text, text + capacity, u'\0') - text;
}

void writeEmpty(char16_t* buffer, uint32_t capacity) {
  if (buffer && capacity >= 1) buffer[0] = 0;
}

// Copies `length` units and a terminator when `needed` fits the capacity.
Status copyString(const char16_t* text, size_t length, uint32_t needed, char16_t* buffer, uint32_t capacity) {
  if (!buffer || needed > capacity) {
    writeEmpty(buffer, capacity);
    return kStatusMoreData;
  }
  if (length) std::memcpy(buffer, text, length * sizeof(char16_t));
  buffer[length] = 0;
  return kStatusSuccess;
}

// --- local-network test ----------------------------------------------------------------------

bool isUnspecified(const SilSockAddress& a) {
  static constexpr uint8_t kZero[16] = {};
  if (silFamily(a) == kSilFamilyIpv4) return a.m_address.ipv4.addr == 0;
  if (silFamily(a) == kSilFamilyIpv6) {
    return std::memcmp(a.m_address.ipv6.addr, kZero, 16) == 0 && a.m_address.ipv6.scope_id == 0;
  }
  return false;
}

bool isZeroOrBroadcastIpv4(const SilSockAddress& a) {
  return silFamily(a) == kSilFamilyIpv4 && (a.m_address.ipv4.addr == 0 || a.m_address.ipv4.addr == 0xFFFFFFFFu);
}

bool sameAddress(const SilSockAddress& local, const Net& entry) {
  const SilAddress plain = silSockAddressWithoutPort(&entry);
  return sockAddressIpEqual(&local, &plain);
}

bool destinationOnEntry(const SilSockAddress& destination, const Net& entry) {
  const Net d = silNetFromSockAddress(&destination);
  if (silAddressInPrefix(&d, &entry) >= 0) return true;
  const uint16_t port = silNetPort(&destination);
  return silIsIpFamily(silFamily(destination)) && (port == kPortLlmnr || port == kPortMdns);
}

bool entryAnswers(const SilSockAddress* local, const SilSockAddress* destination, const Net& entry) {
  if (!destination || destinationOnEntry(*destination, entry)) {
    if (!local || isUnspecified(*local) || sameAddress(*local, entry)) return true;
  }
  return destination && local && isZeroOrBroadcastIpv4(*destination) && sameAddress(*local, entry);
}

// --- dump -----------------------------------------------------------------------------------------

std::string utf8Of(const char16_t* text, size_t capacity, bool* ok) {
  Status s = kStatusSuccess;
  std::string out = utf16ToStdString(text, boundedLength(text, capacity), &s);
  *ok = succeeded(s);
  return out;
}

std::string textOf(const Net& address) { return silNetToText(&address, 0).text; }

// A heading and one line per entry, or the heading with "(empty)".
void dumpList(RoamDumpSink sink, void* context, const char* heading, const char* line,
              const std::vector<std::string>& entries) {
  sink(context, "%s%s\n", heading, entries.empty() ? "(empty)" : "");
  for (const std::string& e : entries) sink(context, line, e.c_str());
}

void dumpRecord(RoamDumpSink sink, void* context, const RoamInterface& r) {
  const AdapterRecord& a = r.adapter;
  bool ok = false;
  const std::string name = utf8Of(a.interfaceName, kAdapterNameUnits, &ok);
  if (ok) sink(context, "Interface Name: %s\n", name.c_str());
  sink(context, "  IF Index: %u\n", a.ifIndex);
  sink(context, "  Rank: %u\n", r.rank);
  sink(context, "  Roam Disable: %u\n", unsigned{r.roamDisable});
  sink(context, "  Is VNIC: %u\n", unsigned{r.isVnic});
  sink(context, "  Link State: %u\n", r.linkState);
  sink(context, "  HVX State: %u\n", r.hvxState);
  sink(context, "  Interface Selection Bias: %u\n", r.interfaceSelectionBias);
  sink(context, "  Local Networking: %u\n", unsigned{r.localNetworking});
  sink(context, "  Hide: %u\n", unsigned{r.hide});
  sink(context, "  Wifi Adapter: %u\n", unsigned{r.wifiAdapter});
  sink(context, "  Link MTU: %u\n", a.linkMtu);
  sink(context, "  Link Speed Tx: %llu\n", static_cast<unsigned long long>(a.linkSpeedTx));
  sink(context, "  Link Speed Rx: %llu\n", static_cast<unsigned long long>(a.linkSpeedRx));
  sink(context, "  Link Connected: %u\n", unsigned{a.linkConnected});
  sink(context, "  Flags: %u\n", a.flags);

  sink(context, "  SSID: ");
  const size_t ssidUnits = std::min<size_t>(r.ssidLength, kRoamSsidMaxUnits);
  Status converted = kStatusSuccess;
  const std::string ssid = utf16ToStdString(r.ssid, ssidUnits, &converted);
  if (succeeded(converted)) sink(context, "  %s", ssid.c_str());
  sink(context, "\n");

  sink(context, "  BSSID: ");
  const uint32_t bssidLength = std::min(r.bssidLength, kRoamBssidMaxBytes);
  for (uint32_t i = 0; i < bssidLength; ++i) {
    sink(context, "%x%c", unsigned{r.bssid[i]}, i + 1 < bssidLength ? ':' : ' ');
  }
  sink(context, "\n");
  sink(context, "  SecurityEnabled: %u\n", unsigned{r.securityEnabled});

  std::vector<std::string> texts;
  for (uint32_t i = 0; i < std::min(a.addressCount, kAdapterMaxAddresses); ++i) {
    texts.push_back(textOf(a.addresses[i].address));
  }
  dumpList(sink, context, "  Address List: ", "    Address: %s\n", texts);
  texts.clear();
  for (uint32_t i = 0; i < std::min(a.gatewayCount, kAdapterMaxGateways); ++i) {
    texts.push_back(textOf(silNetFromAddress(&a.gateways[i])));
  }
  dumpList(sink, context, "  Gateway List: ", "    Gateway: %s\n", texts);
  texts.clear();
  for (uint32_t i = 0; i < std::min(a.dnsServerCount, kAdapterMaxDnsServers); ++i) {
    texts.push_back(textOf(silNetFromAddress(&a.dnsServers[i])));
  }
  dumpList(sink, context, "  DNS Server List: ", "    Address: %s\n", texts);
  const std::string suffix = utf8Of(a.dnsSuffix, kAdapterNameUnits, &ok);
  if (ok && !suffix.empty()) {
    sink(context, "  DNS Suffix: %s\n", suffix.c_str());
  } else {
    sink(context, "  DNS Suffix: (empty)\n");
  }
  sink(context, "\n");
}

// --- DNS servers ------------------------------------------------------------------------------

bool hasDnsServerOf(const RoamInterface& r, uint16_t family) {
  for (uint32_t i = 0; i < std::min(r.adapter.dnsServerCount, kAdapterMaxDnsServers); ++i) {
    if (silFamily(r.adapter.dnsServers[i]) == family) return true;
  }
  return false;
}

SilSockAddress asSockAddress(const SilAddress& a) {
  SilSockAddress s{};
  std::memcpy(&s, &a, sizeof a);
  return s;
}

// One family: first the interfaces with a live path, then any ranked one.
Status collectFamily(RoamDnsServerList* list, uint16_t family, const char* familyName) {
  Status s = roamCollectDnsServers(list, family, true);
  if (list->count() == 0) s = roamCollectDnsServers(list, family, false);
  if (failed(s) || list->count() == 0) krv::evt::report(EV_NO_BEST_POP_INTERFACE, kEvtLevelDebug, familyName);
  return s;
}

}  // namespace

// --- field accessors ----------------------------------------------------------------------------

Status roamInterfaceGetString(const RoamInterface* record, uint32_t selector, char16_t* buffer, uint32_t capacity,
                              uint32_t* needed) {
  uint32_t unused = 0;
  if (!needed) needed = &unused;
  *needed = 0;
  if (!record) return kStatusInvalidArg;
  const char16_t* text = nullptr;
  switch (selector) {
    case kRoamStringDisplayName: text = record->adapter.interfaceName; break;
    case kRoamStringSecondName: text = record->adapter.description; break;
    case kRoamStringDnsSuffix: text = record->adapter.dnsSuffix; break;
    case kRoamStringSsid: {
      const size_t length = std::min<size_t>(record->ssidLength, kRoamSsidMaxUnits);
      *needed = length ? static_cast<uint32_t>(length + 1) : 0;
      if (*needed == 0) {
        writeEmpty(buffer, capacity);
        return kStatusSuccess;
      }
      return copyString(record->ssid, length, *needed, buffer, capacity);
    }
    default:
      writeEmpty(buffer, capacity);
      return kStatusInvalidArg;
  }
  const size_t length = boundedLength(text, kAdapterNameUnits - 1);
  *needed = static_cast<uint32_t>(length + 1);
  return copyString(text, length, *needed, buffer, capacity);
}

Status roamInterfaceGetLinkSpeed(const RoamInterface* record, uint32_t selector, uint64_t* out) {
  if (!out) return kStatusInvalidArg;
  *out = 0;
  if (!record || selector != kRoamLinkSpeedRx) return kStatusInvalidArg;
  *out = record->adapter.linkSpeedRx;
  return kStatusSuccess;
}

Status roamInterfaceGetBssid(const RoamInterface* record, uint32_t selector, uint8_t* buffer, uint32_t capacity,
                             uint32_t* length) {
  if (!record || !length) return kStatusInvalidArg;
  if (selector != kRoamBssid) {
    *length = 0;
    return kStatusInvalidArg;
  }
  *length = std::min(record->bssidLength, kRoamBssidMaxBytes);
  if (*length > capacity || (!buffer && *length != 0)) return kStatusMoreData;
  if (*length) std::memcpy(buffer, record->bssid, *length);
  return kStatusSuccess;
}

Status roamInterfaceGetFlag(const RoamInterface* record, uint32_t selector, uint8_t* out) {
  if (!out) return kStatusInvalidArg;
  *out = 0;
  if (!record) return kStatusInvalidArg;
  switch (selector) {
    case kRoamFlagReserved: *out = record->adapter.reservedFlag != 0 ? 1 : 0; return kStatusSuccess;
    case kRoamFlagVnic: *out = (record->adapter.flags & ADAPTER_FLAG_VNIC) ? 1 : 0; return kStatusSuccess;
    case kRoamFlagSecurityEnabled: *out = record->securityEnabled; return kStatusSuccess;
    default: return kStatusInvalidArg;
  }
}

Status roamInterfaceGetMediaType(const RoamInterface* record, uint32_t selector, uint32_t* out) {
  if (!out) return kStatusInvalidArg;
  *out = 0;
  if (!record || selector != kRoamMediaType) return kStatusInvalidArg;
  *out = interfaceMediaType(record->adapter.flags);
  return kStatusSuccess;
}

// --- local networking -----------------------------------------------------------------------------

bool roamIsLocalNetworkDestination(const SilSockAddress* local, const SilSockAddress* destination, uint32_t ifIndex,
                                   uint8_t* mark) {
  bool answer = false;
  roamVisitCurrentTable([&](const RoamTableBlock* table) {
    if (!table) return;
    for (uint32_t i = 0; i < table->count && !answer; ++i) {
      const RoamInterface& r = table->records[i];
      if (ifIndex != 0 && r.adapter.ifIndex != ifIndex) continue;
      const uint32_t addresses = std::min(r.adapter.addressCount, kAdapterMaxAddresses);
      if (addresses == 0 || r.localNetworking != 1) continue;
      if (r.reservedFlag == 1 && mark) *mark = 1;
      for (uint32_t k = 0; k < addresses && !answer; ++k) {
        answer = entryAnswers(local, destination, r.adapter.addresses[k].address);
      }
    }
    if (!answer && mark) *mark = 0;
  });
  return answer;
}

// --- dump --------------------------------------------------------------------------------------------

void roamDumpInterfaces(RoamDumpSink sink, void* context) {
  if (!sink) return;
  RoamTableBlock* table = nullptr;
  if (failed(roamCopyInterfaces(&table))) return;
  for (uint32_t i = 0; i < table->count; ++i) dumpRecord(sink, context, table->records[i]);
  heapFree(table);
}

// --- DNS servers ----------------------------------------------------------------------------------

Status roamCollectDnsServers(RoamDnsServerList* list, uint16_t family, bool liveOnly) {
  if (!list) return kStatusInvalidArg;
  RoamTableBlock* table = nullptr;
  const Status queried = roamCopyInterfaces(&table);
  if (failed(queried)) return queried;
  krv::evt::report(EV_GET_POP_INFORMATION_FROM_QOR, kEvtLevelDebug);
  const RoamInterface* best = nullptr;
  for (uint32_t i = 0; i < table->count; ++i) {
    const RoamInterface& r = table->records[i];
    if (r.rank == 0 || (liveOnly && r.hvxState != kHvxStateLivePath) || !hasDnsServerOf(r, family)) continue;
    if (!best || r.rank < best->rank) best = &r;
  }
  Status result = best ? kStatusSuccess : kStatusNotFound;
  if (best) {
    for (uint32_t i = 0; i < std::min(best->adapter.dnsServerCount, kAdapterMaxDnsServers); ++i) {
      const SilAddress& server = best->adapter.dnsServers[i];
      krv::evt::report(EV_BEST_POP_INTERFACE_DNS_SERVER, kEvtLevelDebug, best->adapter.ifIndex, server);
      auto* node = new (std::nothrow) LinkedObject<SilAddress>{};
      if (!node) {
        result = kStatusNoMemory;
        break;
      }
      node->m_object = server;
      const SilSockAddress wanted = asSockAddress(server);
      const bool added = list->appendUnless(node, [&](const LinkedObject<SilAddress>& linked) {
        const SilSockAddress present = asSockAddress(linked.m_object);
        return compareSilSockAddress(&present, &wanted) == 0;
      });
      if (!added) delete node;
    }
  }
  heapFree(table);
  return result;
}

Status roamCollectDnsServerSets(RoamDnsServerList* ipv4, RoamDnsServerList* ipv6) {
  if (!ipv4 || !ipv6) return kStatusInvalidArg;
  collectFamily(ipv4, kSilFamilyIpv4, "IPv4");
  return collectFamily(ipv6, kSilFamilyIpv6, "IPv6");
}
