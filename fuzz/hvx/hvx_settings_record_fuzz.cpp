// Settings records of arbitrary bytes applied to a connection and to a
// defaults record: the first input byte picks the form (from the peer or as
// read back from the store) and whether the record is for one connection.
// Every entry must be checked against the bytes that exist.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_settings.h"
#include "core/heap.h"

using namespace krv::hvx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast) >= 0;
  if (!ready || size < 1 || size > 0x20000) return 0;
  const uint8_t pick = data[0];
  std::vector<uint8_t> record(data + 1, data + size);  // exact size: reads past it are caught
  const std::vector<uint8_t> before = record;

  HvxDefaults defaults = hvxInitialDefaults();
  auto* c = static_cast<HvxConnection*>(heapAlloc(utilityHeap(), sizeof(HvxConnection), 0));
  auto* als = static_cast<HvxAls*>(heapAlloc(utilityHeap(), sizeof(HvxAls), 0));
  if (!c || !als) abort();
  als->refCount = 1;
  c->pLinkSelection = als;
  hvxInitConnection(c, 0x1234, nullptr, defaults);
  c->usNCState = (pick & 4) ? kHvxStateEstablished : kHvxStateIdle;
  c->ulPeerBinaryHvxVersion = (pick & 8) ? 0x20006 : 0x20005;

  hvxApplySettings((pick & 2) ? nullptr : c, &defaults, record.data(), static_cast<uint32_t>(record.size()), false,
                   (pick & 1) != 0, (pick & 16) != 0);
  if (record != before) abort();  // the caller's record stays as it was
  if (c->usWindowMultiplier == 0) abort();
  if (c->pAddressList && c->pAddressList->count == 0) abort();

  for (PacketQueue& q : c->queues) pktQueueDeinit(&q);
  if (c->pAddressList) heapFree(c->pAddressList);
  heapFree(als);
  heapFree(c);
  return 0;
}
