// The RPC TCP flow's times: when a connecting flow asks the server for the
// status of its create request, when it stops waiting for the answer, and the
// lifetimes its requests carry. Times are monotonic milliseconds of the
// process clock, so tests move them with a virtual clock.
#pragma once

#include <cstdint>

namespace vpn::proxy {

struct RpcTcpTimings {
  uint32_t statusRequestAfterMs = 30000;  // after the flow's start
  uint32_t statusTimeoutAfterMs = 50000;  // after the flow's start
  uint32_t createLifetimeMs = 300000;     // lifetime of a create request
  uint32_t statusLifetimeMs = 50005;      // lifetime of a status request
  uint32_t closeGraceMs = 200;            // a close request outlives the create request by this
};

// The process-wide values (tests may change them before flows start).
RpcTcpTimings& rpcTcpTimings();

// Delay of a timer due `afterMs` after `startMs`: what is left of it at
// `nowMs`, at least 1 ms (a timer of 0 ms cannot be armed).
uint32_t rpcTcpTimerDelayMs(uint64_t startMs, uint32_t afterMs, uint64_t nowMs);

// Lifetime of a close request sent at `nowMs`: while the flow's create
// request sent at `createSentMs` (0: none outstanding) still has more than a
// second to live, one that ends closeGraceMs after it; otherwise 0.
uint32_t rpcTcpCloseLifetimeMs(uint64_t createSentMs, uint64_t nowMs, const RpcTcpTimings& timings);

}  // namespace vpn::proxy
