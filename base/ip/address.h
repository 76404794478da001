// IP address value records of the engine and their operations.
//
// Every unit that handles addresses (sockets, interfaces and routes, the
// tunnel protocol, flows and proxies, policy subnets, the virtual adapter,
// diagnostics, the event log) keeps them in three plain records:
//   SilAddress                 24 bytes: family, address, IPv6 scope id
//   SilSockAddress             28 bytes: family, port, address, scope id, flow information
//   tagSIL_NETADDRESS_GENERIC  32 bytes: a socket address and a prefix length
// Family values inside the engine are 0 (none), 2 (IPv4) and 23 (IPv6); any
// other value is treated as no address. Ports and addresses are stored in
// network byte order; the functions here take and return ports in host order.
// Conversions to the system's socket addresses live in base/ip/sockaddr.h,
// text forms in base/ip/address_text.h. Owned by the runtime foundation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"

constexpr uint16_t kSilFamilyNone = 0;
constexpr uint16_t kSilFamilyIpv4 = 2;
constexpr uint16_t kSilFamilyIpv6 = 23;

// ---------------------------------------------------------------------------
// Address without port (24 bytes).
struct tagSIL_ADDRESS {
  uint16_t addr_family;
};

struct tagSIL_ADDRESS_IPV4 {
  uint16_t addr_family;
  uint16_t pad;  // 0 in an address; the port in the first 24 bytes of a socket address
  union {
    uint32_t addr;
    uint8_t addr_b[4];
  };
  uint8_t ipv4_pad[16];
};

struct tagSIL_ADDRESS_IPV6 {
  uint16_t addr_family;
  uint16_t pad;
  union {
    uint8_t addr[16];
    uint16_t addr_w[8];
    uint32_t addr_dw[4];
  };
  uint32_t scope_id;  // interface index, 0 for none
};

union tagSIL_ADDRESS_GENERIC {
  uint8_t raw[24];
  tagSIL_ADDRESS head;
  tagSIL_ADDRESS_IPV4 ipv4;
  tagSIL_ADDRESS_IPV6 ipv6;
};

struct SilAddress {
  tagSIL_ADDRESS_GENERIC m_address;
};

// ---------------------------------------------------------------------------
// Socket address (28 bytes). Its first 24 bytes have the layout of an address
// whose pad holds the port.
struct tagSIL_SOCKADDRESS {
  tagSIL_ADDRESS_GENERIC address;
  uint32_t flow_info;
};

struct tagSIL_SOCKADDRESS_IPV4 {
  uint16_t addr_family;
  uint16_t port;
  union {
    uint32_t addr;
    uint8_t addr_b[4];
  };
};

struct tagSIL_SOCKADDRESS_IPV6 {
  uint16_t addr_family;
  uint16_t port;
  union {
    uint8_t addr[16];
    uint16_t addr_w[8];
    uint32_t addr_dw[4];
  };
  uint32_t scope_id;
  uint32_t flow_info;
};

union tagSIL_SOCKADDRESS_GENERIC {
  uint8_t raw[28];
  tagSIL_SOCKADDRESS head;
  tagSIL_SOCKADDRESS_IPV4 ipv4;
  tagSIL_SOCKADDRESS_IPV6 ipv6;
};

struct SilSockAddress {
  tagSIL_SOCKADDRESS_GENERIC m_address;
};

// ---------------------------------------------------------------------------
// Net address (32 bytes): a socket address and a prefix length of at most 32
// or 128. Only the first 12 bytes of an IPv4 net address are meaningful.
struct tagSIL_NETADDRESS_IPV4 {
  tagSIL_SOCKADDRESS_IPV4 address;
  uint8_t prefix_length;
};

struct tagSIL_NETADDRESS_IPV6 {
  tagSIL_SOCKADDRESS_IPV6 address;
  uint8_t prefix_length;
};

union tagSIL_NETADDRESS_GENERIC {
  uint8_t raw[32];
  tagSIL_SOCKADDRESS_GENERIC sock;
  tagSIL_NETADDRESS_IPV4 ipv4;
  tagSIL_NETADDRESS_IPV6 ipv6;
};

static_assert(sizeof(SilAddress) == 24);
static_assert(sizeof(SilSockAddress) == 28);
static_assert(sizeof(tagSIL_SOCKADDRESS_IPV4) == 8);
static_assert(sizeof(tagSIL_NETADDRESS_GENERIC) == 32);
static_assert(offsetof(tagSIL_ADDRESS_IPV4, addr) == 4);
static_assert(offsetof(tagSIL_ADDRESS_IPV6, scope_id) == 20);
static_assert(offsetof(tagSIL_SOCKADDRESS_IPV6, scope_id) == 20);
static_assert(offsetof(tagSIL_SOCKADDRESS_IPV6, flow_info) == 24);
static_assert(offsetof(tagSIL_NETADDRESS_IPV4, prefix_length) == 8);
static_assert(offsetof(tagSIL_NETADDRESS_IPV6, prefix_length) == 28);

// The engine-wide constants: the empty address and the unspecified addresses
// of both families, as addresses and as socket addresses.
constexpr SilAddress kSilAddressEmpty{};
constexpr SilAddress kSilAddressIpv4Any{{.ipv6 = {kSilFamilyIpv4, 0, {}, 0}}};
constexpr SilAddress kSilAddressIpv6Any{{.ipv6 = {kSilFamilyIpv6, 0, {}, 0}}};
constexpr SilSockAddress kSilSockAddressEmpty{};
constexpr SilSockAddress kSilSockAddressIpv4Any{{.ipv6 = {kSilFamilyIpv4, 0, {}, 0, 0}}};
constexpr SilSockAddress kSilSockAddressIpv6Any{{.ipv6 = {kSilFamilyIpv6, 0, {}, 0, 0}}};

// ---------------------------------------------------------------------------
// Family and prefix-length access.
inline uint16_t silFamily(const SilAddress& a) { return a.m_address.head.addr_family; }
inline uint16_t silFamily(const SilSockAddress& a) { return a.m_address.ipv4.addr_family; }
inline uint16_t silFamily(const tagSIL_NETADDRESS_GENERIC& a) { return a.ipv4.address.addr_family; }
inline bool silIsIpFamily(uint16_t family) { return family == kSilFamilyIpv4 || family == kSilFamilyIpv6; }
// Full prefix length of a family: 32, 128, or 0 for other families.
inline uint8_t silFullPrefixLength(uint16_t family) {
  return family == kSilFamilyIpv4 ? 32 : family == kSilFamilyIpv6 ? 128 : 0;
}
// The prefix length (byte 8 for IPv4, byte 28 for IPv6; 0 for other families).
uint8_t silNetPrefixLength(const tagSIL_NETADDRESS_GENERIC& address);
void silNetSetPrefixLength(tagSIL_NETADDRESS_GENERIC* address, uint8_t length);

void silClearFamily(SilAddress* address);
void silClearFamily(SilSockAddress* address);
void silClearFamily(tagSIL_NETADDRESS_GENERIC* address);
void silSetFamily(SilAddress* address, uint16_t family);
void silSetFamily(SilSockAddress* address, uint16_t family);
void silSetFamily(tagSIL_NETADDRESS_GENERIC* address, uint16_t family);

// ---------------------------------------------------------------------------
// Construction and conversion. Null inputs and other families give family 0.
tagSIL_NETADDRESS_GENERIC silNetFromAddress(const SilAddress* address);
tagSIL_NETADDRESS_GENERIC silNetFromSockAddress(const SilSockAddress* address);
// Zeroed copy: 12 bytes for IPv4, 32 for IPv6, nothing for other families.
tagSIL_NETADDRESS_GENERIC silNetCopy(const tagSIL_NETADDRESS_GENERIC* address);
inline tagSIL_NETADDRESS_GENERIC silNetValue(const tagSIL_NETADDRESS_GENERIC& address) { return address; }

// Writes the socket-address form (28 bytes IPv6, 8 IPv4, 2 bytes of family 0
// otherwise) and sets `needed` to that size. kStatusInvalidArg for a null
// buffer with a non-zero size, kStatusBufferTooSmall when it is smaller.
Status silNetToSockAddress(const tagSIL_NETADDRESS_GENERIC* address, void* buffer, uint32_t size,
                           uint32_t* needed);

uint16_t silNetPort(const tagSIL_NETADDRESS_GENERIC* address);
uint16_t silNetPort(const SilSockAddress* address);
Status silSetPort(tagSIL_NETADDRESS_GENERIC* address, uint16_t port);
Status silSetPort(SilSockAddress* address, uint16_t port);
// `address` with its port field set to `port`; kStatusInvalidArg (out family 0)
// for a null input or another family.
Status silAddressWithPort(const SilAddress* address, uint16_t port, SilAddress* out);

// Zeroed net address of the family with the port and prefix length 0.
Status silNetInit(uint16_t family, uint16_t port, tagSIL_NETADDRESS_GENERIC* out);
// Unspecified address of the family with the port and the full prefix length.
tagSIL_NETADDRESS_GENERIC silNetAny(uint16_t family, uint16_t port);
tagSIL_NETADDRESS_GENERIC silNetFromSockAddressWithPort(const SilSockAddress& address, uint16_t port);
// New prefix length, capped at 32 / 128; the address is not masked.
tagSIL_NETADDRESS_GENERIC silNetWithPrefixLength(const tagSIL_NETADDRESS_GENERIC& address, uint32_t length);

// IPv4 addresses and masks are u32 values in network order.
tagSIL_NETADDRESS_GENERIC silNetIpv4(uint32_t address, uint16_t port);
tagSIL_NETADDRESS_GENERIC silNetIpv4Prefix(uint32_t address, uint8_t prefixLength);
tagSIL_NETADDRESS_GENERIC silNetIpv4WithMask(uint32_t address, uint32_t netmask);
// IPv6 addresses and masks are 16 bytes; a null address is all zero.
tagSIL_NETADDRESS_GENERIC silNetIpv6(const uint8_t* address, uint16_t port);
tagSIL_NETADDRESS_GENERIC silNetIpv6Prefix(const uint8_t* address, uint8_t prefixLength);
tagSIL_NETADDRESS_GENERIC silNetIpv6WithMask(const uint8_t* address, const uint8_t* mask);

// Equal family, address, port and prefix length; IPv6 scope ids must match
// unless either is 0. silNetNotEqual is its exact negation.
bool silNetEqual(const tagSIL_NETADDRESS_GENERIC* a, const tagSIL_NETADDRESS_GENERIC* b);
bool silNetNotEqual(const tagSIL_NETADDRESS_GENERIC* a, const tagSIL_NETADDRESS_GENERIC* b);

// Typed views: the family-specific part when the family is that family or 0,
// an all-zero part otherwise.
tagSIL_ADDRESS_IPV4 silAsIpv4(const SilAddress& address);
tagSIL_ADDRESS_IPV6 silAsIpv6(const SilAddress& address);
tagSIL_SOCKADDRESS_IPV4 silAsIpv4(const SilSockAddress& address);
tagSIL_SOCKADDRESS_IPV6 silAsIpv6(const SilSockAddress& address);
tagSIL_NETADDRESS_IPV4 silAsIpv4(const tagSIL_NETADDRESS_GENERIC& address);
tagSIL_NETADDRESS_IPV6 silAsIpv6(const tagSIL_NETADDRESS_GENERIC& address);

// ---------------------------------------------------------------------------
// Prefix operations.
Status silMaskToPrefixLength(uint32_t netmask, uint8_t* out);
Status silPrefixLengthToMask(uint32_t length, uint32_t* out);
Status silIpv6PrefixLengthToMask(uint32_t length, uint8_t* out);
// Counts the leading one bits; an invalid byte gives kStatusInvalidArg with the
// count reached before it stored.
Status silIpv6MaskToPrefixLength(const uint8_t* mask, uint8_t* out);
// Copy with the address masked to its own prefix length.
Status silNetNetworkAddress(const tagSIL_NETADDRESS_GENERIC* address, tagSIL_NETADDRESS_GENERIC* out);
tagSIL_NETADDRESS_GENERIC silNetNetworkAddressOf(const tagSIL_NETADDRESS_GENERIC& address);
// True when the first prefix-length bits of both are equal (and for null
// arguments); stores the prefix's length; false for other or differing families.
bool silNetPrefixMatch(const tagSIL_NETADDRESS_GENERIC* address, const tagSIL_NETADDRESS_GENERIC* prefix,
                       uint8_t* outLength);
// 0 when `address` lies inside `prefix` (the prefix's length is used),
// kStatusFail when not, kStatusInvalidArg for bad arguments.
Status silAddressInPrefix(const tagSIL_NETADDRESS_GENERIC* address, const tagSIL_NETADDRESS_GENERIC* prefix);
// Prefix `inner` lies inside prefix `outer`: same family, inner's address in
// outer, and outer's prefix length not longer than inner's.
bool ipPrefixContains(const tagSIL_NETADDRESS_GENERIC* outer, const tagSIL_NETADDRESS_GENERIC* inner);

// ---------------------------------------------------------------------------
// Record conversions without prefix.
// Family, address and IPv6 scope id with the port cleared; all zero for null
// or another family.
SilAddress silSockAddressWithoutPort(const SilSockAddress* address);
SilAddress silSockAddressWithoutPort(const tagSIL_NETADDRESS_GENERIC* address);
// The socket-address part of a net address (prefix length dropped).
SilSockAddress toSockAddrRecord(const tagSIL_NETADDRESS_GENERIC* address);
// Same family and address (IPv6 scope ids must match unless either is 0);
// ports and flow information are never compared. False for a null first
// argument and for other families.
bool sockAddressIpEqual(const SilAddress* a, const SilAddress* b);
bool sockAddressIpEqual(const SilSockAddress* a, const SilSockAddress* b);
bool sockAddressIpEqual(const SilAddress* a, const SilSockAddress* b);
bool sockAddressIpEqual(const SilSockAddress* a, const SilAddress* b);

// ---------------------------------------------------------------------------
// Address array: a utility-heap block holding a count and that many net
// addresses (4 + 32 x count bytes). Freed with heapFree.
struct SilAddressArray {
  uint32_t count;
  tagSIL_NETADDRESS_GENERIC entries[];
};

// Room for `count` entries, count field 0.
Status silAddressArrayAlloc(uint32_t count, SilAddressArray** out);
Status silAddressArrayClone(const SilAddressArray* array, SilAddressArray** out);

// Number of ';' plus one; 0 for empty text.
uint32_t silCountListEntries(const char* text, size_t length);
