// Adapter enumeration: every network interface of the device as one flat
// AdapterRecord (index, MTU, link speed and state, kind flags, display name,
// up to 32 addresses with prefix lengths, DNS servers, DNS suffix, IPv4
// gateway), built from the interface facts of the platform layer
// (platform/netif), the OS route table (the installed OsRouteSource) and,
// for the tunnel's own interface (the VNIC), the DNS data the session core
// stores here.
//
// The adapter table (adapter_table.h) caches the list; the roam interface
// table calls the enumeration directly. Owned by the network-interface code.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"
#include "base/ip/address.h"
#include "base/ip/route_buffer.h"

// One address of an adapter: the address with its prefix length, then 16
// reserved bytes (zero).
struct AdapterAddress {
  tagSIL_NETADDRESS_GENERIC address;
  uint8_t reserved[16];
};
static_assert(sizeof(AdapterAddress) == 48);

constexpr uint32_t kAdapterMaxAddresses = 32;
constexpr uint32_t kAdapterMaxDnsServers = 32;
constexpr uint32_t kAdapterMaxGateways = 16;
constexpr uint32_t kAdapterNameUnits = 257;

// Flag bits.
constexpr uint32_t ADAPTER_FLAG_VNIC = 0x01;
constexpr uint32_t ADAPTER_FLAG_LOOPBACK = 0x02;
constexpr uint32_t ADAPTER_FLAG_UTUN = 0x04;
constexpr uint32_t ADAPTER_FLAG_CELLULAR = 0x10;
constexpr uint32_t ADAPTER_FLAG_WIFI = 0x20;

// One interface (host byte order; text UTF-16 with a terminating zero unit).
struct AdapterRecord {
  uint32_t ifIndex;
  uint32_t linkMtu;
  uint64_t linkSpeedTx;  // bits per second
  uint64_t linkSpeedRx;  // always equal to linkSpeedTx
  uint8_t linkConnected;
  uint32_t flags;
  char16_t interfaceName[kAdapterNameUnits];
  char16_t description[kAdapterNameUnits];  // left empty
  uint8_t hardwareAddressLength;
  uint8_t hardwareAddress[19];  // the VNIC's only
  uint32_t addressCount;
  AdapterAddress addresses[kAdapterMaxAddresses];
  uint32_t dnsServerCount;
  SilAddress dnsServers[kAdapterMaxDnsServers];  // port 0
  char16_t dnsSuffix[kAdapterNameUnits];          // the VNIC's only
  uint32_t gatewayCount;                          // 0 or 1
  SilAddress gateways[kAdapterMaxGateways];       // IPv4, port 0
  uint8_t reservedFlag;
};
static_assert(offsetof(AdapterRecord, linkConnected) == 24);
static_assert(offsetof(AdapterRecord, flags) == 28);
static_assert(offsetof(AdapterRecord, interfaceName) == 32);
static_assert(offsetof(AdapterRecord, hardwareAddressLength) == 1060);
static_assert(offsetof(AdapterRecord, addressCount) == 1080);
static_assert(offsetof(AdapterRecord, addresses) == 1084);
static_assert(offsetof(AdapterRecord, dnsServerCount) == 2620);
static_assert(offsetof(AdapterRecord, dnsSuffix) == 3392);
static_assert(offsetof(AdapterRecord, gatewayCount) == 3908);
static_assert(offsetof(AdapterRecord, reservedFlag) == 4296);
static_assert(sizeof(AdapterRecord) == 4304);

// Table buffer form: count, 4 reserved bytes, the records.
struct AdapterTable {
  uint32_t count;
  uint32_t reserved;
  AdapterRecord records[];
};
static_assert(offsetof(AdapterTable, records) == 8);

constexpr uint64_t adapterTableSize(uint64_t count) { return count * sizeof(AdapterRecord) + 8; }

// The VNIC's DNS data, replaced as a whole by adapterSetTunnelInfo.
struct TunnelDnsInfo {
  SilAddress dnsServers[kAdapterMaxDnsServers];  // port 0
  uint32_t dnsServerCount;                       // at most 32
  std::string dnsSuffix;                         // UTF-8, suffixes separated by single spaces
};

// The tunnel interface's index, published by the engine host when the engine
// starts and when the virtual adapter connects (0: no tunnel interface).
extern std::atomic<uint32_t> tunnelInterfaceIndex;

// The records in the order of the system's interface list; empty when the
// list cannot be read.
std::vector<AdapterRecord> adapterEnumerate();
// The table buffer form of adapterEnumerate. kStatusMoreData (with the
// needed size stored) when size is below count x record size + 8;
// kStatusInvalidArg for a null buffer that is large enough; else the whole
// buffer is zeroed and filled.
Status adapterEnumerateInto(void* buffer, uint32_t size, uint32_t* needed);
// Stores a copy; later enumerations put it into the VNIC's record.
void adapterSetTunnelInfo(const TunnelDnsInfo& info);
// kStatusInvalidArg for a null out value; kStatusFail when the MTU cannot be read.
Status adapterGetInterfaceMtu(uint32_t ifIndex, uint32_t* mtu);
// The interface's current MTU; 0 on any failure.
uint32_t adapterQueryLinkMtu(uint32_t ifIndex);
// The interface's functional type; 0 for "ipsec" and "utun" names (not asked) and on failure.
uint32_t adapterQueryFunctionalType(const char* name);
// The interface's name starts with "utun"; false for an index without a name.
bool isUtunInterface(uint32_t ifIndex);
// A route's gateway as an address with the port cleared (IPv6 with its
// scope); all zero for other families.
SilAddress silSockAddressWithoutPort(const OsRoute& route);
