#include "provider/conductor/rpc_session_parts_impl.h"

#include "policy/policy_services.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <memory>

#include "common/fec/fec_platform.h"
#include "common/fec/rpc_fec.h"
#include "common/hvx/hvx_services.h"
#include "extension/trace/log_printf.h"
#include "net/roam/roam_table.h"
#include "policy/policy_services.h"
#include "provider/conductor/client_conductor.h"
#include "provider/conductor/packet_processing_stop.h"
#include "provider/extension_state/packet_tunnel_provider.h"
#include "provider/extension_state/vpn_extension_info.h"
#include "provider/rpc/rpc_engine_thread.h"
#include "provider/session/client_device.h"
#include "provider/session/connect/session_connect.h"
#include "provider/session/disconnect_reasons.h"
#include "provider/session/session_services.h"
#include "provider/session/state/connection_state.h"
#include "proxy/flow/flow_table.h"
#include "runtime/core/packet_queue.h"
#include "runtime/core/timer.h"
#include "runtime/eventlog/event_record.h"
#include "sil/service/sil_service.h"

void RpcSessionPartsImpl::startServices() {
  installDeviceConnectHooks();
  socketsStarted_ = succeeded(silServiceStart());
  interfacesStarted_ = succeeded(roamStart());
  realtimeStarted_ = succeeded(rpcFecInit());
}

void RpcSessionPartsImpl::exitServices() {
  if (realtimeStarted_) rpcFecShutdown();
  realtimeStarted_ = false;
  if (interfacesStarted_) roamStop();
  interfacesStarted_ = false;
  if (socketsStarted_) silServiceStop();
  socketsStarted_ = false;
}

// The policy engine's datagram relay sends the request; without one it goes unchanged.
Status RpcSessionPartsImpl::sendDatagram(RequestBlock* request) {
  const Status relayed = rpcDatagramSend(request);
  return relayed == kStatusNotInitialized ? hvxDispatchRequest(request) : relayed;
}

void RpcSessionPartsImpl::realtimeReceived(ClientDevice*, RequestBlock* indication) { rpcFecReceive(indication); }

void RpcSessionPartsImpl::fecWork(RequestBlock* request) {
  if (request->requestCode == kFecWorkCoalesce) {
    rpcFecCoalesceTimeout(request);
  } else {
    rpcFecReceiveTimeout(request);
  }
}

// --- device records: connect, disconnect and the connection state ---------------------

namespace {

// The reconnect timer fires on "tmr" and hands the work to the engine thread.
void reconnectOnEngine(uint64_t device, uint64_t, uint32_t) {
  auto* d = reinterpret_cast<ClientDevice*>(static_cast<uintptr_t>(device));
  if (d == clientCurrentDevice()) sessionReconnectTimerFired(d);  // a device that is gone is not touched
}

uint32_t reconnectTimerExpired(void* context, void*, uint64_t) {
  rpcPostCall(reconnectOnEngine, reinterpret_cast<uintptr_t>(context), 0, 0);
  return 0;
}

void armReconnect(ClientDevice* device, uint64_t delayMs) {
  if (delayMs == 0) {
    tmrCancel(&device->reconnectTimer, reconnectTimerExpired, device);
    return;
  }
  const uint32_t delay = static_cast<uint32_t>(std::min<uint64_t>(delayMs, UINT32_MAX));
  tmrSchedule(&device->reconnectTimer, reconnectTimerExpired, device, nullptr, delay, kTimerReschedule);
}

void tellProvider(uint32_t reason) {
  krv::logPrintf(173, kEvtLevelInfo, "Disconnected in extension for reason %u", reason);
  if (std::shared_ptr<PacketTunnelProvider> p = VpnExtensionInfo::getProvider()) p->setDisconnected(reason);
}

struct ConnectionStateWork {
  bool on;
  uint32_t reason;
  std::promise<void>* done;  // null: nobody waits
};

void connectionStateWork(uint64_t work, uint64_t, uint32_t) {
  auto* w = reinterpret_cast<ConnectionStateWork*>(static_cast<uintptr_t>(work));
  sessionApplyConnectionState(w->on, 0, w->reason);
  if (w->done) w->done->set_value();
  delete w;
}

}  // namespace

void RpcSessionPartsImpl::sessionCoreExit() {
  if (ClientDevice* device = clientCurrentDevice()) armReconnect(device, 0);
  setSessionCoreReady(false);
}

void RpcSessionPartsImpl::deviceDisconnected(ClientDevice* device, RequestBlock* indication) {
  uint32_t reason = 0;
  if (indication && indication->data && indication->length >= sizeof(HvxIndicationHead)) {
    HvxIndicationHead head;
    std::memcpy(&head, indication->data, sizeof head);
    reason = head.reason;
  }
  pktComplete(indication, kStatusSuccess);
  if (device) sessionDisconnect(device, reason, false, true);
}

bool RpcSessionPartsImpl::sessionCoreReady() { return isSessionCoreReady(); }

void RpcSessionPartsImpl::postConnectionState(bool on, uint32_t reason, bool wait) {
  std::promise<void> done;
  auto* work = new ConnectionStateWork{on, reason, wait ? &done : nullptr};
  if (rpcIsCurrentThread()) {
    work->done = nullptr;
    connectionStateWork(reinterpret_cast<uintptr_t>(work), 0, 0);
    return;
  }
  if (rpcPostCall(connectionStateWork, reinterpret_cast<uintptr_t>(work), 0, 0) != kStatusSuccess) {
    delete work;  // no engine thread: nothing changes
    return;
  }
  if (wait) done.get_future().wait();
}

void RpcSessionPartsImpl::stopPacketProcessing(bool waitForAdapter) {
  stopPacketProcessingWith(enginePacketProcessingStopHost(), waitForAdapter);
}

void RpcSessionPartsImpl::enableFlows() {
  if (std::shared_ptr<vpn::proxy::FlowTable> table = vpn::proxy::flowTable()) {
    table->enableAdmission(vpn::proxy::kAdmissionTcpAndDns);
  }
}

void installDeviceConnectHooks() {
  SessionConnectHooks hooks;
  hooks.clientStopping = [] { return isClientStopping(); };
  hooks.providerDisconnected = tellProvider;
  hooks.reconnectTimer = armReconnect;
  setSessionConnectHooks(std::move(hooks));
}
