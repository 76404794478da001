// Local packet processing: what happens, packet by packet, to a packet the
// system routed into the tunnel interface (a "local" packet), and the way
// back toward the interface. Runs on the packet bridge's thread "pktb" for
// every packet read. A packet is either handed on (to the local proxy, back
// toward the interface, or with its flow to the proxy bridge) or silently
// dropped; nothing is reported back.
//
// Parsing is bounded by the bytes the bridge copied. What the processing
// consults and hands packets to comes through LocalPacketSinks, so tests and
// the fuzz target run it against a fake flow table.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/status.h"
#include "base/ip/address.h"

struct PacketInfo;
namespace vpn::proxy {
class FlowEntry;
class FlowTable;
struct FlowKey;
}

class LocalPacketSinks {
 public:
  virtual ~LocalPacketSinks() = default;
  // The bridge's adapter-up flag and its write permission.
  virtual bool vnicUp() = 0;
  virtual bool canWrite() = 0;
  // The local proxy claims its own re-originated packet.
  virtual bool localProxyTakes(const PacketInfo& packet) = 0;
  // One of the session's virtual addresses (port ignored).
  virtual bool isVirtualAddress(const SilSockAddress& address) = 0;
  // Assigned to one of the device's adapters.
  virtual bool isDeviceAddress(const SilAddress& address) = 0;
  // The provider's packet write toward the tunnel interface.
  virtual Status writeToDevice(const PacketInfo& packet) = 0;
  virtual std::shared_ptr<vpn::proxy::FlowTable> flowTable() = 0;
  // "A_RPC_TcpProxyMode".
  virtual uint32_t tcpProxyMode() = 0;
  virtual void handToProxyBridge(const PacketInfo& packet) = 0;
  virtual uint64_t tickMs() = 0;
  // Gives a flow whose owner is still unknown the packet's application.
  virtual void setFlowApplication(vpn::proxy::FlowEntry& flow, uint32_t application) = 0;
};

// The engine's sinks: the process-wide bridge, local proxy, session, adapter
// table, provider, flow table and proxy bridge.
LocalPacketSinks& engineLocalPacketSinks();

// QzPacketBridge::processLocalPacket over the given sinks. The application
// identifier counts only with a pointer and the length 8 (its low 32 bits).
void processLocalPacketWith(LocalPacketSinks& sinks, uint8_t* data, uint32_t length, const uint64_t* appId,
                            uint32_t appIdLength);

// Source or destination 0.0.0.0 or ::; false for other packets.
bool packetHasUnspecifiedAddress(const PacketInfo& packet);
// Source or destination in 127/8, or ::1.
bool packetIsLoopback(const PacketInfo& packet);

// --- the content filter's gate of new flows ------------------------------------
// Asked for the first packet of each new outbound TCP (a SYN without ACK) or
// UDP flow, before the flow table creates the flow's entry; false drops the
// packet (a refused SYN is answered with a reset). Without a gate every flow
// passes. The gate runs on "pktb" and must not block.
using LocalFlowGate = std::function<bool(const vpn::proxy::FlowKey& key)>;
void setLocalFlowGate(LocalFlowGate gate);

namespace krv::pktb {
// The packet bridge's write toward the tunnel interface for the proxies and
// the DNS proxy: 0x80000008 while writes are not allowed, otherwise
// packetBridgeSendToDevice. Reached through packetBridgeWritePacket of the
// session services while the bridge is installed.
Status packetBridgeWritePacket(const PacketInfo& packet);
}  // namespace krv::pktb
