#include "session/rpc/vpn_interface_queries.h"

#include <algorithm>
#include <cstring>

#include "net/roam/roam_table.h"
#include "net/routes/adapter_table.h"
#include "session/rpc/session_connection_query.h"
#include "session/vpn_addresses.h"
#include "core/heap.h"
#include "services/session/session_services.h"

namespace {

// fe80::/10 and ff02::/16 are not reachable beyond the link.
bool isLinkScoped(const uint8_t* a) { return (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) || (a[0] == 0xFF && a[1] == 0x02); }

bool interfaceHasIpv6(const RoamInterface& r, bool excludeLinkLocal) {
  const uint32_t count = std::min(r.adapter.addressCount, kAdapterMaxAddresses);
  for (uint32_t i = 0; i < count; ++i) {
    const tagSIL_NETADDRESS_GENERIC& a = r.adapter.addresses[i].address;
    if (netAddressFamily(a) != kSilFamilyIpv6) continue;
    if (!excludeLinkLocal || !isLinkScoped(netAddressValue(a).m_address.ipv6.addr)) return true;
  }
  return false;
}

// The current table, or null; the caller frees it with heapFree.
RoamTableBlock* copyTable() {
  RoamTableBlock* table = nullptr;
  return succeeded(roamCopyInterfaces(&table)) ? table : nullptr;
}

}  // namespace

bool roamTableHasIpv6(const RoamTableBlock& table, bool excludeLinkLocal) {
  for (uint32_t i = 0; i < table.count; ++i) {
    if (table.records[i].rank != 0 && interfaceHasIpv6(table.records[i], excludeLinkLocal)) return true;
  }
  return false;
}

bool roamTableBestHasGlobalIpv6(const RoamTableBlock& table) {
  const RoamInterface* best = nullptr;
  for (uint32_t i = 0; i < table.count; ++i) {
    const RoamInterface& r = table.records[i];
    if (r.rank != 0 && (!best || r.rank < best->rank)) best = &r;
  }
  return best && interfaceHasIpv6(*best, true);
}

const RoamInterface* roamTableFindInterface(const RoamTableBlock& table, uint32_t ifIndex) {
  for (uint32_t i = 0; i < table.count; ++i) {
    if (table.records[i].adapter.ifIndex == ifIndex) return &table.records[i];
  }
  return nullptr;
}

bool vpnInterfaceHasIpv6(bool excludeLinkLocal) {
  RoamTableBlock* table = copyTable();
  const bool has = table && roamTableHasIpv6(*table, excludeLinkLocal);
  if (table) heapFree(table);
  return has;
}

bool vpnBestInterfaceHasGlobalIpv6() {
  RoamTableBlock* table = copyTable();
  const bool has = table && roamTableBestHasGlobalIpv6(*table);
  if (table) heapFree(table);
  return has;
}

Status vpnGetPhysicalInterfaceIndex(uint32_t* ifIndex) {
  if (!ifIndex) return kStatusInvalidArg;
  SilSockAddress local{};
  if (ClientDevice* device = clientCurrentDevice()) (void)sessionQueryConnectionAddresses(device, nullptr, &local);
  if (silIsIpFamily(silFamily(local))) {
    const SilAddress a = silSockAddressWithoutPort(&local);
    if (succeeded(adapterTableFindIndexByAddress(&a, ifIndex))) return kStatusSuccess;
  }
  auto* best = static_cast<RoamInterface*>(heapAlloc(utilityHeap(), sizeof(RoamInterface), 0));
  if (!best) return kStatusNoMemory;
  const Status s = roamGetBestInterface(best);
  if (succeeded(s)) *ifIndex = best->adapter.ifIndex;
  heapFree(best);
  return s;
}

Status vpnGetGatewayAddress(uint16_t family, SilSockAddress* out) {
  const VnicConfigInfo* config = vpnGetVnicConfig();
  if (!config) return kStatusNotFound;
  return vnicGatewayAddress(*config, family, out);
}
