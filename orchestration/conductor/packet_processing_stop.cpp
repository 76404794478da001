#include "orchestration/conductor/packet_processing_stop.h"

#include <chrono>
#include <memory>
#include <thread>

#include "adapter/packet_bridge/packet_bridge.h"
#include "session/connect/session_connect.h"
#include "adapter/vnic/vnic_work.h"
#include "proxy/flow/flow_table.h"
#include "proxy/local/local_proxy.h"

void stopPacketProcessingWith(PacketProcessingStopHost& host, bool waitForAdapter) {
  if (host.packetBridgeRunning()) {
    host.stopLocalProcessing();
    host.disableFlows();
    host.stopLocalProxy();
    host.finishProcessing();
  }
  if (!waitForAdapter) return;
  host.disconnectAdapter();
  for (uint32_t i = 0; i < kAdapterIdlePolls && !host.adapterIdle(); ++i) host.pause(kAdapterIdlePollMs);
}

void resumePacketProcessingWith(PacketProcessingStopHost& host) {
  if (!host.packetBridgeRunning() || !host.adapterUp()) return;
  host.enableFlows();
  host.startLocalProxy();
  host.startProcessing();
}

namespace {

class EnginePacketProcessingStopHost final : public PacketProcessingStopHost {
 public:
  bool packetBridgeRunning() override { return packetBridge().componentState() == QzPacketBridge::kStarted; }
  void stopLocalProcessing() override { (void)packetBridgeStopLocalProcessing(); }
  void disableFlows() override {
    if (std::shared_ptr<vpn::proxy::FlowTable> table = vpn::proxy::flowTable()) {
      table->disableAdmission(vpn::proxy::kAdmissionTcpAndDns);
    }
  }
  void stopLocalProxy() override {
    vpn::proxy::local::localProxyStop();
    (void)vpn::proxy::local::localProxyWaitStopped();
  }
  void finishProcessing() override { (void)packetBridgeFinishProcessing(); }
  void disconnectAdapter() override { (void)krv::vnic::vnicConnectDisconnect(false, false); }
  bool adapterIdle() override { return krv::vnic::vnicIsIdle(); }
  void pause(uint32_t milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
  bool adapterUp() override { return sessionAdapterUp(); }
  void enableFlows() override {
    if (std::shared_ptr<vpn::proxy::FlowTable> table = vpn::proxy::flowTable()) {
      table->enableAdmission(vpn::proxy::kAdmissionTcpAndDns);
    }
  }
  void startLocalProxy() override { (void)vpn::proxy::local::localProxyStart(); }
  void startProcessing() override { (void)packetBridgeStartProcessing(); }
};

}  // namespace

PacketProcessingStopHost& enginePacketProcessingStopHost() {
  static EnginePacketProcessingStopHost host;
  return host;
}
