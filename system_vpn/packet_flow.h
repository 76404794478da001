// PacketFlow: the packets of the tunnel interface as the packet-tunnel
// provider sees them. A read hands over every packet waiting at once (at
// least one) to a completion that runs on the flow's own thread; a write
// takes a batch and answers whether the interface took all of it.
//
// The batch a completion gets is lent, not given: the completion may move
// out (or swap away) any packet or data it keeps beyond its return; what it
// leaves in the batch goes back to the flow, which reuses those buffers for
// the next read instead of allocating a fresh one per packet.
//
// Implementations: TunPacketFlow (a TUN device, tun_packet_flow.h) and
// MemoryPacketFlow (memory_packet_flow.h) for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace krv::netext {

// Protocol families of a packet handed to the flow (the BSD values the
// provider passes: 2 for IPv4, 30 for IPv6).
constexpr uint32_t kPacketFamilyIpv4 = 2;
constexpr uint32_t kPacketFamilyIpv6 = 30;

struct NetextPacket {
  std::vector<uint8_t> data;
  uint32_t protocolFamily = 0;
  // The code-signing identifier of the application that sent the packet;
  // empty when unknown (always, over a TUN device).
  std::string sourceAppSigningIdentifier;
};

using PacketReadCompletion = std::function<void(std::vector<NetextPacket>& packets)>;

class PacketFlow {
 public:
  virtual ~PacketFlow() = default;
  // Calls `completion` once, with the next packets read. A second read while
  // one is outstanding replaces nothing: the caller keeps one outstanding.
  virtual void readPacketObjects(PacketReadCompletion completion) = 0;
  // Writes the batch in order; false when a packet could not be written.
  virtual bool writePacketObjects(const std::vector<NetextPacket>& packets) = 0;
};

}  // namespace krv::netext
