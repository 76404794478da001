#include "session/rpc/rpc_session_parts.h"

#include "core/packet_queue.h"

Status RpcIdleSessionParts::sessionCoreInit() { return kStatusSuccess; }
void RpcIdleSessionParts::startServices() {}
void RpcIdleSessionParts::runServices() {}
void RpcIdleSessionParts::stopServices() {}
void RpcIdleSessionParts::exitServices() {}
void RpcIdleSessionParts::sessionCoreExit() {}
void RpcIdleSessionParts::deviceDisconnected(ClientDevice*, RequestBlock* indication) {
  pktComplete(indication, kStatusSuccess);
}
void RpcIdleSessionParts::realtimeReceived(ClientDevice*, RequestBlock* indication) {
  pktComplete(indication, kStatusFail);
}
void RpcIdleSessionParts::otherIndication(ClientDevice*, RequestBlock* indication) {
  pktComplete(indication, kStatusSuccess);
}
void RpcIdleSessionParts::fecWork(RequestBlock* request) { pktComplete(request, kStatusFail); }
void RpcIdleSessionParts::sessionCanSend(bool) {}
bool RpcIdleSessionParts::sessionCoreReady() { return false; }
void RpcIdleSessionParts::postConnectionState(bool, uint32_t, bool) {}
void RpcIdleSessionParts::restartSession() {}
void RpcIdleSessionParts::forgetPushedPolicies() {}
void RpcIdleSessionParts::stopPacketProcessing(bool) {}
void RpcIdleSessionParts::enableFlows() {}
void RpcIdleSessionParts::storeDeviceIdentifier(const uint8_t*, uint32_t) {}
void RpcIdleSessionParts::scheduleDeviceInfoReport(uint32_t) {}
Status RpcIdleSessionParts::sendDeviceInfoNow() { return kStatusFail; }
bool RpcIdleSessionParts::ownsDevice(ClientDevice*) { return false; }
uint32_t RpcIdleSessionParts::connectDiagnostic() { return 0; }
void RpcIdleSessionParts::showBalloonText(const char16_t*) {}
