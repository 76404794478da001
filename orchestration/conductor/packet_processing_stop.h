// The engine thread's stop of packet processing: when the packet bridge runs,
// its local processing stops first (writes toward the tunnel interface keep
// working), then the flow table refuses new TCP and DNS flows and the local
// proxy stops, and last the bridge's final stop request runs (with a flow
// sync while the tunnel is connected). With the wait argument the virtual
// adapter is then disconnected and waited for until it is idle.
#pragma once

#include <cstdint>

// What the stop reaches outside the conductor; the engine's own by default.
class PacketProcessingStopHost {
 public:
  virtual ~PacketProcessingStopHost() = default;
  virtual bool packetBridgeRunning() = 0;
  virtual void stopLocalProcessing() = 0;
  // Refuses new flows of kind 0 (TCP and DNS).
  virtual void disableFlows() = 0;
  // Stops the local proxy and waits until it has stopped.
  virtual void stopLocalProxy() = 0;
  virtual void finishProcessing() = 0;
  // Queues a disconnect of the virtual adapter and waits for it.
  virtual void disconnectAdapter() = 0;
  virtual bool adapterIdle() = 0;
  virtual void pause(uint32_t milliseconds) = 0;

  // --- the packet path again, under an adapter still up ---
  virtual bool adapterUp() = 0;
  // Admits new flows of kind 0 (TCP and DNS) again.
  virtual void enableFlows() = 0;
  virtual void startLocalProxy() = 0;
  virtual void startProcessing() = 0;
};

// The adapter's idle state is polled this often, at most this many times.
constexpr uint32_t kAdapterIdlePollMs = 100;
constexpr uint32_t kAdapterIdlePolls = 63;

void stopPacketProcessingWith(PacketProcessingStopHost& host, bool waitForAdapter);
// The VPN comes up again while the virtual adapter stayed up (a session that
// reconnected): the stop at the VPN's going down ended the packet path, and
// no adapter connect will start it, so it starts here as that connect would
// start it: flows admitted, the local proxy, the bridge's processing. With
// the adapter down nothing happens (its connect starts the path).
void resumePacketProcessingWith(PacketProcessingStopHost& host);
// The engine's own host: the process-wide packet bridge, flow table, local
// proxy and virtual adapter.
PacketProcessingStopHost& enginePacketProcessingStopHost();
