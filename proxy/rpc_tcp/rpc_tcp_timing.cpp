#include "proxy/rpc_tcp/rpc_tcp_timing.h"

namespace vpn::proxy {

RpcTcpTimings& rpcTcpTimings() {
  static RpcTcpTimings timings;
  return timings;
}

uint32_t rpcTcpTimerDelayMs(uint64_t startMs, uint32_t afterMs, uint64_t nowMs) {
  uint64_t due = startMs + afterMs;
  if (due <= nowMs + 1) {
    return 1;
  }
  return static_cast<uint32_t>(due - nowMs);
}

uint32_t rpcTcpCloseLifetimeMs(uint64_t createSentMs, uint64_t nowMs, const RpcTcpTimings& timings) {
  if (createSentMs == 0 || nowMs + 1000 >= createSentMs + timings.createLifetimeMs) {
    return 0;
  }
  return static_cast<uint32_t>(createSentMs + timings.createLifetimeMs + timings.closeGraceMs - nowMs);
}

}  // namespace vpn::proxy
