// Heap copies of the engine's tables through their size protocol: a copy
// call with no buffer reports the size it needs (kStatusMoreData), the caller
// allocates that much from the utility heap and asks again, as long as the
// table keeps growing between the calls. Used by the readers of the adapter,
// route and roam tables. Owned by the network-interface code.
#pragma once

#include <cstdint>

#include "core/heap.h"
#include "core/status.h"

// `copy(buffer, size, &needed)` is a table's copy call. On success *out is a
// utility-heap block (freed with heapFree) holding the table; kStatusNoMemory
// when a buffer cannot be allocated; the copy's failure as it is (kStatusFail
// for a copy that succeeds without reporting a size first).
template <typename Copy>
Status copyTableToHeap(Copy copy, void** out) {
  *out = nullptr;
  uint32_t needed = 0;
  Status s = copy(nullptr, 0, &needed);
  while (s == kStatusMoreData) {
    void* block = heapAlloc(utilityHeap(), needed, 0);
    if (!block) return kStatusNoMemory;
    const uint32_t size = needed;
    s = copy(block, size, &needed);
    if (succeeded(s)) {
      *out = block;
      return s;
    }
    heapFree(block);
  }
  return failed(s) ? s : kStatusFail;
}
