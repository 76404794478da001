// The route table: the engine's cached copy of the OS routing table as flat
// RouteEntry records (base/ip/route_buffer.h), rebuilt lazily after a route
// change was announced to the adapter table (bit 0x2), and on top of the two
// tables the longest-prefix route lookup with source-address selection and
// the MTU of the interface that carries traffic to a destination.
//
// Lookups copy both tables and decide on the copies, so they may run on any
// thread; they are for occasional questions (path-MTU tests, interface
// ranking), not per packet. Owned by the network-interface code.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/routes/adapter_enum.h"
#include "core/status.h"
#include "base/ip/address.h"
#include "base/ip/route_buffer.h"

// Copies the route table buffer (count, entries). Non-zero options keep only
// the entries whose destination passes the adapter table's address filter.
// kStatusInvalidArg for a null buffer with a size; kStatusMoreData (needed
// size stored) when the buffer is too small; kStatusNoMemory when a rebuild
// cannot allocate; the route source's failure as it is; kStatusFail without
// a table.
Status routeTableCopy(uint32_t options, void* buffer, uint32_t size, uint32_t* needed);

// The route to a destination (family 2 or 23) by longest prefix; an IPv6
// link-local unicast or multicast destination with a scope id considers only
// the routes of that interface. With `localAddress`, also the local address
// to use (port 0). kStatusInvalidArg for bad arguments, kStatusNotFound when
// no route or no usable local address exists, kStatusNoMemory when a table
// copy cannot be allocated.
Status routeLookupBest(const SilAddress* destination, SilAddress* localAddress, RouteEntry* route);

// The local address of interface `ifIndex` to use towards the destination.
// kStatusInvalidArg without an adapter table copy; kStatusNotFound when the
// interface is not in it or has no address of the destination's family.
Status routeSelectSource(const SilAddress* destination, uint32_t ifIndex, const AdapterTable* adapters,
                         SilAddress* localAddress);

// The MTU of the local interface that carries traffic to the destination
// (looked up when the local address is missing or unspecified); the record's
// link MTU when the interface's MTU cannot be read.
Status routeGetInterfaceMtu(const SilAddress* localAddress, const SilAddress* destination, uint32_t* mtu);

// Changing the system's routes is not supported here: kStatusInvalidArg for
// a null entry, else kStatusNotSupported; nothing changes.
Status routeTableNotSupported(const RouteEntry* entry, uintptr_t unused);

// Scope level of an address: IPv4 10/8 and 192.168/16 give 5; 127/8,
// 169.254/16 and 224.0.0/24 give 2; 239/8 gives 8; other IPv4 14. IPv6
// multicast its scope nibble; fe80::/10 and ::1 give 2; other IPv6 14. 0
// for null or another family.
uint32_t getAddressScope(const SilAddress* address);

// Module state shared with the adapter table: the route dirty counter (a
// route change announced since the last rebuild began) and the release of
// the cached table.
std::atomic<uint32_t>& routeTableDirtyCounter();
void routeTableRelease();
