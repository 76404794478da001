// Read-only services over the roam interface table: the field accessors the
// policy engine's interface conditions use on one RoamInterface, the test of
// whether a flow may reach a local subnet of an interface with local
// networking, the text dump of the table for diagnostics ("interfaces.txt"),
// the collection of the best interface's DNS servers, and the mark in the
// session core's status that roaming is available. Owned by the
// network-interface code.
#pragma once

#include <cstdint>

#include "net/devinfo/device_attributes.h"
#include "net/roam/roam_table.h"
#include "core/status.h"
#include "base/ip/address.h"
#include "base/ip/klist.h"

// Field selectors.
constexpr uint32_t kRoamStringDisplayName = 1;
constexpr uint32_t kRoamStringSecondName = 2;
constexpr uint32_t kRoamStringSsid = 3;
constexpr uint32_t kRoamStringDnsSuffix = 4;
constexpr uint32_t kRoamLinkSpeedRx = 1;
constexpr uint32_t kRoamBssid = 1;
constexpr uint32_t kRoamFlagReserved = 1;
constexpr uint32_t kRoamFlagVnic = 2;
constexpr uint32_t kRoamFlagSecurityEnabled = 3;
constexpr uint32_t kRoamMediaType = 1;

// A string field as UTF-16 with its terminator. `needed` receives the units
// needed (terminator included; 0 for an empty SSID). kStatusMoreData (an
// empty string when the buffer has room for one) when it exceeds the
// capacity; kStatusInvalidArg for a null record or another selector.
Status roamInterfaceGetString(const RoamInterface* record, uint32_t selector, char16_t* buffer, uint32_t capacity,
                              uint32_t* needed);
// Selector 1: the receive link speed.
Status roamInterfaceGetLinkSpeed(const RoamInterface* record, uint32_t selector, uint64_t* out);
// Selector 1: the BSSID bytes; kStatusMoreData when they exceed the capacity.
Status roamInterfaceGetBssid(const RoamInterface* record, uint32_t selector, uint8_t* buffer, uint32_t capacity,
                             uint32_t* length);
// 1: the adapter record's reserved flag; 2: the VNIC; 3: security enabled.
Status roamInterfaceGetFlag(const RoamInterface* record, uint32_t selector, uint8_t* out);
// Selector 1: 3 cellular, 2 Wi-Fi, 1 otherwise.
Status roamInterfaceGetMediaType(const RoamInterface* record, uint32_t selector, uint32_t* out);

// Whether a flow from `local` to `destination` (either may be null) stays on
// a local subnet of an interface with local networking (of `ifIndex` only,
// when not 0), mDNS and LLMNR included. `mark` is set to 1 when such an
// interface carries the reserved flag, to 0 when none answers. False without
// a table (mark untouched).
bool roamIsLocalNetworkDestination(const SilSockAddress* local, const SilSockAddress* destination, uint32_t ifIndex,
                                   uint8_t* mark);

// printf-style line sink of the dump.
using RoamDumpSink = void (*)(void* context, const char* format, ...);
// Writes the table as text; nothing when it cannot be read or is empty.
void roamDumpInterfaces(RoamDumpSink sink, void* context);

// The DNS server list the collectors fill: copied addresses, each once.
using RoamDnsServerList = LinkedObjectList<SilAddress>;

// Appends the DNS servers (all families) of the best-ranked interface that
// has a DNS server of `family` (and, with liveOnly, a live tunnel path).
// kStatusNotFound when none qualifies; kStatusNoMemory when a buffer or node
// cannot be allocated; a query failure as it is.
Status roamCollectDnsServers(RoamDnsServerList* list, uint16_t family, bool liveOnly);
// IPv4 then IPv6, each first with liveOnly; the status of the last collection.
Status roamCollectDnsServerSets(RoamDnsServerList* ipv4, RoamDnsServerList* ipv6);

// Sets the status record's RoamEnabled to 1.
template <typename StatusRecord>
void roamReportEnabled(StatusRecord* status) {
  if (status) status->RoamEnabled = 1;
}
