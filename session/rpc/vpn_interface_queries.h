// The session's questions about the device's own interfaces, beside the
// tunnel's addresses: which interface carries the tunnel, whether the
// device's ranked interfaces have IPv6 (and so whether the tunnel interface
// needs the synthesized IPv6 address), and the session's gateway.
//
// The table functions are pure over a copy of the roam interface table; the
// vpn* functions take that copy, the adapter table and the session's current
// interface configuration themselves. Any thread. Owned by the session core.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "base/ip/address.h"

struct RoamTableBlock;
struct RoamInterface;

// An interface with a rank (not 0) has an IPv6 address; with
// `excludeLinkLocal` only an address outside fe80::/10 and ff02::/16 counts.
bool roamTableHasIpv6(const RoamTableBlock& table, bool excludeLinkLocal);
// The preferred interface (lowest nonzero rank) has an IPv6 address outside
// fe80::/10 and ff02::/16.
bool roamTableBestHasGlobalIpv6(const RoamTableBlock& table);
// The record of the interface with the index; null when the table has none.
const RoamInterface* roamTableFindInterface(const RoamTableBlock& table, uint32_t ifIndex);

// Over the current roam interface table (false when it cannot be copied).
bool vpnInterfaceHasIpv6(bool excludeLinkLocal);
bool vpnBestInterfaceHasGlobalIpv6();
// The index of the adapter that owns the tunnel's local address; without
// one (or without a local address) the preferred roam interface's, whose
// failure status is returned.
Status vpnGetPhysicalInterfaceIndex(uint32_t* ifIndex);
// The session's gateway of the family (vnicGatewayAddress over the current
// interface configuration); 0x80000009 without one.
Status vpnGetGatewayAddress(uint16_t family, SilSockAddress* out);
