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

struct RequestBlock;

class HvxServices {
 public:
  virtual ~HvxServices() = default;
  virtual Status hvxFlushQueryCache() = 0;

  // --- the tunnel engine's entry points; the defaults answer as a stopped engine ---
  virtual Status hvxDispatchRequest(RequestBlock* request);
  // --- suspend and resume of the connections (system sleep and wake) ---
  virtual void hvxSuspendCallback() {}
  virtual void hvxResumeCallback() {}
};

// Installs the tunnel protocol's services (null: none). The caller keeps
// ownership and removes them before destroying them.
void setHvxServices(HvxServices* services);

// Discards the cached path-query results (entries without waiters are freed,
// the others marked stale); 0.
Status hvxFlushQueryCache();

// --- tunnel engine entry points ---------------------------------------------------
// Admits a request block (any thread). A negative result with the request not
// completed leaves it the caller's, its status word holding the result.
// Stopped: 0x80030002 (engine down), not completed.
Status hvxDispatchRequest(RequestBlock* request);

// --- suspend and resume of the connections ------------------------------------------
// Suspends the tunnel connections for system sleep / resumes them on wake.
// Stopped: nothing.
void hvxSuspendCallback();
void hvxResumeCallback();
