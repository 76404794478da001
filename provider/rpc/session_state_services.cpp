// The session core's services of connection state and notifications, over
// the connection-state unit and the current device.
#include "provider/rpc/rpc_engine_thread.h"
#include "provider/rpc/session_core_services_impl.h"
#include "provider/session/connect/session_connect.h"
#include "provider/session/connect/session_connect_events.h"
#include "runtime/eventlog/event_record.h"
#include "provider/session/client_device.h"
#include "provider/session/state/connection_state.h"

Status SessionCoreServicesImpl::clientNotify(uint32_t code, uint32_t length, const void* data) {
  return clientNotifyFor(clientCurrentDevice(), code, length, data);
}

void SessionCoreServicesImpl::clientNotifyCode(uint32_t code, uint32_t value) {
  (void)clientNotifyFor(clientCurrentDevice(), code, sizeof value, &value);
}

void SessionCoreServicesImpl::sessionRecomputeState() { sessionRecomputeStateOf(clientCurrentDevice()); }

uint32_t SessionCoreServicesImpl::clientGetConnectionState() { return clientConnectionStateOf(clientCurrentDevice()); }

bool SessionCoreServicesImpl::isBypassActive() { return isBypassActiveNow(); }
bool SessionCoreServicesImpl::isBypassTraffic() { return isAnyBypassTraffic(); }
bool SessionCoreServicesImpl::isPolicyBypassOverridden() { return isPolicyBypassOverriddenNow(); }
uint32_t SessionCoreServicesImpl::clientSetPolicyBypass(uint32_t value) { return setPolicyBypass(value); }

uint32_t SessionCoreServicesImpl::clientAwaitedInventorySequence() {
  const ClientDevice* device = clientCurrentDevice();
  return device ? device->inventoryGate : 0;
}

void SessionCoreServicesImpl::clientClearAwaitedInventorySequence() {
  if (ClientDevice* device = clientCurrentDevice()) device->inventoryGate = 0;
}

namespace {

void connectionCheckOnEngine(uint64_t handle, uint64_t, uint32_t) {
  ClientDevice* device = sessionCoreServicesImpl().clientCurrentDevice();
  if (device && device->connectionHandle == static_cast<uint32_t>(handle)) sessionConnectionCheck(device);
}

void connectionStateOnEngine(uint64_t on, uint64_t bypass, uint32_t reason) {
  sessionApplyConnectionState(on != 0, static_cast<uint32_t>(bypass), reason);
}

}  // namespace

void SessionCoreServicesImpl::clientPostConnectionState(bool connected, bool bypass, uint32_t reason) {
  if (rpcIsCurrentThread()) {
    sessionApplyConnectionState(connected, bypass ? 1 : 0, reason);
    return;
  }
  if (rpcPostCall(connectionStateOnEngine, connected ? 1 : 0, bypass ? 1 : 0, reason) != kStatusSuccess) {
    krv::evt::report(krv::sessionconnectev::EV_ZAN_CONNECTION_STATE_NOT_POSTED, kEvtLevelError,
                     uint32_t{connected}, uint32_t{bypass}, reason);
  }
}

void SessionCoreServicesImpl::clientPostConnectionCheck(uint32_t connectionHandle) {
  if (rpcIsCurrentThread()) {
    connectionCheckOnEngine(connectionHandle, 0, 0);
    return;
  }
  (void)rpcPostCall(connectionCheckOnEngine, connectionHandle, 0, 0);
}
