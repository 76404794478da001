// The classification every packet of both directions passes on its way
// through the proxy bridge: the flow's policy verdict (the DNS proxy's
// verdict for a DNS query), the proxy type that carries it and whether the
// user-space TCP endpoint terminates it, broadcast and multicast admission,
// DNS-snooping owners, TLS detection, the byte counters, the classification
// trace, and the reset that answers a refused SYN.
//
// Stateless apart from the flow entry it is given (read and written under
// the entry's lock) and the process-wide statistics. Any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "services/policy/policy_services.h"
#include "proxy/flow/flow_entry.h"
#include "core/status.h"
#include "base/ip/address.h"

struct PacketInfo;

namespace vpn::proxy {

// 0 proxied (with *proxyType and *useTcpProxy), 0x8000000C not proxied (a
// refused SYN is answered with a reset toward the device), 0x80000009 no
// flow entry. `fromDevice` is 1 for a packet from the tunnel interface.
Status proxyClassifyPacket(std::shared_ptr<FlowEntry>& flow, const PacketInfo& packet, ProxyType* proxyType,
                           uint32_t* useTcpProxy, uint32_t fromDevice);

// Whether multicast to the group may be proxied with that TTL (255 for
// packets toward the device).
bool proxyMulticastAdmitted(const SilAddress& group, uint32_t ttl);

// The classification trace of one packet (category 166) with the result's name.
void proxyTraceClassification(uint32_t level, uint32_t flowId, const PacketInfo& packet, uint32_t fromDevice,
                              uint32_t result);

// The DNS proxy's verdict on a query from the device: it may answer the
// query itself and then sets the verdict's result to BLOCKED with the
// provisional byte set and returns 0x8000000C. Installed by the DNS proxy;
// while none is installed every query passes as an ordinary flow.
using DnsQueryPolicyCheck = Status (*)(const std::shared_ptr<FlowEntry>& flow, const PacketInfo& query,
                                       FlowVerdict& verdict);
void setDnsQueryPolicyCheck(DnsQueryPolicyCheck check);

}  // namespace vpn::proxy
