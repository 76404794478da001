// The DNS proxy's local resolution as the local UDP proxy calls it.
//
// Queries to port 53 or 5353 of LocalProxy flows never leave through a
// local socket: they go to dnsProxyResolveLocally, whose completion hands
// the answer packet back for the device; when it declines (a negative
// result) the UDP part answers REFUSED with dnsBuildRefusedAnswer. Both
// belong to the DNS proxy, which installs them here. While none is
// installed the calls answer as a stopped DNS proxy: resolution declines
// and no refused answer can be built, so such queries are dropped.
// Tests install the shared double (tests/support/fake_local_dns_resolution.h).
#pragma once

#include <cstdint>
#include <functional>

#include "runtime/core/status.h"

struct PacketInfo;

namespace vpn::proxy::local {

struct LocalDnsResolution {
  // 0 or more: the query was taken (the completion may run later, on any
  // thread); negative: the caller answers REFUSED.
  Status (*dnsProxyResolveLocally)(const PacketInfo& query, std::function<void(const PacketInfo& answer)> completion);
  // Two passes: with *size 0 and no buffer, 0x80000007 and the size needed;
  // then builds the answer into exactly that many bytes (0).
  Status (*dnsBuildRefusedAnswer)(const PacketInfo& query, uint32_t* size, uint8_t* out);
};

// Installs the DNS proxy's functions (null: the stopped answers again).
void setLocalDnsResolution(const LocalDnsResolution* resolution);
const LocalDnsResolution& localDnsResolution();

}  // namespace vpn::proxy::local
