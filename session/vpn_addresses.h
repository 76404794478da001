// The session's address answers over its interface configuration: address
// scopes, the first virtual address of a family at a minimum scope, the
// broadcast test, the DNS servers (de-duplicated, with the fallback server)
// and the domain names of the DHCP options (domain name and search list).
// Pure functions of the configuration they are given; the session core
// answers the engine's queries with them over its current configuration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"
#include "services/session/vnic_config.h"

// Scope level of an IPv4 or IPv6 address (0 for another family).
uint32_t getAddressScope(const SilAddress& address);
// The first virtual address of the family (2 or 23) whose scope is at least
// `minimumScope` (above 3 counts as 3 for IPv4); 0x80000009 when none.
Status vnicFindVirtualAddress(const VnicConfigInfo& config, uint16_t family, uint32_t minimumScope,
                              tagSIL_NETADDRESS_GENERIC* out);
// 255.255.255.255, or the directed broadcast of the first IPv4 virtual address.
bool vnicIsVipBroadcast(const VnicConfigInfo& config, const SilAddress& address);
bool vnicHasIpv6Vip(const VnicConfigInfo& config);
// The session's gateway of the family: for IPv4 the DHCP router option (code
// 3, length 4) when it holds an address other than 0.0.0.0; otherwise the
// first virtual address of the family at scope 3 or more. 0 with *out set
// (port 0), or 0x80000009 when there is neither.
Status vnicGatewayAddress(const VnicConfigInfo& config, uint16_t family, SilSockAddress* out);
// The address (port and IPv6 scope ignored) is one of the IPv4 or IPv6 DNS
// servers of the configuration.
bool vnicIsDnsServer(const VnicConfigInfo& config, const SilAddress& address);
// The IPv4 then the IPv6 DNS servers without duplicates (ports and scopes
// are not part of a server); the fallback alone, with its event, when there
// are none.
std::vector<SilAddress> vnicDnsServers(const VnicConfigInfo& config, const SilAddress& fallback);
// The tunnel's DNS servers of the current session (vnicDnsServers over its
// configuration, port 0), with the pushed default DNS server
// ("A_ZAN_DefaultPopDnsServer", 8.8.8.8 until pushed) as the fallback: the
// servers that name lookups through the tunnel ask.
std::vector<SilAddress> vpnGetDnsServerAddresses();
// The domain-name option's value, then the names of the search-list options
// (all code-119 entries taken as one list). 0x80000009 when neither is present.
Status vnicDomainNames(const VnicConfigInfo& config, std::vector<std::string>* names);
// Decodes DNS names in wire form, one after the other, from `data`;
// compression pointers count from the start and point only backwards, at
// most 16 followed per name. Stops at the first name that does not decode.
std::vector<std::string> decodeDnsNameList(const uint8_t* data, uint32_t length);

// The bare text of an IPv4 or IPv6 address (empty for another family).
std::string silAddressText(const SilAddress& address);
std::string netAddressText(const tagSIL_NETADDRESS_GENERIC& address);
SilAddress silAddressFromText(const std::string& text);  // all zero when the text does not parse
uint32_t netAddressPrefix(const tagSIL_NETADDRESS_GENERIC& address);
uint16_t netAddressFamily(const tagSIL_NETADDRESS_GENERIC& address);
SilAddress netAddressValue(const tagSIL_NETADDRESS_GENERIC& address);
tagSIL_NETADDRESS_GENERIC makeNetAddress(const std::string& text, uint32_t prefixLength);
