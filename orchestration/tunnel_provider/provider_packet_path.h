// Process-wide pieces of the provider's packet path shared with its network
// settings: the read lock (packet reads pause while settings are applied)
// and the protocol family of a parsed packet.
#pragma once

#include <cstdint>
#include <mutex>

struct PacketInfo;

namespace krv::provider {

std::mutex& providerReadLock();
// 2 for an IPv4 header, 30 for anything else (non-IP datalinks included).
uint32_t packetFamilyOf(const PacketInfo& packet);

}  // namespace krv::provider
