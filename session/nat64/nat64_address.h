// IPv4-embedded IPv6 addresses: the prefix lengths 32, 40, 48, 56, 64 and 96
// with byte 8 left zero below 96. Pure functions, used by NAT64 prefix
// discovery and by the tunnel protocol to synthesise and take apart the
// server's addresses behind a NAT64 gateway.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "base/ip/address.h"

bool nat64IsPrefixLength(uint32_t length);
// The IPv4 address placed into the IPv6 prefix; 0x80000006 for a prefix that
// is not IPv6 or a length not in the list.
Status nat64EmbedIpv4(const SilSockAddress& ipv4, const SilSockAddress& prefix, uint32_t length, SilSockAddress* out);
// The IPv4 address embedded at the length; below 96 byte 8 and the bytes
// after the IPv4 bytes must be zero. 0x80000006 otherwise.
Status nat64ExtractIpv4(const SilSockAddress& ipv6, uint32_t length, SilSockAddress* out);
// Whether the IPv6 address embeds the IPv4 address, trying 96, 64, 56, 48,
// 40 and 32 in that order; the first length that matches.
bool nat64MatchWellKnown(const SilSockAddress& ipv6, const SilSockAddress& wellKnown, uint32_t* length);
