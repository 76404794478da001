#include "provider/rpc/rpc_session_parts_impl.h"

#include "common/hvx/hvx_services.h"
#include "net/roam/roam_table.h"
#include "runtime/core/packet_queue.h"
#include "sil/service/sil_service.h"

Status RpcSessionPartsImpl::sessionCoreInit() { return kStatusSuccess; }

void RpcSessionPartsImpl::startServices() {
  socketsStarted_ = succeeded(silServiceStart());
  interfacesStarted_ = succeeded(roamStart());
}

void RpcSessionPartsImpl::runServices() {}
void RpcSessionPartsImpl::stopServices() {}

void RpcSessionPartsImpl::exitServices() {
  if (interfacesStarted_) roamStop();
  interfacesStarted_ = false;
  if (socketsStarted_) silServiceStop();
  socketsStarted_ = false;
}

void RpcSessionPartsImpl::sessionCoreExit() {}

void RpcSessionPartsImpl::deviceDisconnected(ClientDevice*, RequestBlock* indication) {
  pktComplete(indication, kStatusSuccess);
}

void RpcSessionPartsImpl::realtimeReceived(ClientDevice*, RequestBlock* indication) {
  pktComplete(indication, kStatusFail);
}

void RpcSessionPartsImpl::otherIndication(ClientDevice*, RequestBlock* indication) {
  pktComplete(indication, kStatusSuccess);
}

void RpcSessionPartsImpl::fecWork(RequestBlock* request) { pktComplete(request, kStatusFail); }

Status RpcSessionPartsImpl::sendDatagram(RequestBlock* request) { return hvxServices().hvxDispatchRequest(request); }

void RpcSessionPartsImpl::sessionCanSend(bool) {}

bool RpcSessionPartsImpl::sessionCoreReady() { return false; }
void RpcSessionPartsImpl::postConnectionState(bool, uint32_t, bool) {}
void RpcSessionPartsImpl::restartSession() {}
void RpcSessionPartsImpl::forgetPushedPolicies() {}
void RpcSessionPartsImpl::stopPacketProcessing(bool) {}
void RpcSessionPartsImpl::enableFlows() {}
void RpcSessionPartsImpl::storeDeviceIdentifier(const uint8_t*, uint32_t) {}
