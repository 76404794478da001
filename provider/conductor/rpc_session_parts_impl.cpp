#include "provider/conductor/rpc_session_parts_impl.h"

#include "common/fec/fec_platform.h"
#include "common/fec/rpc_fec.h"
#include "common/hvx/hvx_services.h"
#include "net/roam/roam_table.h"
#include "sil/service/sil_service.h"

void RpcSessionPartsImpl::startServices() {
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

Status RpcSessionPartsImpl::sendDatagram(RequestBlock* request) { return hvxDispatchRequest(request); }

void RpcSessionPartsImpl::realtimeReceived(ClientDevice*, RequestBlock* indication) { rpcFecReceive(indication); }

void RpcSessionPartsImpl::fecWork(RequestBlock* request) {
  if (request->requestCode == kFecWorkCoalesce) {
    rpcFecCoalesceTimeout(request);
  } else {
    rpcFecReceiveTimeout(request);
  }
}
