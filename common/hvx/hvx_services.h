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

// Status of a request refused because the tunnel engine has not started.
constexpr Status kStatusHvxNotStarted = makeStatus(0x8003000F);

class HvxServices {
 public:
  virtual ~HvxServices() = default;
  virtual Status hvxFlushQueryCache() = 0;

  // --- the session core's requests, suspend and resume ---
  // The defaults answer as a stopped engine: requests refused (the caller
  // keeps the block), suspend and resume do nothing.
  virtual Status hvxDispatchRequest(RequestBlock* request) {
    (void)request;
    return kStatusHvxNotStarted;
  }
  virtual void hvxSuspendCallback() {}
  virtual void hvxResumeCallback() {}
};

// Installs the tunnel protocol's services (null: none). The caller keeps
// ownership and removes them before destroying them.
void setHvxServices(HvxServices* services);

// Discards the cached path-query results (entries without waiters are freed,
// the others marked stale); 0.
Status hvxFlushQueryCache();

// --- the session core's requests, suspend and resume ---------------------------
// The installed services, or the stopped engine's answers. The session core
// hands its requests (sends 0x2002/0x2003, opens, closes) to the tunnel
// engine with hvxServices().hvxDispatchRequest(request): a negative status
// leaves the request with the caller.
HvxServices& hvxServices();
// Suspends the tunnel connections for system sleep / resumes them on wake.
void hvxSuspendCallback();
void hvxResumeCallback();
