// Flow service parameters: how a tunnelled flow's datagrams are flushed, how
// long they may wait, their type of service and queue, and the real-time
// datagram mode with its error-correction settings. They come from the first
// rule action that gives them (serviceparams, or allow with parameters) and
// otherwise from the session's defaults.
//
// Any thread; no lock of its own. Owned by the policy engine; the flow
// proxy, the datagram policy and the name and flow matching call it.
#pragma once

#include <cstdint>

#include "services/policy/policy_blob.h"

// The service-parameter block of a traffic action (PolicyTrafficParams
// offsets 156 to 215), copied as it is.
struct PolicyServiceParams {
  uint8_t isDefault;  // 1 while the block carries no parameters of a policy
  uint8_t zero[3];
  uint32_t addressObject;
  uint32_t udpForceFlush;
  uint32_t tcpForceFlush;
  uint32_t expiryTime;  // ms
  uint32_t dscpEcn;
  uint32_t qosPriority;
  uint32_t fecEnableRtqor;
  uint32_t fecMaxN;
  uint32_t fecMaxK;
  uint32_t fecToken;
  uint32_t fecParityCoalesceTimeOut;
  uint32_t fecReceiveTimeOut;
  uint32_t fecEncoderBandwidthOptimization;
  uint32_t fecDynamicEncodingRate;
};
static_assert(sizeof(PolicyServiceParams) == 60);
static_assert(offsetof(PolicyTrafficParams, noServiceParams) + sizeof(PolicyServiceParams) ==
              sizeof(PolicyTrafficParams));

// The session defaults: absent 1, forceflush 1, the datagram expiry time,
// queue priority 255, the default real-time mode.
void policyInitServiceParams(PolicyServiceParams* params);
// The first matching action's block, copied into *params (left as it is
// when none matches); the inbound flag counts for TCP only, and the
// session's real-time override turns the real-time mode off.
void policyGetServiceParams(uint32_t pid, const char16_t* appName, uint64_t appId, const SilSockAddress* local,
                            const SilSockAddress* remote, uint8_t protocol, uint8_t inbound, uint8_t logChanges,
                            PolicyServiceParams* params);
void policyFindServiceParams(uint32_t pid, const char16_t* appName, uint64_t appId, const SilSockAddress* local,
                             const SilSockAddress* remote, uint8_t protocol, uint8_t inbound, uint8_t logChanges,
                             PolicyServiceParams* params);
