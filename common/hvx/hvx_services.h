// What the roam interface table uses of the tunnel protocol: the per-interface
// HVX states its link selection reports (HvxStateOverrideList), and the
// discard of its cached path-query results after the interfaces changed.
//
// The tunnel protocol provides the discard by installing its HvxServices.
// While none is installed there is no cache and the discard does nothing.
// Tests install the one shared double (tests/support/fake_tunnel_protocol.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/status.h"

// HVX state of an interface as the link selection sees it.
constexpr uint32_t kHvxStateUnknown = 0;
constexpr uint32_t kHvxStateNoLivePath = 2;
constexpr uint32_t kHvxStateLivePath = 3;

struct HvxStateOverride {
  uint32_t ifIndex;
  uint32_t state;
};

// A count followed by that many (interface index, HVX state) pairs; built by
// the link selection after it chose its best live interface.
struct HvxStateOverrideList {
  uint32_t count;
  HvxStateOverride pairs[];
};
static_assert(offsetof(HvxStateOverrideList, pairs) == 4);

constexpr uint64_t hvxStateOverrideListSize(uint64_t count) { return 4 + count * sizeof(HvxStateOverride); }

class HvxServices {
 public:
  virtual ~HvxServices() = default;
  virtual Status hvxFlushQueryCache() = 0;
  // The policy's type-of-service marker (0xFFFFFFFF: none); nothing by default.
  virtual void hvxSetPolicyMarker(uint32_t marker) { (void)marker; }
};

// Installs the tunnel protocol's services (null: none). The caller keeps
// ownership and removes them before destroying them.
void setHvxServices(HvxServices* services);

// Discards the cached path-query results (entries without waiters are freed,
// the others marked stale); 0.
Status hvxFlushQueryCache();

// The type-of-service marker the policies set for the tunnel's packets
// (0xFFFFFFFF: none). Nothing while no tunnel protocol runs.
void hvxSetPolicyMarker(uint32_t marker);
