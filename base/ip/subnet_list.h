// Policy subnet lists and the process-wide subnet list.
//
// The policy engine publishes the subnets it sends through the tunnel or
// keeps out of it as a PolicySubnetList; the virtual adapter clears the
// process-wide list and takes snapshots of it into lists of its own. Entries
// may be numbered in the order they were added (sequence numbers start at 1
// and start again after a clear). A list may refuse an entry whose prefix lies
// inside one it already holds. Every operation on the process-wide list holds
// one global lock for its whole duration, so a snapshot never sees half of a
// replace. Owned by the runtime foundation.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "base/ip/address.h"
#include "base/ip/klist.h"

struct PolicySubnet {
  KListLink m_link;
  tagSIL_NETADDRESS_GENERIC m_address;  // the prefix
  uint32_t m_kind;                      // chosen by the list's owner; only zero / non-zero matters here
  uint16_t m_sequence;                  // 0 when the entry was not numbered
};

class PolicySubnetList : public KList<PolicySubnet> {
 public:
  PolicySubnetList() = default;
  virtual ~PolicySubnetList();

  uint16_t m_nextSequence = 1;  // wraps after 65535
};

// Empty link, the kind, sequence 0 and the IPv4 / IPv6 address of `address`
// with the prefix length stored unchanged (port, scope and flow dropped).
void policySubnetInit(PolicySubnet* entry, const SilSockAddress* address, uint8_t prefixLength, uint32_t kind);

// Creates an entry and inserts it; the entry is deleted again when refused.
Status subnetListAdd(PolicySubnetList* list, const SilSockAddress* address, uint8_t prefixLength, uint32_t kind,
                     bool refuseInside, bool numbered);
// Appends `entry` at the tail. kStatusInvalidArg for a null entry;
// kStatusAlreadyExists when refuseInside is set and the entry's prefix lies
// inside the prefix of an entry already in the list (the caller keeps it).
Status subnetListInsert(PolicySubnetList* list, PolicySubnet* entry, bool refuseInside, bool numbered);
// Removes and deletes every entry; the next sequence number becomes 1.
void subnetListClear(PolicySubnetList* list);
// Appends to `out` (numbered, not refusing) a copy of every entry of `source`
// of the other kind (zero / non-zero) with a lower sequence number than
// `entry` whose prefix lies inside entry's prefix.
Status subnetListCollectInside(const PolicySubnet* entry, PolicySubnetList* source, PolicySubnetList* out);

// The process-wide list, each under the global lock.
void globalSubnetListClear();
Status globalSubnetListAdd(const SilSockAddress* address, uint8_t prefixLength, uint32_t kind, bool refuseInside,
                           bool numbered);
// Appends a copy of every entry of the process-wide list to `out` (not
// cleared first) and copies its next sequence number.
Status subnetListSnapshot(PolicySubnetList* out);
// Replaces the process-wide list's content with copies of `source`'s entries
// and its next sequence number.
Status globalSubnetListReplace(PolicySubnetList* source);

// The process-wide local-subnet pass-through flag of the policy (true: pass
// the local subnets around the tunnel). The policy's trigger pass sets it
// from the active local-networking (lclprint) rule; the virtual adapter
// clears it when its component is configured and reads it when it computes
// its include routes. Atomic: any thread.
bool policyLocalSubnetPassthrough();
void policySetLocalSubnetPassthrough(bool on);
