// Sequence-number arithmetic of the TCP endpoint (modulo 2^32, compared by
// the sign of the 32-bit difference), the statuses the endpoint names, and
// the reasons of its receive-side segment trace.
#pragma once

#include <cstdint>

#include "core/status.h"

namespace vpn::proxy {

constexpr bool seqLt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
constexpr bool seqLe(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }
constexpr bool seqGt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }
constexpr bool seqGe(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

// A SYN arrived on a synchronized connection.
constexpr Status kStatusTcpUnexpectedSyn = makeStatus(0x80000016);
// The flow's entry is still in the flow table after its removal.
constexpr Status kStatusTcpFlowStillPresent = makeStatus(0x80000018);

// Reasons of the receive-side segment trace.
constexpr uint32_t kReasonNone = 0;  // tagged by the flags: "_syn", "_rst", "_fin" or none
constexpr uint32_t kReasonUrgent = 1;
constexpr uint32_t kReasonOutOfWindow = 2;
constexpr uint32_t kReasonOutOfOrder = 3;
constexpr uint32_t kReasonDiscard = 4;
constexpr uint32_t kReasonError = 5;
constexpr uint32_t kReasonInvalid = 6;

}  // namespace vpn::proxy
