// Local-port datagram bindings and the web-gateway sets.
//
// The binding table says, per local UDP port and family of the device, which
// datagram policy tells the server what the client decided for datagrams
// from that port, and whether it allows or blocks them. The flow proxy's
// policy refresh hands each UDP flow's verdict to portPolicyBindUdpFlow,
// which rebinds the port when the verdict asks for it (cancelling the old
// policy, requesting a new one); the flow table releases the port when the
// flow goes, and the DNS proxy drops a blocking binding before it relays a
// query from the port.
//
// The web-gateway sets are the browsers (upper-cased application names) and
// the ports of the swg action, refilled by the session core from its
// settings.
//
// Locks: portBindingLock is the engine's outermost lock and is held across a
// whole binding decision; nothing under it waits on another thread (the
// probes are kind 0, the inventory report is asynchronous, requests and
// cancels only post). Bucket locks are taken inside it one at a time. The
// browser set has only bucket locks; the port list has webGatewayPortLock.
// Owned by the policy engine.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "base/ip/address.h"

namespace krv::policy {

// The value of a port's entry.
struct PortBinding {
  SilSockAddress local;   // family and local port; address zero
  SilSockAddress remote;  // family only, or family and remote port
  uint32_t datagramPolicyId;
  uint32_t allowed;  // 1 allows, 0 blocks
  uint64_t appId;
};

// Creates and empties the table and both sets, and installs the sets as the
// flow evaluation's web-gateway sets. Stop frees everything without
// cancelling anything.
Status portBindingsStart();
void portBindingsStop();

void portPolicyBindUdpFlow(uint32_t pid, const char16_t* appName, uint64_t appId, const SilSockAddress* local,
                           const SilSockAddress* keyEndpoint, const SilSockAddress* remote, uint32_t result,
                           uint32_t defer);
// True when the port had an entry (its policy is cancelled, the entry removed).
bool portPolicyReleasePort(const SilSockAddress* local);
// Drops a blocking binding's policy (the entry stays).
void portPolicyDropBlock(const SilSockAddress* local);
// A copy of the port's entry; false when none.
bool portPolicyTableFindCopy(const SilSockAddress* keyEndpoint, PortBinding* out);
uint32_t portPolicyTableCount();
// The port-binding lock is held by the calling thread (checks of the lock rules).
bool portBindingLockHeldByThisThread();

// --- web-gateway sets ---------------------------------------------------------------------
void webGatewayClearBrowsers();
// Adds each name of a ';'-separated list (length in units, without terminator).
void webGatewaySetBrowsers(const char16_t* text, uint32_t length);
// Replaces the port list with the ports of an address list (null empties it).
void webGatewaySetPorts(const char16_t* text);
// The running number of browser names added (never reset).
uint32_t webGatewayBrowserCount();

}  // namespace krv::policy
