// IP protocol numbers and their names, and IPv4 prefix masks.
//
// The 256-entry name table follows the IANA protocol-number keywords, with
// the engine's own spelling for the common ones ("Icmp", "Igmp", "Tcp", "Udp",
// "Icmpv6") and the number itself in decimal where the registry has no
// keyword. Logs, traces and flow snapshots print protocols through it. Owned
// by the core utilities.
#pragma once

#include <cstdint>

// The protocol's name; never null.
const char* ipProtocolName(uint8_t protocol);

// The first protocol number whose name equals `name` ignoring case; 0 for a
// null or empty text or a name not in the table.
uint8_t ipProtocolFromName(const char* name);

// The IPv4 netmask of a prefix length, in network byte order; 0 for lengths
// outside 1 to 32.
uint32_t ipv4PrefixToMask(uint32_t prefixLength);
