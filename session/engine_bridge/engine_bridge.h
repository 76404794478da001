// The engine-to-provider bridge: the plain entry points through which the
// engine's threads ("vnic", "pktb", "rpc") reach the current packet-tunnel
// provider. Each looks the provider up in the shared extension state (a weak
// reference that may be empty at any time) and does nothing else without one.
#pragma once

#include <cstdint>

#include "core/status.h"

struct PacketInfo;
struct VnicConfigInfoWithRoutes;

// The answer of an entry point that needs a provider when none is current.
constexpr Status kStatusNoProvider = makeStatus(0x80000008);

// 0, also without a provider.
Status providerReadPackets();
// The provider's status; 0x80000000 without a provider.
Status providerWritePacket(const PacketInfo& packet);
void providerSetConnected();
void providerSetReasserting();
// The provider's status; 0x80000008 without a provider.
Status providerApplyNoSettings();
Status providerSetupVnic(const VnicConfigInfoWithRoutes& configuration);
// True when "BlockPreConnectedTraffic" is 1 in the global scope, or else in
// the profile scope.
bool providerBlockPreConnectedTraffic();
