// The binding's requests on the engine thread: its block parameters and
// protection word (0x2010), its texts (0x2011) and its security state
// (0x2012). Each is applied only when it names the connection's current
// security context; one from the previous context is ignored.
#include <cstring>

#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_roaming.h"
#include "transport/engine/hvx_frame_path.h"
#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_engine_events.h"
#include "services/hvx/hvx_services.h"
#include "core/heap.h"

namespace krv::hvx {

namespace {

constexpr const char* kHvxBindingUnit = "hvxbind";

constexpr uint32_t kBindingStateRedirects = 0x1;
constexpr uint32_t kBindingStateSecured = 0x2;
constexpr uint32_t kBindingStateSecuredFull = 0x4;
constexpr uint32_t kFlagSecured = 0x200000;
constexpr uint32_t kFlagSecuredFull = 0x10000000;

// The common frame of the three handlers: the connection named by the
// request's first word, when the request's context (second word) is its
// current one; null otherwise (the request is then completed here).
// A connection returned holds an outside and a heap reference.
HvxConnection* bindingTarget(RequestBlock* request, uint32_t minimumLength) {
  if (!request->data || request->length < minimumLength) {
    HVX_TRACE(kHvxBindingUnit);
    pktComplete(request, kStatusHvxBadRequest);
    return nullptr;
  }
  uint32_t words[2];
  std::memcpy(words, request->data, sizeof words);
  HvxConnection* record = hvxLookupConnection(words[0], kHvxLookupOutsideRef | kHvxLookupHeapRef);
  if (!record) {
    pktComplete(request, kStatusHvxBadRequest);
    return nullptr;
  }
  bool apply = false;
  if (!(__atomic_load_n(&record->usNCState, __ATOMIC_ACQUIRE) & kHvxStateReleased)) {
    if (words[1] == record->hSecurityContext) {
      apply = true;
    } else if (words[1] != record->hPreviousSecurityContext) {
      HVX_TRACE(kHvxBindingUnit);
    }
  }
  if (apply) return record;
  hvxReleaseConnection(record, kHvxReleaseOutsideRef | kHvxReleaseHeapRef);
  pktComplete(request, kStatusSuccess);
  return nullptr;
}

void finishBindingRequest(RequestBlock* request, HvxConnection* record) {
  hvxReleaseConnection(record, kHvxReleaseOutsideRef | kHvxReleaseHeapRef);
  pktComplete(request, kStatusSuccess);
}

// A fresh utility-heap copy of the text of `units` UTF-16 units and a NUL.
char16_t* copyBindingText(const char16_t* text, uint64_t units) {
  auto* copy = static_cast<char16_t*>(heapAlloc(utilityHeap(), (units + 1) * sizeof(char16_t), 0));
  if (!copy) return nullptr;
  std::memcpy(copy, text, units * sizeof(char16_t));
  copy[units] = 0;
  return copy;
}

}  // namespace

void hvxApplyBindingParameters(RequestBlock* request) {
  HvxConnection* record = bindingTarget(request, sizeof(HvxBindingParametersData));
  if (!record) return;
  HvxBindingParametersData d;
  std::memcpy(&d, request->data, sizeof d);
  rtLockAcquire(&record->sConnectionLock);
  record->dpLevel = d.dpLevel;
  record->dpClass = d.dpClass;
  record->ulSecurityMessageLength = d.protectionWord;
  static_assert(sizeof(record->secBlockParams) == sizeof(d.blockParams));
  std::memcpy(&record->secBlockParams, d.blockParams, sizeof d.blockParams);
  record->ulSecurityFlags = d.securityFlags;
  rtLockRelease(&record->sConnectionLock);
  if (record->usNCState == 16) hvxUpdateMessageSizes(record, false);  // the protection's overhead changed
  hvxScheduleConnection(record, kHvxWorkSend, 0);
  finishBindingRequest(request, record);
}

void hvxApplyBindingState(RequestBlock* request) {
  HvxConnection* record = bindingTarget(request, sizeof(HvxBindingStateData));
  if (!record) return;
  HvxBindingStateData d;
  std::memcpy(&d, request->data, sizeof d);
  rtLockAcquire(&record->sConnectionLock);
  if (d.flags == 0) {
    record->ulFlags &= ~(kFlagSecured | kFlagSecuredFull);
    record->ulFlags2 &= ~kHvxFlag2FromBinding;
  } else {
    if (d.flags & kBindingStateRedirects) record->ulFlags2 |= kHvxFlag2FromBinding;
    if (d.flags & kBindingStateSecured) {
      record->ulFlags |= kFlagSecured;
      if (d.flags & kBindingStateSecuredFull)
        record->ulFlags |= kFlagSecuredFull;
      else
        record->ulFlags &= ~kFlagSecuredFull;
    } else {
      record->ulFlags &= ~kFlagSecuredFull;
    }
  }
  const bool indicate = (record->ulFlags & kHvxFlagSecurityChanged) && (record->ulFlags & kFlagSecuredFull);
  rtLockRelease(&record->sConnectionLock);
  if (indicate) hvxRequestConnectIndication(record);
  hvxScheduleConnection(record, kHvxWorkSend, 0);
  finishBindingRequest(request, record);
}

void hvxApplyText(RequestBlock* request) {
  HvxConnection* record = bindingTarget(request, sizeof(HvxBindingTextData));
  if (!record) return;
  HvxBindingTextData d;
  std::memcpy(&d, request->data, sizeof d);
  // The text is read from the bytes behind the record, bounded by the
  // request's length, never through the pointer it carries.
  char16_t* copy = nullptr;
  if (d.text) {
    const uint64_t room = (request->length - sizeof(HvxBindingTextData)) / sizeof(char16_t);
    const auto* text = reinterpret_cast<const char16_t*>(request->data + sizeof(HvxBindingTextData));
    uint64_t units = 0;
    while (units < room && text[units] != 0) ++units;
    copy = copyBindingText(text, units);
    if (!copy) HVX_TRACE(kHvxBindingUnit);
  }
  rtLockAcquire(&record->sConnectionLock);
  char16_t** slot = &record->pEntityText;
  if (d.kind == 12345) {
    slot = &record->pEntityText12345;
    record->ulEntityText12345Kind = d.kind;
  } else if (d.kind == 12346) {
    slot = &record->pEntityText12346;
  } else {
    record->ulEntityTextKind = d.kind;
  }
  char16_t* old = *slot;
  *slot = copy;
  rtLockRelease(&record->sConnectionLock);
  if (old) heapFree(old);
  finishBindingRequest(request, record);
}

}  // namespace krv::hvx
