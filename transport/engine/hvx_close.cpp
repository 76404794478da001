// The session core's close of a connection (request 0x2001 on the engine
// thread): an abort ends it at once; an orderly close moves a connection
// that reached the peer to Closing and keeps the request until the
// connection is released; one that never reached the peer is released at
// once. A second close completes at once.
#include <cstring>

#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_engine_events.h"

namespace krv::hvx {

void hvxCloseConnection(RequestBlock* request) {
  uint32_t words[4] = {};
  if (request->data && request->length >= sizeof words) std::memcpy(words, request->data, sizeof words);
  const uint32_t mode = words[1], reason = words[2];
  const auto status = static_cast<Status>(words[3]);
  HvxConnection* record = hvxLookupConnection(words[0], kHvxLookupHeapRef);
  if (!record) {
    pktComplete(request, kStatusSuccess);
    return;
  }
  rtLockAcquire(&record->sConnectionLock);
  record->pBindingContext = nullptr;  // the session core no longer holds the connection
  const bool again = record->ulFlags & kHvxFlagCloseRequested;
  if (!again) {
    record->ulFlags |= kHvxFlagCloseRequested;
    if (record->ulTerminateReason == 0) record->ulTerminateReason = reason;
  }
  rtLockRelease(&record->sConnectionLock);
  bool kept = false;
  if (!again && !(record->usNCState & kHvxStateReleased)) {
    const uint16_t state = record->usNCState;
    if (mode == kHvxCloseAbort) {
      hvxEndConnection(record, status, reason, 0);
    } else if (state == kHvxStateSyncReceived || state == kHvxStateEstablished || state == 32 || state == 64) {
      __atomic_store_n(&record->usNCState, kHvxStateClosing, __ATOMIC_RELEASE);
      if (request->completion) {
        rtLockAcquire(&record->sConnectionLock);
        record->pPendingCloseRequest = request;
        rtLockRelease(&record->sConnectionLock);
        kept = true;
      }
      hvxScheduleConnection(record, kHvxWorkSend, 0);
    } else if (state <= kHvxStateSyncSent) {
      hvxReleaseConnectionRecord(record, true);
    }
  }
  hvxReleaseConnection(record, kHvxReleaseHeapRef);
  if (!kept) pktComplete(request, kStatusSuccess);
}

}  // namespace krv::hvx
