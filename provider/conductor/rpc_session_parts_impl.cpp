#include "provider/conductor/rpc_session_parts_impl.h"

#include "common/hvx/hvx_services.h"
#include "net/roam/roam_table.h"
#include "sil/service/sil_service.h"

void RpcSessionPartsImpl::startServices() {
  socketsStarted_ = succeeded(silServiceStart());
  interfacesStarted_ = succeeded(roamStart());
}

void RpcSessionPartsImpl::exitServices() {
  if (interfacesStarted_) roamStop();
  interfacesStarted_ = false;
  if (socketsStarted_) silServiceStop();
  socketsStarted_ = false;
}

Status RpcSessionPartsImpl::sendDatagram(RequestBlock* request) { return hvxDispatchRequest(request); }
