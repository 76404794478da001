// The session's stored policy hash: the 16 bytes the next open message
// reports as the policy the client holds. All zeros after the session core
// starts (no policy known), all ones after a restart (report no known
// policy). Read and written on the engine thread "rpc" only.
#pragma once

#include <cstdint>

struct SessionPolicyState {
  uint8_t policyHash[16] = {};
};

SessionPolicyState& sessionPolicyState();
