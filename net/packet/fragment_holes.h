// Hole bookkeeping of IP fragment reassembly (RFC 815).
//
// The fragment table of the flow code keeps one FragmentHoleList per datagram
// being reassembled and asks, fragment by fragment, which byte ranges of the
// datagram's IP payload are still missing. The list starts with one hole
// covering every possible byte [0, 65535]; each fragment removes, shrinks or
// splits the holes it overlaps, and the datagram is complete when no hole is
// left. The fragment store, time-outs and delivery belong to the flow code.
// Owned by the packet code of the network subsystem.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "base/ip/klist.h"

// One missing range [first, last] (inclusive byte offsets), from the utility heap.
struct FragmentHole {
  KListLink m_link;
  uint16_t first;
  uint16_t last;
};

struct FragmentHoleTraits {
  static void release(FragmentHole* hole);
};

struct FragmentHoleList {
  uint32_t initialised = 0;  // 1 once the first hole is in place
  KList<FragmentHole, KListDefaultTypeTraits, FragmentHoleTraits> holes;  // freed with the list
};

// Puts the single hole [0, 65535] in an empty list and sets `initialised`;
// kStatusNoMemory when the hole cannot be allocated (the list stays empty and
// uninitialised).
Status fragmentHoleListStart(FragmentHoleList& list);

// Updates the holes for a fragment carrying payload bytes [first, last].
//   0                   the datagram is complete (initialised, no hole left)
//   kStatusIncomplete   the fragment filled at least part of a hole; holes remain
//   kStatusNotFound     the fragment overlaps no hole (duplicate or beyond the end)
//   kStatusNoMemory     a hole the fragment splits could not get its tail; that
//                       hole is left as it was (a split fragment overlaps no other hole)
//   kStatusInvalidArg   first > last or last > 65535: nothing changes
// The caller keeps the fragment on 0 and kStatusIncomplete and drops it otherwise.
Status fragmentUpdateHoles(FragmentHoleList& list, uint32_t first, uint32_t last, bool moreFragments);

// One debug line per hole, "hole[i]: [first, last]".
void fragmentDumpHoles(FragmentHoleList& list);
