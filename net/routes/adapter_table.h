// The adapter table: the engine's cached, process-wide list of the device's
// interfaces (AdapterRecord, adapter_enum.h), rebuilt lazily on the first
// read after a change was announced, with copies, address lookups, DNS-server
// tests, the tunnel interface's index, a generation number, and change
// listeners.
//
// Changes are announced with adapterTableNotifyChange (bit 0x1 interfaces or
// addresses, bit 0x2 routes), by the tunnel provider, the engine host and the
// virtual adapter, and by the change watch: it follows the OS route monitor
// and, 3000 ms after the last address, route or link change of an interface
// that is not a utun interface, announces the union of their bits (a link
// change counts as both). Listeners run on
// the announcing thread (the timer thread for the watch) with no lock held,
// one delivery after another in the order the announcements arrived.
//
// Brought up and down by the SIL service (sil/service). Owned by the
// network-interface code.
#pragma once

#include <cstdint>

#include "net/routes/adapter_enum.h"
#include "core/status.h"
#include "base/ip/address.h"
#include "sil/dns/dns_query.h"

constexpr uint32_t kAdapterChangeInterfaces = 0x1;
constexpr uint32_t kAdapterChangeRoutes = 0x2;

// Copy options.
constexpr uint32_t kAdapterCopyIpv4Only = 0x01;
constexpr uint32_t kAdapterCopyWithAddresses = 0x10;

constexpr uint32_t kAdapterWatchDelayMs = 3000;

using AdapterChangeCallback = void (*)(uint32_t flags, void* context);

// Clears the tables, counters and lists and starts the change watch.
Status adapterTableInit();
// Stops the watch, frees both tables and every listener still registered
// (without calling it). A delivery that is running is waited for first.
// Called from a listener it would wait for itself: refused with
// kStatusInvalidState, changing nothing.
Status adapterTableShutdown();

// Rebuilds the table when it is missing or a change was announced since the
// last rebuild began; kStatusNoMemory when the buffer cannot be allocated
// (the previous table stays).
Status adapterTableRefresh();

// The VNIC's interface index, 0 when no record is the VNIC.
uint32_t adapterTableTunnelIfIndex();
// Non-zero once a table exists; increased by every rebuild.
uint32_t adapterTableGeneration();

// Copies the table buffer form. kStatusInvalidArg for a null buffer with a
// size; a refresh failure as it is; kStatusFail without a table;
// kStatusMoreData (needed size stored) when the buffer is smaller than
// count x record size + 8 (with kAdapterCopyWithAddresses only the records
// with addresses count).
Status adapterTableCopy(uint32_t options, void* buffer, uint32_t size, uint32_t* needed);

// Address match: same family, the address bytes, IPv6 scope ids where 0 on
// either side matches any; ports are ignored.
bool adapterTableFindAddress(const SilAddress* address, uint32_t ifIndex);
// The record owning the address (the last one in table order).
Status adapterTableFindByAddress(const SilAddress* address, AdapterRecord* record);
Status adapterTableFindIndexByAddress(const SilAddress* address, uint32_t* ifIndex);
// A DNS server of a record that is not the VNIC.
bool adapterTableIsDnsServer(const SilAddress* address);
bool adapterTableHasDnsServers();

// kStatusInvalidArg for a null callback; kStatusNoMemory when the node
// cannot be allocated.
Status adapterTableRegisterListener(AdapterChangeCallback callback, void* context);
// Removes the first listener with this callback. Returns at once when its
// callback is not running or runs on the calling thread (the delivery frees
// it afterwards); waits for the callback to return when it runs on another
// thread. kStatusFail when none is registered (or it is being removed).
Status adapterTableUnregisterListener(AdapterChangeCallback callback);

// Marks the tables dirty and delivers the flags to every listener. Must not
// be called from a listener.
Status adapterTableNotifyChange(uint32_t flags);

// Whether an address passes the copy options' address filter (low bits: 0
// any family, 1 IPv4, 2 IPv6, 3 either; 0x04 drops loopback; 0x08 also
// link-local and local multicast).
bool adapterAddressPassesFilter(const tagSIL_NETADDRESS_GENERIC& address, uint32_t options);

// Forwards to the DNS service's address lookup (sil/dns/dns_query.h).
Status netStartDnsQuery(const char* name, uint64_t families, sil::dns::DnsQueryCallback callback, void* context);
