// Per-connection work of the session core's requests that need no open
// path: the connection's NAT64 table (0x2014 set, 0x2015 clear) and the
// send-blocked indication of a full send queue.
#include <atomic>
#include <cstring>

#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_engine_events.h"
#include "transport/frame/hvx_control_block.h"
#include "core/heap.h"
#include "eventlog/typed_event.h"

namespace krv::hvx {

namespace {

constexpr const char* kHvxNat64Unit = "hvxnat64";

HvxNat64Table* nat64TableOf(HvxConnection* record) {
  static_assert(sizeof(HvxNat64Table) <= sizeof(record->sInterfaceInfo));
  return reinterpret_cast<HvxNat64Table*>(record->sInterfaceInfo);
}

}  // namespace

void hvxApplyNat64Set(RequestBlock* request) {
  HvxNat64Parameters p{};
  if (!request->data || request->length < sizeof p) {
    HVX_TRACE(kHvxNat64Unit);
    pktComplete(request, kStatusHvxBadRequest);
    return;
  }
  std::memcpy(&p, request->data, sizeof p);
  HvxConnection* record = hvxLookupConnection(p.handle, kHvxLookupHeapRef);
  if (!record) {
    pktComplete(request, kStatusHvxBadRequest);
    return;
  }
  const SilAddress local = silSockAddressWithoutPort(&p.localAddress);
  const SilAddress prefix = silSockAddressWithoutPort(&p.prefixAddress);
  SilSockAddress localShown{}, prefixShown{};
  std::memcpy(&localShown, &local, sizeof local);
  std::memcpy(&prefixShown, &prefix, sizeof prefix);
  krv::evt::report(EV_HVX_NAT64_STATE_UPDATED, kEvtLevelDebug, &localShown, &prefixShown,
                   static_cast<uint32_t>(p.prefixLength));
  Status result = kStatusSuccess;
  rtLockAcquire(&record->sConnectionLock);
  HvxNat64Table* table = nat64TableOf(record);
  const uint32_t count = table->count < kHvxNat64Entries ? table->count : kHvxNat64Entries;
  HvxNat64Entry* slot = nullptr;
  for (uint32_t i = 0; i < count && !slot; ++i)
    if (sockAddressIpEqual(&table->entries[i].localAddress, &local)) slot = &table->entries[i];
  if (!slot) {
    if (count >= kHvxNat64Entries) {
      result = kStatusNoMemory;
    } else {
      slot = &table->entries[count];
      slot->localAddress = local;
      table->count = count + 1;
    }
  }
  if (slot) {
    slot->prefixAddress = prefix;
    slot->prefixLength = p.prefixLength;
  }
  rtLockRelease(&record->sConnectionLock);
  hvxReleaseConnection(record, kHvxReleaseHeapRef);
  pktComplete(request, result);
}

void hvxApplyNat64Clear(RequestBlock* request) {
  uint32_t handle = 0;
  if (!request->data || request->length < 12) {
    HVX_TRACE(kHvxNat64Unit);
    pktComplete(request, kStatusHvxBadRequest);
    return;
  }
  std::memcpy(&handle, request->data + 8, 4);
  HvxConnection* record = hvxLookupConnection(handle, kHvxLookupHeapRef);
  if (!record) {
    pktComplete(request, kStatusHvxBadRequest);
    return;
  }
  krv::evt::report(EV_HVX_NAT64_STATE_CLEARED, kEvtLevelDebug, handle);
  rtLockAcquire(&record->sConnectionLock);
  std::memset(nat64TableOf(record), 0, sizeof(HvxNat64Table));
  rtLockRelease(&record->sConnectionLock);
  hvxReleaseConnection(record, kHvxReleaseHeapRef);
  pktComplete(request, kStatusSuccess);
}

const HvxNat64Table& hvxNat64Table(const HvxConnection* record) {
  return *reinterpret_cast<const HvxNat64Table*>(record->sInterfaceInfo);
}

Status hvxIndicateSendBlocked(HvxConnection* record) {
  if (!record || record->ulSignature != kHvxSignature) return kStatusSuccess;
  rtLockAcquire(&record->sConnectionLock);
  const bool post = __atomic_load_n(&record->usNCState, __ATOMIC_ACQUIRE) < kHvxStateTerminated &&
                    !(record->ulFlags & kHvxFlagSendBlocked);
  if (post) record->ulFlags |= kHvxFlagSendBlocked;
  rtLockRelease(&record->sConnectionLock);
  if (!post) return kStatusSuccess;
  krv::evt::report(EV_HVX_SEND_QUEUE_RESOURCES_UNAVAILABLE, kEvtLevelDebug, record->ulNCSourceAddress);
  struct {
    uint64_t context;
    uint32_t handle;
    uint32_t pad;
  } payload{reinterpret_cast<uint64_t>(record->pBindingContext), record->ulNCSourceAddress, 0};
  // A refusal is counted and the block freed by hvxPostIndication.
  if (hvxPostIndication(HVX_IND_SEND_BLOCKED, record, 0, kStatusSuccess, &payload, 12) < 0) HVX_TRACE(kHvxNat64Unit);
  return kStatusSuccess;
}

}  // namespace krv::hvx

namespace krv::hvx {

namespace {

// The 0x2113 block: the handle, then the 4-byte item its data names.
struct ControlValueRequest {
  RequestBlock head;
  uint32_t handle;
  uint16_t item[2];
};

std::atomic<bool> g_linkSpeedReported{false};

}  // namespace

Status hvxQueueControlValue(uint32_t handle, uint16_t type, uint16_t value) {
  auto* r = static_cast<ControlValueRequest*>(heapAlloc(fastHeap(), sizeof(ControlValueRequest), 0));
  if (!r) return kStatusHvxQueueFull;
  std::memset(r, 0, sizeof *r);
  r->head.requestCode = kHvxWorkControlRecord;
  r->handle = handle;
  r->item[0] = type;
  r->item[1] = value;
  r->head.data = reinterpret_cast<uint8_t*>(r->item);
  r->head.length = sizeof r->item;
  if (hvxQueueRequest(&r->head, hvxWorkQueue(), false) < 0) {
    heapFree(r);
    return kStatusHvxQueueFull;
  }
  hvxKick(hvxWorkQueue());
  return kStatusSuccess;
}

void hvxSetLinkSpeed(HvxConnection* record, bool fast, bool notifyPeer) {
  rtLockAcquire(&record->sConnectionLock);
  const bool wasFast = !(record->ulFlags2 & kHvxFlag2LinkSlow);
  const bool changed = wasFast != fast;
  if (changed) {
    if (fast) {
      record->ulFlags2 &= ~kHvxFlag2LinkSlow;
    } else {
      record->ulFlags2 |= kHvxFlag2LinkSlow;
      if ((record->usOptions & 0x300) == 0x300 && record->ulAutoCompressionEnabled)
        record->ulFlags2 |= kHvxFlag2CompressionRecheck;
    }
  }
  rtLockRelease(&record->sConnectionLock);
  const uint32_t handle = record->ulNCSourceAddress;
  if (!changed) {
    const bool first = !g_linkSpeedReported.exchange(true);
    krv::evt::report(EV_HVX_SET_LINK_SPEED, first ? kEvtLevelInfo : kEvtLevelDebug, handle, uint32_t{fast},
                     uint32_t{notifyPeer}, 0u);
    return;
  }
  krv::evt::report(EV_HVX_SET_LINK_SPEED, kEvtLevelInfo, handle, uint32_t{fast}, uint32_t{notifyPeer}, 1u);
  if (notifyPeer && hvxQueueControlValue(handle, fast ? kHvxControlLinkFast : kHvxControlLinkSlow, 0) < 0)
    HVX_TRACE(kHvxNat64Unit);
}

Status hvxSendControlValue(uint32_t handle, uint16_t value) {
  HvxConnection* record = hvxLookupConnection(handle, kHvxLookupOutsideRef | kHvxLookupHeapRef);
  if (!record) return kStatusHvxBadRequest;
  const Status s = hvxQueueControlValue(handle, kHvxControlItemValue, value);
  hvxReleaseConnection(record, kHvxReleaseOutsideRef | kHvxReleaseHeapRef);
  return s;
}

}  // namespace krv::hvx
