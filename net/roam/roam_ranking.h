// The two decisions of every roam table refresh, taken on private table
// blocks: whether the interfaces differ from the last seen state (with the
// interface trace: interfaces added and removed, links up and down,
// addresses gained and lost, each marked STABLE or UNSTABLE), and the ranking
// that orders the interfaces for link selection and each interface's
// addresses by a priority key. Pure over the blocks they are given, apart
// from the event log and the ranking's one copy of the route table. Owned by
// the network-interface code.
#pragma once

#include <cstdint>
#include <vector>

#include "net/roam/roam_table.h"
#include "base/ip/address.h"
#include "base/ip/route_buffer.h"

// Which list of a record roamAddressListDifference compares.
enum class AddressListKind : uint32_t {
  Addresses = 0,   // the address entries, prefix length kept
  Gateways = 1,    // full prefix length
  DnsServers = 2,  // full prefix length
};

// Address priority key parts.
constexpr uint32_t kRoamKeyNonPreferredFamily = 0x20000;
constexpr uint32_t kRoamKeyGlobalScope = 0x10000;

// The order of every sort and set operation here: a null first value first;
// family (IPv4 before IPv6); the address bytes; IPv6 the scope id; the port
// (as a difference); IPv6 the flow information; the prefix length.
int silSockAddressCompare(const tagSIL_NETADDRESS_GENERIC* a, const tagSIL_NETADDRESS_GENERIC* b);

// (A minus B) followed by (B minus A) of the two records' lists of the kind,
// each side sorted first. Ports are cleared.
std::vector<tagSIL_NETADDRESS_GENERIC> roamAddressListDifference(const RoamInterface& a, const RoamInterface& b,
                                                                 AddressListKind kind);

// True when the new block differs from the old one; writes the interface trace.
bool roamUpdateStability(const RoamTableBlock* oldBlock, const RoamTableBlock* newBlock);

// EV_ROAM_ADD_INTERFACE or EV_ROAM_DELETE_INTERFACE for the record (nothing
// for loopback and tunnel-type adapters).
enum class RoamAdapterEvent { Added, Deleted };
void roamLogAdapterEvent(const RoamInterface& record, RoamAdapterEvent event);

// Ranks the block in place (previous ranks kept); true when any rank changed.
bool roamRankAdapters(RoamTableBlock* block, bool prioritizeDefaultGateways, bool tracing, uint32_t addressTypePreference);
// One ranking pass from rank number `next`: with a route list only interfaces
// with a default route are ranked, and of two with equal selection bias the
// one whose default route has the lower metric first. Returns the next
// unused rank number.
uint32_t roamAssignRanks(RoamTableBlock* block, uint32_t next, const RouteTableHeader* routes);
// The record's default route in the list, or null.
const RouteEntry* roamFindDefaultRoute(const RoamInterface& record, const RouteTableHeader* routes);
