#include "net/packet/fragment_holes.h"

#include "core/heap.h"
#include "core/platform_core.h"

namespace {

constexpr uint32_t kLastPossibleByte = 65535;

FragmentHole* newHole(uint16_t first, uint16_t last) {
  auto* hole = static_cast<FragmentHole*>(heapAlloc(utilityHeap(), sizeof(FragmentHole), 0));
  if (hole == nullptr) return nullptr;
  hole->first = first;
  hole->last = last;
  return hole;
}

}  // namespace

void FragmentHoleTraits::release(FragmentHole* hole) { heapFree(hole); }

Status fragmentHoleListStart(FragmentHoleList& list) {
  FragmentHole* hole = newHole(0, kLastPossibleByte);
  if (hole == nullptr) return kStatusNoMemory;
  list.holes.append(hole);
  list.initialised = 1;
  return kStatusSuccess;
}

Status fragmentUpdateHoles(FragmentHoleList& list, uint32_t first, uint32_t last, bool moreFragments) {
  if (first > last || last > kLastPossibleByte) return kStatusInvalidArg;
  Status result = kStatusNotFound;
  FragmentHole* hole = lockedListPeek(&list.holes, static_cast<FragmentHole*>(nullptr));
  while (hole != nullptr) {
    FragmentHole* next = lockedListPeek(&list.holes, hole);
    const uint32_t hf = hole->first;
    const uint32_t hl = hole->last;
    if (first > hl || last < hf) {
      hole = next;
      continue;
    }
    palDebugPrint("fragment[%u, %u] overlaps hole[%u, %u]\n", first, last, hf, hl);
    const bool tail = moreFragments && last < hl;
    if (first > hf) {
      if (tail) {
        // The fragment lies inside this hole: allocate the tail before the
        // hole shrinks, so a failure leaves the hole as it was.
        FragmentHole* added = newHole(static_cast<uint16_t>(last + 1), static_cast<uint16_t>(hl));
        if (added == nullptr) {
          result = kStatusNoMemory;
          hole = next;
          continue;
        }
        hole->last = static_cast<uint16_t>(first - 1);
        palDebugPrint("change hole[%u, %u] to [%u, %u]\n", hf, hl, hf, first - 1);
        list.holes.insertAfter(hole, added);
        palDebugPrint("add hole[%u, %u]\n", last + 1, hl);
      } else {
        hole->last = static_cast<uint16_t>(first - 1);
        palDebugPrint("change hole[%u, %u] to [%u, %u]\n", hf, hl, hf, first - 1);
      }
    } else if (tail) {
      hole->first = static_cast<uint16_t>(last + 1);
      palDebugPrint("change hole[%u, %u] to [%u, %u]\n", hf, hl, last + 1, hl);
    } else {
      list.holes.remove(hole);
      FragmentHoleTraits::release(hole);
      palDebugPrint("delete hole[%u, %u]\n", hf, hl);
    }
    if (result != kStatusNoMemory) result = kStatusIncomplete;
    hole = next;
  }
  if (list.initialised == 1 && list.holes.count() == 0) return kStatusSuccess;
  return result;
}

void fragmentDumpHoles(FragmentHoleList& list) {
  uint32_t index = 0;
  for (FragmentHole* hole = lockedListPeek(&list.holes, static_cast<FragmentHole*>(nullptr)); hole != nullptr;
       hole = lockedListPeek(&list.holes, hole)) {
    palDebugPrint("hole[%u]: [%u, %u]\n", index++, hole->first, hole->last);
  }
}
